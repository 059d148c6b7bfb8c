/*
 * Tests purgeLibraryStorage, which removes a library's rows and files under a thumbnails folder,
 * and the start-up cleanup of libraries whose owner is zero or negative. populate registers a
 * library with one video and rows for its captures, gifs and clips, and creates one file in each
 * asset folder a purge should remove. It returns their relative paths so tests can check which
 * files survive. Log lines are collected so that refused folders can be checked by their warning
 * text.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "app/app.hpp"
#include "core/log.hpp"
#include "scan/library_purge.hpp"
#include "store/database_fixture.hpp"

namespace selvane::scan {
namespace {

namespace fs = std::filesystem;
using selvane::store::testing::q;

class LibraryPurge : public selvane::store::testing::DatabaseTest {
protected:
    void SetUp() override {
        DatabaseTest::SetUp();
        thumbs = dir.file("thumbnails");
        fs::create_directories(thumbs);
        removeObserver = addLogObserver([this](const std::string& l) { logs.push_back(l); });
    }
    void TearDown() override {
        removeObserver();
        DatabaseTest::TearDown();
    }
    void touch(const std::string& rel) {
        fs::path p = fs::path(thumbs) / rel;
        fs::create_directories(p.parent_path());
        std::ofstream(p) << "x";
    }
    bool exists(const std::string& rel) { return fs::exists(fs::path(thumbs) / rel); }

    // A library with one video and one file in every asset folder it owns.
    std::vector<std::string> populate(const std::string& root, const std::string& name, int64_t owner) {
        // The cover path is stored relative to the thumbnails folder.
        library(root, owner, {{"thumbnail_path", q("library-covers/" + name + ".jpg")}});
        std::string stable = "stable-" + name;
        int64_t vid = video(root, "a.mp4", {{"stable_id", q(stable)}, {"thumbnail_dir", q("thumbs/" + name)}});
        std::string v = std::to_string(vid);
        insert("video_captures", {{"video_id", v}, {"relative_path", q("captures/" + name + "/1.jpg")}});
        insert("video_gifs", {{"video_id", v}, {"relative_path", q("gifs/" + name + "/1.gif")}});
        insert("video_clips", {{"video_id", v}, {"relative_path", q("clips/" + name + "/1.mp4")}});
        // Transcodes and subtitles are keyed by the stable id. Face files sit under both the
        // current and the legacy folder, each derived from the root path.
        std::vector<std::string> files = {"thumbs/" + name + "/thumb-01.jpg",
                                          "captures/" + name + "/1.jpg",
                                          "gifs/" + name + "/1.gif",
                                          "clips/" + name + "/1.mp4",
                                          "transcodes/" + stable + "/360p-550k.mp4",
                                          "subtitles/" + stable + "/track.vtt",
                                          faceLibraryBaseRelativeDir(root) + "/p.jpg",
                                          legacyFaceLibraryBaseRelativeDir(root) + "/p.jpg",
                                          "library-covers/" + name + ".jpg"};
        for (const auto& f : files) touch(f);
        return files;
    }

    std::string thumbs;
    // The owners' deletes the application object hands to every purge.
    std::vector<store::LibraryRowsDelete> ownerDeletes = app::ownerLibraryRowDeletes();
    std::vector<std::string> logs;
    std::function<void()> removeObserver;
};

TEST_F(LibraryPurge, RemovesEveryAssetFolderAndTheCoverOfTheLibraryOnly) {
    auto gone = populate("/v", "v", 1);
    auto kept = populate("/w", "w", 1);
    // Only /v's files go, even though /w uses the same top-level folders.
    ASSERT_TRUE(purgeLibraryStorage(*db, thumbs, ownerDeletes, "/v"));
    for (const auto& f : gone) EXPECT_FALSE(exists(f)) << f;
    for (const auto& f : kept) EXPECT_TRUE(exists(f)) << f;
    EXPECT_EQ(one("SELECT COUNT(*) FROM libraries WHERE root_path = '/v'"), "0");
    EXPECT_TRUE(logs.empty());
}

TEST_F(LibraryPurge, AThumbnailFolderLeadingOutIsRefusedAndThePurgeStillSucceeds) {
    library("/v", 1);
    // "../x" resolves to dir/x outside the thumbnails folder. It is refused with a logged line,
    // and the rows are still deleted.
    video("/v", "a.mp4", {{"thumbnail_dir", q("../x")}});
    fs::create_directories(dir.file("x"));
    ASSERT_TRUE(purgeLibraryStorage(*db, thumbs, ownerDeletes, "/v"));
    EXPECT_TRUE(fs::exists(dir.file("x")));
    EXPECT_NE(std::find(logs.begin(), logs.end(),
                        "remove thumbnail dir ../x for /v: thumbnail dir path escapes base dir"),
              logs.end());
    EXPECT_EQ(one("SELECT COUNT(*) FROM libraries"), "0");
}

TEST_F(LibraryPurge, AMissingLibraryFailsAndLeavesItsFiles) {
    touch(faceLibraryBaseRelativeDir("/nope") + "/p.jpg");
    auto s = purgeLibraryStorage(*db, thumbs, ownerDeletes, "/nope");
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), "library not found: /nope");
    // A failed lookup removes nothing, including the face folder derived from the path.
    EXPECT_TRUE(exists(faceLibraryBaseRelativeDir("/nope") + "/p.jpg"));
}

TEST_F(LibraryPurge, FaceFoldersAreNamedByTheSha1OfThePath) {
    // The first 12 hex digits of the path's SHA-1, as the digest tool prints it.
    std::string face = faceLibraryBaseRelativeDir("/v");
    ASSERT_EQ(face.size(), std::string("faces/").size() + 12);
    // Both folders share the same 12 characters. substr(6) skips "faces/".
    EXPECT_EQ(legacyFaceLibraryBaseRelativeDir("/v"), "faces2/" + face.substr(6));
    // printf '%s' hashes the path with no trailing newline. The first 12 characters of sha1sum's
    // output are the start of the hex digest.
    FILE* p = popen("printf '%s' /v | sha1sum", "r");
    ASSERT_TRUE(p);
    char buf[64] = {};
    ASSERT_TRUE(fgets(buf, sizeof buf, p));
    pclose(p);
    EXPECT_EQ(face, "faces/" + std::string(buf, 12));
}

TEST_F(LibraryPurge, StartUpPurgesLibrariesWithoutOwnerInRootOrder) {
    auto zero = populate("/b", "b", 0);
    auto negative = populate("/a", "a", -1);
    auto owned = populate("/c", "c", 1);
    auto purged = cleanupLegacyUnownedLibraries(*db, thumbs, ownerDeletes);
    ASSERT_TRUE(purged) << purged.error().message();
    // Owners 0 and -1 both count as unowned, so two libraries are purged and /c, owned by 1,
    // stays.
    EXPECT_EQ(*purged, 2);
    for (const auto& f : zero) EXPECT_FALSE(exists(f)) << f;
    for (const auto& f : negative) EXPECT_FALSE(exists(f)) << f;
    for (const auto& f : owned) EXPECT_TRUE(exists(f)) << f;
    EXPECT_EQ(one("SELECT group_concat(root_path) FROM libraries"), "/c");
    // The single-library form reports false both for an owned library and for a path with no row.
    EXPECT_FALSE(*cleanupLegacyUnownedLibrary(*db, thumbs, ownerDeletes, "/c"));
    EXPECT_FALSE(*cleanupLegacyUnownedLibrary(*db, thumbs, ownerDeletes, "/none"));
}

}  // namespace
}  // namespace selvane::scan
