// Signature texts, key choice and the Ed25519 check over the hex digest,
// with a key pair made for the test and installed through the settings.
#include <gtest/gtest.h>

#include "ai/package_fixture.hpp"
#include "ai/package_signature.hpp"

namespace selvane::ai {
namespace {

using namespace selvane::testing;

// Puts a space before every 20th character and a newline before every 40th, skipping position 0.
// For example, i=20 gives a space and i=40 a newline. This checks that whitespace inside a
// signature text is ignored.
std::string insertBreaks(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (i > 0 && i % 20 == 0) out += (i % 40 == 0) ? "\n" : " ";
        out.push_back(s[i]);
    }
    return out;
}

TEST(PackageSignature, EveryWrittenFormDecodesToTheSameBytes) {
    SigningKey key;
    std::string sig = key.sign("abc");
    std::string hex = hexEncode(sig);
    std::string b64 = base64Std(sig);
    // Padded base64 cut at the first '=' gives the unpadded form.
    std::string raw = b64.substr(0, b64.find('='));
    // Covers hex in both cases, padded and unpadded base64, text broken by spaces and newlines,
    // and key id prefixes using ':' or '=' with blanks around them.
    for (auto& text : {hex, toUpper(hex), b64, raw, insertBreaks(hex), insertBreaks(b64), "k-1.a_b:" + b64,
                       "k1=" + raw, "  k1 : " + hex + "  "}) {
        auto d = decodeModelPackageSignatureWithOptionalKeyID(text);
        ASSERT_TRUE(d) << text << ": " << d.error().message();
        EXPECT_EQ(d->bytes, sig) << text;
    }
    // A key id may contain '-', '.' and '_', and everything before the ':' is returned as the key
    // id.
    EXPECT_EQ(decodeModelPackageSignatureWithOptionalKeyID("k-1.a_b:" + b64)->keyId, "k-1.a_b");
}

TEST(PackageSignature, MalformedTextsFailWithTheirMessages) {
    SigningKey key;
    std::string b64 = base64Std(key.sign("abc"));
    struct Case {
        std::string text;
        std::string want;
    };
    // 64 'a' characters read as hex make 32 bytes. "key1:" has nothing after the separator. A
    // 65-character key id is too long. The first 40 base64 characters decode to 30 bytes.
    std::vector<Case> cases = {
        {"  ", "empty signature"},
        // Even-length all-hex text is hex only: 32 bytes is the wrong size.
        {std::string(64, 'a'), "invalid signature size: 32"},
        {"key1:", "unsupported encoding, expected base64 or hex"},
        {std::string(65, 'k') + ":" + b64, "key id too long"},
        {"a/b:" + b64, "key id contains unsupported character: '/'"},
        {"k1:" + b64.substr(0, 40), "invalid signature size: 30"},
    };
    for (auto& c : cases) {
        auto d = decodeModelPackageSignatureWithOptionalKeyID(c.text);
        ASSERT_FALSE(d) << c.text;
        EXPECT_EQ(d.error().message(), c.want) << c.text;
    }
}

TEST(PackageSignature, VerifiesTheHexDigestWithTheConfiguredKey) {
    SigningKey key, other;
    EnvGuard env("SELVANE_MODEL_PACKAGE_PUBLIC_KEY", key.publicBase64());
    env.set("SELVANE_MODEL_PACKAGE_KEY_ID", "k7abcde");
    std::string digest = sha256Of("package bytes");
    std::string rawDigest;
    // Converts each hex pair to a byte, giving the 32 raw digest bytes, to show that only a
    // signature over the hex text passes.
    for (size_t i = 0; i < digest.size(); i += 2) rawDigest.push_back(static_cast<char>(std::stoi(digest.substr(i, 2), nullptr, 16)));
    struct Case {
        std::string name;
        std::string signature;
        std::string expectedKeyId;
        std::string want;  // "" passes
    };
    // A key id that is expected but missing from the signature passes. A signature key id that
    // differs from the expected one, or that is not configured, fails. A blank signature is
    // refused whatever key id is expected.
    std::vector<Case> cases = {
        {"bare signature, no key ids", base64Std(key.sign(digest)), "", ""},
        {"key id matches", "k7abcde:" + base64Std(key.sign(digest)), "k7abcde", ""},
        {"expected key id only", hexEncode(key.sign(digest)), "k7abcde", ""},
        {"signed over the raw digest bytes", base64Std(key.sign(rawDigest)), "", "签名校验失败"},
        {"another key", base64Std(other.sign(digest)), "", "签名校验失败"},
        {"key id differs from the expected one", "k2:" + base64Std(key.sign(digest)), "k7abcde",
         "签名 key id(k2) 与期望 key id(k7abcde) 不一致"},
        {"unknown key id", "k2:" + base64Std(key.sign(digest)), "", "未配置签名 key id: k2"},
        {"unknown expected key id", base64Std(key.sign(digest)), "zz", "未找到期望 key id: zz"},
        // Whatever a manifest says, an unsigned package is refused.
        {"no signature", "", "", "安装包缺少签名，拒绝安装"},
        {"blank signature with a key id", "  ", "k7abcde", "安装包缺少签名，拒绝安装"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        ModelPackageInfo pkg{"model_cache", "", "u", digest, c.signature, c.expectedKeyId};
        std::vector<std::string> labels;
        // The digest is passed in upper case while the key signed the lower-case text, and the
        // valid cases still pass.
        auto st = verifyModelPackageSignature(
            toUpper(digest), [&](const std::string& l, double) { labels.push_back(l); }, pkg);
        if (c.want.empty()) {
            EXPECT_TRUE(st) << st.error().message();
            // On success the last progress label reports that the signature passed.
            EXPECT_EQ(labels.back(), "签名校验通过");
        } else {
            ASSERT_FALSE(st);
            EXPECT_EQ(st.error().message(), c.want);
        }
    }
}

// With the public key setting empty, verification fails with the decode error of the built-in key.
TEST(PackageSignature, UnsetPublicKeyFailsCleanly) {
    SigningKey key;
    EnvGuard env("SELVANE_MODEL_PACKAGE_PUBLIC_KEY", "");
    std::string digest = sha256Of("x");
    ModelPackageInfo pkg{"runtime", "", "u", digest, base64Std(key.sign(digest)), ""};
    // A null progress callback is accepted.
    auto st = verifyModelPackageSignature(digest, nullptr, pkg);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "decode built-in model package public key: empty value");
}

}  // namespace
}  // namespace selvane::ai
