// Signature text decoding, key choice and the Ed25519 check (OpenSSL 3).
#include "ai/package_signature.hpp"

#include <openssl/evp.h>

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <optional>

#include "core/build_settings.hpp"
#include "core/text.hpp"

namespace selvane::ai {

namespace {

// Maps the standard base64 alphabet to 0 to 63; anything else, including '=', '-' and '_', gives
// -1.
int base64Value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// Standard alphabet; padded requires a multiple of 4 with "=" filling, raw
// forbids "=".
std::optional<std::string> decodeBase64(std::string_view s, bool padded) {
    if (padded) {
        // At most two trailing '=' are stripped; an '=' anywhere else then fails as an invalid
        // character.
        if (s.size() % 4 != 0) return std::nullopt;
        size_t pad = 0;
        while (pad < 2 && pad < s.size() && s[s.size() - 1 - pad] == '=') ++pad;
        s.remove_suffix(pad);
    } else if (s.size() % 4 == 1) {
        return std::nullopt;
    }
    std::string out;
    uint32_t acc = 0;
    int bits = 0;
    for (char c : s) {
        int v = base64Value(c);
        if (v < 0) return std::nullopt;
        // Each character adds 6 bits, and once 8 are pending the top 8 of them form a byte. Older
        // bits shift out of the 32-bit accumulator harmlessly, since only the lowest pending bits
        // are read. For example, 3 characters give 18 bits: 2 bytes with 2 bits left over.
        acc = (acc << 6) | static_cast<uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((acc >> bits) & 0xff));
        }
    }
    // Leftover bits must be zero, as a strict decoder wants.
    if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
    return out;
}

bool isHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The caller has already checked for even length and hex digits only; each pair is read in base
// 16.
std::string decodeHex(std::string_view s) {
    std::string out;
    for (size_t i = 0; i + 1 < s.size(); i += 2) out.push_back(static_cast<char>(std::stoi(std::string(s.substr(i, 2)), nullptr, 16)));
    return out;
}

struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MdFree {
    void operator()(EVP_MD_CTX* m) const { EVP_MD_CTX_free(m); }
};

bool ed25519Verify(const std::string& key, const std::string& sig, std::string_view message) {
    // The key is taken as 32 raw bytes; a wrong length or a bad key makes creation fail, and the
    // check returns false.
    std::unique_ptr<EVP_PKEY, PkeyFree> pkey(EVP_PKEY_new_raw_public_key(
        EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(key.data()), key.size()));
    if (!pkey) return false;
    std::unique_ptr<EVP_MD_CTX, MdFree> md(EVP_MD_CTX_new());
    // Ed25519 hashes internally, so no digest is passed here and the check is done in one shot by
    // EVP_DigestVerify.
    if (!md || EVP_DigestVerifyInit(md.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
    // Only a result of 1 means a valid signature; the owning pointers free the key and the context
    // on every return path.
    return EVP_DigestVerify(md.get(), reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                            reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

}  // namespace

Result<std::string> decodeFlexibleTextBytes(std::string_view text) {
    std::string t = trim(text);
    if (t.empty()) return fail("empty value");
    std::string s;
    for (char c : t)
        if (c != '\n' && c != ' ') s.push_back(c);
    // Hex is tried first, so text valid as both hex and base64 is read as hex (64 hex characters
    // give 32 bytes); then padded base64, then raw base64.
    if (s.size() >= 2 && s.size() % 2 == 0 && std::all_of(s.begin(), s.end(), isHexDigit)) return decodeHex(s);
    if (auto b = decodeBase64(s, true)) return *b;
    if (auto b = decodeBase64(s, false)) return *b;
    return fail("unsupported encoding, expected base64 or hex");
}

Result<std::string> decodeModelPackagePublicKey(std::string_view text) {
    auto b = decodeFlexibleTextBytes(text);
    if (!b) return b;
    // An Ed25519 public key is exactly 32 bytes.
    if (b->size() != 32) return fail(fmt::format("invalid public key size: {}", b->size()));
    return b;
}

Result<std::string> decodeModelPackageSignature(std::string_view text) {
    auto b = decodeFlexibleTextBytes(text);
    if (!b) return b;
    // An Ed25519 signature is exactly 64 bytes; in hex that is 128 characters.
    if (b->size() != 64) return fail(fmt::format("invalid signature size: {}", b->size()));
    return b;
}

std::optional<KeyValueEntry> splitKeyValueEntry(std::string_view text) {
    std::string t = trim(text);
    // A colon wins over '=' whenever one is present, and the split is at the first occurrence, so
    // base64 padding stays in the value: "k=abc==" gives key "k" and value "abc==".
    char sep = contains(t, ":") ? ':' : (contains(t, "=") ? '=' : 0);
    if (!sep) return std::nullopt;
    auto i = t.find(sep);
    KeyValueEntry e{trim(std::string_view(t).substr(0, i)), trim(std::string_view(t).substr(i + 1))};
    if (e.key.empty() || e.value.empty()) return std::nullopt;
    return e;
}

Status validateModelPackageKeyID(std::string_view id) {
    if (id.empty()) return fail("empty key id");
    // Ids are 1 to 64 characters drawn from ASCII letters, digits, '-', '.' and '_'.
    if (id.size() > 64) return fail("key id too long");
    for (char c : id) {
        bool okc = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                   c == '.' || c == '_';
        if (!okc) return fail(fmt::format("key id contains unsupported character: '{}'", c));
    }
    return ok();
}

Result<DecodedSignature> decodeModelPackageSignatureWithOptionalKeyID(std::string_view text) {
    std::string t = trim(text);
    if (t.empty()) return fail("empty signature");
    // A bare signature is tried first; an empty key id in the result means no id was given.
    auto whole = decodeModelPackageSignature(t);
    if (whole) return DecodedSignature{"", *whole};
    auto kv = splitKeyValueEntry(t);
    // When the text is not a key-value pair either, the bare-signature error is the one returned.
    if (!kv) return fail(whole.error());
    if (auto st = validateModelPackageKeyID(kv->key); !st) return fail(st.error());
    auto sig = decodeModelPackageSignature(kv->value);
    if (!sig) return fail(sig.error());
    return DecodedSignature{kv->key, *sig};
}

Result<ModelPackageKeyring> loadModelPackagePublicKeys() {
    auto key = decodeModelPackagePublicKey(modelPackagePublicKey());
    if (!key) return fail(wrap("decode built-in model package public key", key.error()));
    // The keyring holds the single built-in key under its built-in id.
    return ModelPackageKeyring{{builtInModelPackageKeyID(), *key}};
}

Result<std::string> selectPublicKeyForModelPackage(const ModelPackageKeyring& keys, std::string_view keyId,
                                                   const ModelPackageInfo& pkg) {
    std::string expected = trim(pkg.expectedKeyId);
    if (!expected.empty()) {
        // An expected id from the package info is checked for form before it is used.
        if (auto st = validateModelPackageKeyID(expected); !st)
            return fail(wrap(fmt::format("invalid expected key id for {}", pkg.target), st.error()));
    }
    if (!keyId.empty()) {
        // A signature that names a key must name the expected one whenever the package expects
        // one.
        if (!expected.empty() && expected != keyId)
            return fail(fmt::format("签名 key id({}) 与期望 key id({}) 不一致", keyId, expected));
        auto it = keys.find(std::string(keyId));
        if (it == keys.end()) return fail(fmt::format("未配置签名 key id: {}", keyId));
        return it->second;
    }
    if (!expected.empty()) {
        auto it = keys.find(expected);
        if (it == keys.end()) return fail(fmt::format("未找到期望 key id: {}", expected));
        return it->second;
    }
    // With neither id given, the first key in id order is used.
    return keys.begin()->second;
}

Status verifyModelPackageSignature(std::string_view digest, const ModelPackageLabelProgress& progress,
                                   const ModelPackageInfo& pkg) {
    auto report = [&](const char* label, double p) {
        if (progress) progress(label, p);
    };
    std::string text = trim(pkg.signature);
    // An unsigned package is refused before any decoding.
    if (text.empty()) return fail("安装包缺少签名，拒绝安装");
    report("正在解析签名", 10);
    auto sig = decodeModelPackageSignatureWithOptionalKeyID(text);
    if (!sig) return fail(wrap("decode model package signature", sig.error()));
    report("正在加载签名公钥", 35);
    auto keys = loadModelPackagePublicKeys();
    if (!keys) return fail(keys.error());
    report("正在选择签名公钥", 60);
    auto key = selectPublicKeyForModelPackage(*keys, sig->keyId, pkg);
    if (!key) return fail(key.error());
    report("正在验证签名", 80);
    // The message verified is the digest in normalized hex text form, not the raw hash bytes.
    if (!ed25519Verify(*key, sig->bytes, normalizeHex(digest))) return fail("签名校验失败");
    report("签名校验通过", 100);
    return ok();
}

}  // namespace selvane::ai
