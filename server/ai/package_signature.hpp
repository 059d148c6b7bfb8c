// Ed25519 signatures of model packages. The signed message is the archive's
// SHA-256 as 64 lower-case hex characters. The one trusted key and its id are
// build settings (public values, fixed per release). Every package must
// carry a signature that verifies against that key: an archive whose Python
// later runs as the server user is trusted only on the key's word, whatever
// the manifest says.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "ai/package_catalogue.hpp"
#include "core/error.hpp"

namespace selvane::ai {

using ModelPackageLabelProgress = std::function<void(const std::string& label, double percent)>;

Status verifyModelPackageSignature(std::string_view digest, const ModelPackageLabelProgress& progress,
                                   const ModelPackageInfo& pkg);

using ModelPackageKeyring = std::map<std::string, std::string>;  // key id -> 32 raw bytes
Result<ModelPackageKeyring> loadModelPackagePublicKeys();
Result<std::string> selectPublicKeyForModelPackage(const ModelPackageKeyring& keys, std::string_view keyId,
                                                   const ModelPackageInfo& pkg);

struct DecodedSignature {
    std::string keyId;
    std::string bytes;  // 64
};
Result<DecodedSignature> decodeModelPackageSignatureWithOptionalKeyID(std::string_view text);
Result<std::string> decodeModelPackageSignature(std::string_view text);
Result<std::string> decodeModelPackagePublicKey(std::string_view text);
struct KeyValueEntry {
    std::string key;
    std::string value;
};
std::optional<KeyValueEntry> splitKeyValueEntry(std::string_view text);
Status validateModelPackageKeyID(std::string_view id);
// Hex (even length, digits only) or standard base64 with or without
// padding; line feeds and blanks are dropped first.
Result<std::string> decodeFlexibleTextBytes(std::string_view text);

}  // namespace selvane::ai
