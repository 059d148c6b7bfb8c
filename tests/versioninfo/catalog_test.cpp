/*
 * Tests for the release catalog loader and the version helpers. The shipped catalog must parse and
 * hold eleven releases ending at 1.0.0, each with four desktop downloads. LoadCatalog is checked
 * for trimming, dropping of the version prefix, lowercasing of hashes and the choice of the latest
 * release, and then for each validation error message. The last tests cover the version label
 * helpers and the JSON form of UpgradeInfo, with SELVANE_SERVER_VERSION cleared so that the
 * default label applies.
 */
#include <gtest/gtest.h>

#include "core/environ.hpp"
#include "versioninfo/versioninfo.hpp"

using namespace selvane;
using namespace selvane::versioninfo;

TEST(Catalog, ShippedCatalogLoads) {
    const auto& c = shippedCatalog();
    ASSERT_TRUE(c) << c.error().message();
    // latest is picked through manifest.latestVersion, so both must name the same release.
    EXPECT_EQ(c->latest.version, "1.10.0");
    EXPECT_EQ(c->manifest.latestVersion, "1.10.0");
    ASSERT_EQ(c->history.size(), 11u);
    EXPECT_EQ(c->history.back().version, "1.0.0");
    for (const auto& r : c->history) {
        EXPECT_FALSE(r.releasedAt.empty());
        // Each release lists exactly four downloads, in the platform order checked below. sha256
        // is compared by length only, since 64 is the hex length of a SHA-256 digest.
        ASSERT_EQ(r.desktopDownloads.size(), 4u) << r.version;
        std::vector<std::string> platforms;
        for (const auto& d : r.desktopDownloads) {
            platforms.push_back(d.platform);
            EXPECT_EQ(d.sha256.size(), 64u);
            EXPECT_GT(d.sizeBytes, 6000000);
            // The URL is derived from other fields. For version 1.10.0 and filename F it must read
            // /downloads/selvane-desktop/v1.10.0/F.
            EXPECT_EQ(d.url, "/downloads/selvane-desktop/v" + r.version + "/" + d.filename);
        }
        EXPECT_EQ(platforms, (std::vector<std::string>{"windows-x64", "macos-x64", "macos-arm64", "linux-x64"}));
    }
}

TEST(Catalog, Rules) {
    // Entries are normalized before they are checked. Spaces around version and platform are
    // trimmed, a leading v in latestVersion is dropped so that v1.2.0 matches 1.2.0, and the hash
    // is lowercased. A release without desktopDownloads, such as 1.3.0 here, is still accepted.
    auto c = LoadCatalog(R"({"latestVersion":"v1.2.0","releases":[
        {"version":" 1.3.0 ","releasedAt":"2026-02-01"},
        {"version":"1.2.0","releasedAt":"2026-01-01","desktopDownloads":[{"platform":" linux-x64 ","sha256":" ABCDEF "}]}]})");
    ASSERT_TRUE(c) << c.error().message();
    EXPECT_EQ(c->latest.version, "1.2.0");
    // history keeps document order, so 1.3.0 stays first even though latest is 1.2.0.
    EXPECT_EQ(c->history[0].version, "1.3.0");
    EXPECT_EQ(c->latest.desktopDownloads[0].platform, "linux-x64");
    EXPECT_EQ(c->latest.desktopDownloads[0].sha256, "abcdef");

    // Without latestVersion the first release wins, whatever its date.
    auto first = LoadCatalog(R"({"releases":[{"version":"1.0.0","releasedAt":"2020-01-01"},{"version":"2.0.0","releasedAt":"2030-01-01"}]})");
    ASSERT_TRUE(first);
    EXPECT_EQ(first->latest.version, "1.0.0");

    // A bare array of releases is also accepted, and the manifest fields it lacks, such as
    // generatedAt, come back empty.
    auto bare = LoadCatalog(R"([{"version":"v0.9","releasedAt":"2020-01-01"}])");
    ASSERT_TRUE(bare) << bare.error().message();
    EXPECT_EQ(bare->manifest.generatedAt, "");
    EXPECT_EQ(bare->latest.version, "0.9");
}

TEST(Catalog, Errors) {
    struct Case { const char* doc; const char* err; };
    // Every failure message starts with the same prefix. Duplicates are found after normalization,
    // so v1.0.0 clashes with 1.0.0. A blank version or releasedAt counts as missing, and indexes
    // are zero-based. A releasedAt of x passes in these cases.
    for (auto c : {
             Case{R"({"latestVersion":"9.9.9","releases":[{"version":"1.0.0","releasedAt":"x"}]})",
                  "decode release catalog: latestVersion \"9.9.9\" not found"},
             Case{R"([{"version":"1.0.0","releasedAt":"x"},{"version":"v1.0.0","releasedAt":"y"}])",
                  "decode release catalog: duplicate version \"1.0.0\""},
             Case{R"([{"version":"1.0.0","releasedAt":"x"},{"version":" ","releasedAt":"y"}])",
                  "decode release catalog: releases[1] missing version"},
             Case{R"([{"version":"1.0.0","releasedAt":" "}])", "decode release catalog: releases[0] missing releasedAt"},
             Case{R"([])", "decode release catalog: empty history"},
         }) {
        auto r = LoadCatalog(c.doc);
        ASSERT_FALSE(r) << c.doc;
        EXPECT_EQ(r.error().message(), c.err);
    }
    // For parse errors and wrong field types, only the message prefix is fixed here.
    auto junk = LoadCatalog("not json");
    ASSERT_FALSE(junk);
    EXPECT_TRUE(junk.error().message().starts_with("decode release catalog: ")) << junk.error().message();
    auto wrongType = LoadCatalog(R"({"releases":[{"version":1}]})");
    ASSERT_FALSE(wrongType);
    EXPECT_TRUE(wrongType.error().message().starts_with("decode release catalog: "));
}

// normalizeVersion drops a lowercase v only when it is the very first character, then trims. So
// v1.2.0 with a trailing space gives 1.2.0, but a leading space keeps the v, and an uppercase V
// stays. versionLabel prefixes v to 1.10.1 but leaves V2 and empty input unchanged.
TEST(Version, Labels) {
    EXPECT_EQ(normalizeVersion("v1.2.0 "), "1.2.0");
    EXPECT_EQ(normalizeVersion(" v1.2.0"), "v1.2.0");
    EXPECT_EQ(normalizeVersion("V1.2.0"), "V1.2.0");
    EXPECT_EQ(versionLabel("1.10.1"), "v1.10.1");
    EXPECT_EQ(versionLabel("V2"), "V2");
    EXPECT_EQ(versionLabel(""), "");
    // With the variable unset, serverVersionLabel falls back to v1.10.1.
    envUnset("SELVANE_SERVER_VERSION");
    EXPECT_EQ(serverVersionLabel(), "v1.10.1");
}

TEST(UpgradeInfoJSON, OmitsEmptyAndRoundTrips) {
    versioninfo::UpgradeInfo u;
    u.type = "optional";
    u.latestRelease.version = "1.10.0";
    u.latestRelease.releasedAt = "2026-09-09";
    // Empty fields are left out of the encoding, while force is written even when false. Decoding
    // that same JSON restores the version.
    EXPECT_EQ(*encodeJSON(u.toJSON()),
              R"({"type":"optional","force":false,"latestRelease":{"version":"1.10.0","releasedAt":"2026-09-09"}})");
    auto back = decodeUpgradeInfo(u.toJSON());
    ASSERT_TRUE(back);
    EXPECT_EQ(back->latestRelease.version, "1.10.0");
    EXPECT_TRUE(versioninfo::UpgradeInfo{}.empty());
    EXPECT_FALSE(back->empty());
}
