// Where the two model packages come from: the built-in table of this
// platform, replaced package by package by the manifest the download
// service publishes for each server version. Addresses are built from one
// base address setting; an empty base yields no addresses, so nothing is
// ever fetched without it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.hpp"
#include "core/error.hpp"
#include "core/json.hpp"

namespace selvane::ai {

struct ModelPackageInfo {
    std::string target;  // "runtime" or "model_cache"
    std::string label;
    std::string url;
    std::string sha256;
    std::string signature;  // bare, or "<key id>:<signature>"
    std::string expectedKeyId;

    json::object toJSON() const;
    friend bool operator==(const ModelPackageInfo&, const ModelPackageInfo&) = default;
};

struct ModelPackageManifestEntry {
    std::string file;
    std::string sha256;
    int64_t sizeBytes = 0;
    std::string signature;
    std::string keyId;
};

struct ModelPackageManifest {
    std::string generatedAt;
    std::string platform;
    std::string versionTag;
    std::optional<ModelPackageManifestEntry> runtime;
    std::optional<ModelPackageManifestEntry> modelCache;
};

// Lower-cased, trimmed, one leading "0x" dropped: the one form digests are
// compared and stored in.
std::string normalizeHex(std::string_view s);

// Packages and manifests are fetched over https only; plain http is allowed
// for a loopback host (a local mirror, the tests). Anything else fails with
// "package address must use https unless its host is loopback: <address>".
Status checkModelPackageAddress(std::string_view url);

std::string modelPackagePlatform();
std::string configuredModelPackageBaseURL();
std::string modelPackageVersion();
// The key id of the built-in signing key (a build setting).
std::string builtInModelPackageKeyID();
std::string modelPackageExpectedKeyID(std::string_view signature, std::string_view keyId);
std::optional<std::string> reusableModelPackageVersion(std::string_view platform);

std::string modelPackageRuntimePackageURLForVersion(std::string_view platform, std::string_view version);
std::string modelPackageCachePackageURLForVersion(std::string_view platform, std::string_view version);
std::string modelPackageManifestURLForVersion(std::string_view platform, std::string_view version);

std::vector<ModelPackageInfo> configuredModelPackages();
std::vector<ModelPackageInfo> configuredModelPackagesForPlatform(std::string_view platform);

Result<ModelPackageManifest> fetchModelPackageManifestForVersion(const Context& ctx, std::string_view platform,
                                                                 std::string_view version);
Result<std::vector<ModelPackageInfo>> fetchModelPackageInfosFromManifest(const Context& ctx,
                                                                         std::string_view platform);
Result<ModelPackageManifest> decodeModelPackageManifest(std::string_view body);
Result<std::vector<ModelPackageInfo>> modelPackagesFromManifest(std::string_view platform,
                                                                    std::string_view version,
                                                                    const ModelPackageManifest& manifest);
Result<ModelPackageInfo> modelPackageFromManifestEntry(std::string_view target, std::string label,
                                                           std::string_view folderURL,
                                                           const ModelPackageManifestEntry& entry);
Result<std::string> resolveManifestPackageFileURL(std::string_view folderURL, std::string_view file);
std::vector<ModelPackageInfo> mergeModelPackageInfos(const std::vector<ModelPackageInfo>& builtIn,
                                                     const std::vector<ModelPackageInfo>& remote);
// The first package of the target, which must carry an address and a digest.
Result<ModelPackageInfo> findModelPackageInfo(std::string_view target, const std::vector<ModelPackageInfo>& pkgs);

}  // namespace selvane::ai
