/*
 * Checks the managed FFmpeg package table and the helpers that write, read and compare its on-disk
 * manifest. The first test pins the table's five platform entries and the spec chosen for the
 * current platform. The second writes a manifest for a test package, then changes one input at a
 * time and expects managedFFmpegReady to turn false each time the version, an asset URL, the
 * manifest or an executable file stops matching. The last two cover the lenient key=value reader
 * and the helpers for executable names and hex.
 */
#include <gtest/gtest.h>

#include "runtimeenv/ffmpeg.hpp"
#include "runtimeenv/fixtures.hpp"

using namespace selvane;
using namespace selvane::runtimeenv;
using namespace selvane::testing;

TEST(FFmpegPackage, TableAndCurrentPlatform) {
    auto& t = managedFFmpegPackages();
    // ASSERT rather than EXPECT, so a short table stops the test before at() could throw on a
    // missing platform key.
    ASSERT_EQ(t.size(), 5u);
    EXPECT_EQ(t.at("macos-x64").Assets.size(), 2u);
    EXPECT_EQ(t.at("macos-arm64").Version, "N-122453-g80a3ba7d79");
    EXPECT_EQ(t.at("windows-x64").FFprobePath, "ffprobe.exe");
    // The current platform is expected to get a single tar.xz asset of version 7.0.2, and its root
    // is ffmpeg-tools/<platform key> under the data directory.
    auto cur = managedFFmpegSpecForCurrentPlatform();
    EXPECT_EQ(cur.Platform, currentPlatformKey());
    EXPECT_EQ(cur.Version, "7.0.2");
    ASSERT_EQ(cur.Assets.size(), 1u);
    EXPECT_EQ(cur.Assets[0].ArchiveKind, "tar.xz");
    EXPECT_EQ(managedFFmpegRoot(dataPathsUnder("/data"), cur), "/data/ffmpeg-tools/" + std::string(currentPlatformKey()));
}

TEST(FFmpegPackage, ManifestIsByteExactAndMakesTheRootReady) {
    TempDir tmp;
    // The digest is padded and upper case to show that the manifest stores it trimmed and lower
    // cased ("  ABCDEF  " becomes "abcdef"), and that the fingerprint ignores the difference.
    auto pkg = testPackage("http://h/a.tar.xz?x=1", "  ABCDEF  ");
    std::string root = tmp / "ffmpeg-tools/linux-x64";
    fs::create_directories(root + "/bin");
    ASSERT_TRUE(writeManagedFFmpegManifest(root, pkg));
    // Byte-exact: fixed key order, a fingerprint joining URL, hex, archive kind and comma-joined
    // executables with '|', executable paths under bin/, then each asset's fields under an
    // asset_<index>_ prefix.
    EXPECT_EQ(readAll(root + "/manifest.txt"),
              "tool=ffmpeg\nplatform=linux-x64\nversion=7.0.2\n"
              "asset_fingerprint=http://h/a.tar.xz?x=1|abcdef|tar.xz|ffmpeg,ffprobe\n"
              "ffmpeg_path=bin/ffmpeg\nffprobe_path=bin/ffprobe\n"
              "asset_0_url=http://h/a.tar.xz?x=1\nasset_0_sha256=abcdef\n"
              "asset_0_archive_kind=tar.xz\nasset_0_executables=ffmpeg,ffprobe\n");
    EXPECT_EQ(ffmpegAssetFingerprint(pkg), ffmpegAssetFingerprint(testPackage("http://h/a.tar.xz?x=1", "abcdef")));
    // Only the permission bits are compared: the manifest must be 0644.
    EXPECT_EQ(fs::status(root + "/manifest.txt").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);

    EXPECT_FALSE(managedFFmpegReady(root, pkg));  // no executables yet
    writeAll(root + "/bin/ffmpeg", "x");
    writeAll(root + "/bin/ffprobe", "x");
    EXPECT_TRUE(managedFFmpegReady(root, pkg));
    EXPECT_FALSE(managedFFmpegReady("", pkg));

    // Each variant changes a single field of the spec, so readiness has to compare the stored
    // manifest with the whole spec, not just find a manifest.
    auto other = pkg;
    other.Version = "7.0.3";
    EXPECT_FALSE(managedFFmpegReady(root, other));
    other = pkg;
    other.Assets[0].URL += "&y";
    EXPECT_FALSE(managedFFmpegReady(root, other));

    fs::remove(root + "/bin/ffprobe");
    // Readiness needs regular files: a directory with the executable's name does not count.
    fs::create_directory(root + "/bin/ffprobe");  // a folder in the executable's place
    EXPECT_FALSE(managedFFmpegReady(root, pkg));
    fs::remove(root + "/bin/ffprobe");
    writeAll(root + "/bin/ffprobe", "x");
    fs::remove(root + "/manifest.txt");
    EXPECT_FALSE(managedFFmpegReady(root, pkg));
}

TEST(FFmpegPackage, ReadSimpleManifestIsLenient) {
    TempDir tmp;
    // Comment and blank lines and lines without '=' are skipped, CRLF endings dropped, keys and
    // values trimmed, the value split only at the first '=', and of two equal keys the later wins,
    // leaving three keys.
    writeAll(tmp / "m.txt", "# comment\r\n\r\n platform = linux-x64 \r\nno equals here\r\nurl=http://h/a?b=c=d\r\n"
                            "version=1\nversion=2\n");
    auto m = readSimpleManifest(tmp / "m.txt");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->at("platform"), "linux-x64");
    EXPECT_EQ(m->at("url"), "http://h/a?b=c=d");
    EXPECT_EQ(m->at("version"), "2");
    EXPECT_EQ(m->size(), 3u);
    // A missing file gives an empty optional rather than an empty map.
    EXPECT_FALSE(readSimpleManifest(tmp / "absent.txt"));
}

TEST(FFmpegPackage, ExecutableSetsAndMissingNames) {
    // Entries are trimmed and reduced to their base name, so " dir/ffmpeg " counts as "ffmpeg".
    EXPECT_EQ(executableSet({" dir/ffmpeg ", "ffprobe"}), (std::set<std::string>{"ffmpeg", "ffprobe"}));
    // The names are returned sorted, not in the order they were asked for.
    EXPECT_EQ(missingExecutables({"ffprobe.exe", "ffmpeg.exe"}, {}),
              (std::vector<std::string>{"ffmpeg.exe", "ffprobe.exe"}));
    EXPECT_EQ(missingExecutables({"ffmpeg", "ffprobe"}, {"ffmpeg"}), (std::vector<std::string>{"ffprobe"}));
    EXPECT_EQ(normalizeHex("  AbC \n"), "abc");
}
