// The package list: built-in rows, addresses from the base setting, the
// remote manifest fetched from a loopback server, and the merge.
#include <gtest/gtest.h>

#include "ai/model_manager.hpp"
#include "ai/package_catalogue.hpp"
#include "ai/package_fixture.hpp"
#include "core/build_settings.hpp"

namespace selvane::ai {
namespace {

using namespace selvane::testing;

// resolveManifestPackageFileURL cleans a manifest file name before joining it onto the version
// folder. "a/../pkg.zip" collapses to "pkg.zip" and passes, while "../other/pkg.zip" and "." are
// refused as traversal. A backslash is refused outright rather than read as a separator, an
// absolute name is refused, and a name made only of spaces counts as empty.
TEST(PackageCatalogue, ManifestFileNamesStayInsideTheFolder) {
    struct Case {
        std::string file;
        std::string want;  // address, or error text
        bool ok;
    };
    std::string folder = "http://h/base/windows-x64/v1.10.1/";
    // Refusal messages quote the name with its backslash escaped, so the input a\b.zip appears in
    // the message as "a\\b.zip".
    std::vector<Case> cases = {
        {"extra/pkg.zip", "http://h/base/windows-x64/v1.10.1/extra/pkg.zip", true},
        {"./pkg.tar.gz", "http://h/base/windows-x64/v1.10.1/pkg.tar.gz", true},
        {"a/../pkg.zip", "http://h/base/windows-x64/v1.10.1/pkg.zip", true},
        {"../other/pkg.zip", "path traversal is not allowed: \"../other/pkg.zip\"", false},
        {".", "path traversal is not allowed: \".\"", false},
        {"a\\b.zip", "invalid path separator in \"a\\\\b.zip\"", false},
        {"/etc/pkg.zip", "absolute path is not allowed: \"/etc/pkg.zip\"", false},
        {"  ", "empty file name", false},
    };
    // Accepted names must produce exactly the expected address; refused names must produce exactly
    // the expected message.
    for (auto& c : cases) {
        auto r = resolveManifestPackageFileURL(folder, c.file);
        if (c.ok) {
            ASSERT_TRUE(r) << c.file << ": " << r.error().message();
            EXPECT_EQ(*r, c.want);
        } else {
            ASSERT_FALSE(r) << c.file;
            EXPECT_EQ(r.error().message(), c.want);
        }
    }
}

TEST(PackageCatalogue, PlainHttpIsForLoopbackHostsOnly) {
    struct Case {
        std::string url;
        bool ok;
    };
    for (auto& c : {Case{"https://dl.example.com/pk/a.tar.gz", true}, Case{"HTTPS://dl.example.com", true},
                    Case{"http://127.0.0.1:8080/pk", true}, Case{"http://127.9.0.1/pk", true},
                    Case{"http://localhost/pk", true}, Case{"http://[::1]:99/pk", true},
                    Case{"http://dl.example.com/pk", false}, Case{"http://0.0.0.0:8080/pk", false},
                    Case{"http://127.0.0.1.example.com/pk", false}, Case{"http://127.0.0.1@evil.test/pk", false},
                    Case{"http://evil.test\\@127.0.0.1/pk", false}, Case{"http://127.1/pk", false},
                    Case{"ftp://127.0.0.1/pk", false}, Case{"", false}}) {
        auto st = checkModelPackageAddress(c.url);
        EXPECT_EQ(bool(st), c.ok) << c.url;
        // The message is read only when the case was refused as expected, since an accepted result
        // carries no error.
        if (!c.ok && !st) {
            EXPECT_EQ(st.error().message(), "package address must use https unless its host is loopback: " + c.url);
        }
    }
    // The manifest is not fetched from a refused base.
    EnvGuard env("SELVANE_MODEL_PACKAGE_BASE_URL", "http://dl.example.com/pk");
    // The full manifest address, made of base, platform, "v" plus version and manifest file name,
    // is checked before any request. The refusal therefore names that whole address, not the base.
    auto m = fetchModelPackageManifestForVersion(Context::background(), "linux-x64", "1.0.0");
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().message(), "package address must use https unless its host is loopback: "
                                   "http://dl.example.com/pk/linux-x64/v1.0.0/model-packages-manifest.json");
}

// Trailing slashes on the base are dropped, so "pkgs//" becomes "pkgs/windows-x64/...". Each
// built-in row carries its own version tag (v1.5.0 for the runtime, v1.1.0 for the cache).
// windows-x64 lists model_cache before runtime, macos-x64 has one row, and an unknown platform has
// none.
TEST(PackageCatalogue, BuiltInPackagesFollowTheBaseAndVersionSettings) {
    EnvGuard env("SELVANE_MODEL_PACKAGE_BASE_URL", "https://dl.example.test/pkgs//");
    env.set("SELVANE_MODEL_PACKAGE_KEY_ID", "k7abcde");
    auto win = configuredModelPackagesForPlatform("windows-x64");
    ASSERT_EQ(win.size(), 2u);
    EXPECT_EQ(win[0].target, "model_cache");
    EXPECT_EQ(win[1].target, "runtime");
    EXPECT_EQ(win[1].url, "https://dl.example.test/pkgs/windows-x64/v1.5.0/selvane-runtime-windows-x64-v1.5.0.zip");
    EXPECT_EQ(win[0].url, "https://dl.example.test/pkgs/windows-x64/v1.1.0/selvane-model-cache-v1.1.0.tar.gz");
    EXPECT_EQ(win[1].label, "共享 AI Runtime windows-x64");
    EXPECT_EQ(win[0].label, "模型缓存 windows-x64");
    EXPECT_EQ(configuredModelPackagesForPlatform("macos-x64").size(), 1u);
    EXPECT_TRUE(configuredModelPackagesForPlatform("plan9").empty());

    // A leading "v" and surrounding spaces are stripped, and an empty setting falls back to
    // "1.0.0".
    for (auto [text, want] : std::vector<std::pair<std::string, std::string>>{
             {"v2.0.1", "2.0.1"}, {" 2.0.1 ", "2.0.1"}, {"", "1.0.0"}}) {
        EnvGuard v("SELVANE_SERVER_VERSION", text);
        EXPECT_EQ(modelPackageVersion(), want) << text;
    }
    // normalizeHex trims spaces, drops a "0x" prefix and lowercases the rest.
    EXPECT_EQ(normalizeHex(" 0xABCDEF "), "abcdef");

    // With an empty base the rows still exist, but with empty addresses. Looking up runtime in
    // them fails as incomplete, while an empty list fails with a different "not configured"
    // message. The manifest fetch is refused before any request with a message of its own.
    EnvGuard empty("SELVANE_MODEL_PACKAGE_BASE_URL", "");
    for (auto& s : configuredModelPackagesForPlatform("linux-x64")) EXPECT_EQ(s.url, "");
    auto missing = findModelPackageInfo("runtime", configuredModelPackagesForPlatform("linux-x64"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "runtime 下载配置不完整，请设置 URL 和 SHA256");
    EXPECT_EQ(findModelPackageInfo("runtime", {}).error().message(), "未配置 runtime 下载包");
    auto none = fetchModelPackageInfosFromManifest(Context::background(), "linux-x64");
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message(), "未配置 model package manifest URL");
}

// With the default build, the package address follows the central service
// address in use unless the package address is set on its own.
TEST(PackageCatalogue, BaseAddressFollowsTheCentralServiceUnlessSetOnItsOwn) {
    // nullopt for packages stands for the setting being absent, unlike an empty string. Only
    // absence lets the central address through: its trailing slash is trimmed and
    // "/downloads/selvane/model-packages" is appended, and an empty central address yields an
    // empty base.
    struct Case {
        std::optional<std::string> center, packages;
        std::string want;
    } cases[] = {
        {"http://127.0.0.1:9999/", std::nullopt, "http://127.0.0.1:9999/downloads/selvane/model-packages"},
        {"https://center.example.test", std::nullopt, "https://center.example.test/downloads/selvane/model-packages"},
        {"", std::nullopt, ""},
        {"http://127.0.0.1:9999", "https://dl.example.test/pk", "https://dl.example.test/pk"},
        {"http://127.0.0.1:9999", "", ""},
    };
    for (const auto& c : cases) {
        EnvGuard env("SELVANE_CENTER_BASE_URL", c.center);
        env.set("SELVANE_MODEL_PACKAGE_BASE_URL", c.packages);
        EXPECT_EQ(modelPackageBaseURL(), c.want) << c.center.value_or("-") << " " << c.packages.value_or("-");
    }
}

// Refreshing first asks for the manifest of the current version and, only on an HTTP failure, the
// manifest of the platform's reusable version. A manifest that is fetched but names no packages
// fails without a retry. Any failure leaves both the returned list and the cache equal to the
// built-in rows.
TEST(PackageCatalogue, RemoteManifestReplacesPackagesOfItsTargets) {
    PackageServer server;
    EnvGuard env("SELVANE_MODEL_PACKAGE_BASE_URL", server.url("/pk"));
    env.set("SELVANE_SERVER_VERSION", "1.10.1");
    env.set("SELVANE_MODEL_PACKAGE_KEY_ID", "k7abcde");
    std::string platform = modelPackagePlatform();
    struct Case {
        std::string name;
        std::string current;   // manifest of v1.10.1 ("" = 404)
        std::string reusable;  // manifest of the platform's reusable version
        std::vector<std::string> wantPaths;
        std::string wantError;
        std::function<void(const std::vector<ModelPackageInfo>&)> check;
    };
    // When the platform has no reusable version, "none" still lets the expected paths be built.
    std::string reusable = reusableModelPackageVersion(platform).value_or("none");
    std::vector<Case> cases = {
        {"current missing, reusable found", "",
         R"({"platform":")" + platform + R"(","versionTag":"v)" + reusable +
             R"(","modelCache":{"file":"mc.tar.gz","sha256":"0XAB12","signature":"SIG"}})",
         {"/pk/" + platform + "/v1.10.1/model-packages-manifest.json",
          "/pk/" + platform + "/v" + reusable + "/model-packages-manifest.json"},
         "",
         [&](const std::vector<ModelPackageInfo>& l) {
             // Only model_cache came from the manifest. Its address resolves against the reusable
             // version's folder, "0XAB12" is normalised to "ab12", and with no keyId in the entry
             // expectedKeyId comes from the key id setting. runtime remains the built-in row, so
             // the merge replaces only the targets the manifest names.
             ASSERT_EQ(l.size(), 2u);
             EXPECT_EQ(l[0].target, "model_cache");
             EXPECT_EQ(l[0].url, server.url("/pk/" + platform + "/v" + reusable + "/mc.tar.gz"));
             EXPECT_EQ(l[0].sha256, "ab12");
             EXPECT_EQ(l[0].signature, "SIG");
             EXPECT_EQ(l[0].expectedKeyId, "k7abcde");
             EXPECT_EQ(l[1].target, "runtime");  // built in
         }},
        {"current without entries is not retried", R"({"versionTag":"v1.10.1"})", "x",
         {"/pk/" + platform + "/v1.10.1/model-packages-manifest.json"},
         "manifest does not contain runtime or model cache packages", nullptr},
        {"entry with its own key id", R"({"runtime":{"file":"rt.tar.gz","sha256":"cd","signature":"S","keyId":"k9"}})",
         "", {"/pk/" + platform + "/v1.10.1/model-packages-manifest.json"}, "",
         [&](const std::vector<ModelPackageInfo>& l) {
             // An entry's own keyId is prefixed to its signature, giving "k9:S", and becomes the
             // expected key id.
             EXPECT_EQ(l[1].signature, "k9:S");
             EXPECT_EQ(l[1].expectedKeyId, "k9");
         }},
        {"platform mismatch", R"({"platform":"plan9","runtime":{"file":"a","sha256":"b"}})", "",
         {"/pk/" + platform + "/v1.10.1/model-packages-manifest.json",
          "/pk/" + platform + "/v" + reusable + "/model-packages-manifest.json"},
         "download manifest failed: HTTP 404", nullptr},
        {"entry climbing out", R"({"runtime":{"file":"../x.zip","sha256":"b"}})", "",
         {"/pk/" + platform + "/v1.10.1/model-packages-manifest.json"},
         "resolve runtime manifest file: path traversal is not allowed: \"../x.zip\"", nullptr},
    };
    // The "platform mismatch" case shows the fallback order. The current manifest is served but
    // names plan9, so the reusable version is tried and returns 404, and that last 404 is the
    // error reported.
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A version answers 200 only when that case gives it manifest text; every other request
        // gets 404.
        server.handle([&](const SeenRequest& r) -> CannedReply {
            if (r.path.find("/v1.10.1/") != std::string::npos && !c.current.empty()) return {200, c.current};
            if (r.path.find("/v" + reusable + "/") != std::string::npos && !c.reusable.empty())
                return {200, c.reusable};
            return {404, ""};
        });
        // The server is shared by all cases, so only the requests counted after this point belong
        // to the current case.
        size_t before = server.seen().size();
        // Data paths under a folder that does not exist keep anything on disk out of the cached
        // list.
        auto mm = std::make_shared<ModelManager>(dataPathsUnder("/nonexistent-selvane"));
        auto builtIn = mm->cachedModelPackages();
        auto [list, err] = mm->refreshRemoteModelPackageInfos(Context::background());
        std::vector<std::string> paths;
        auto seen = server.seen();
        for (size_t i = before; i < seen.size(); ++i) paths.push_back(seen[i].path);
        EXPECT_EQ(paths, c.wantPaths);
        if (!c.wantError.empty()) {
            ASSERT_TRUE(err);
            EXPECT_EQ(err->message(), c.wantError);
            // On failure the returned list and the cache are both still the built-in rows captured
            // before the refresh.
            EXPECT_EQ(list, builtIn);
            EXPECT_EQ(mm->cachedModelPackages(), builtIn);
            continue;
        }
        ASSERT_FALSE(err) << err->message();
        EXPECT_EQ(mm->cachedModelPackages(), list);
        c.check(list);
    }
}

}  // namespace
}  // namespace selvane::ai
