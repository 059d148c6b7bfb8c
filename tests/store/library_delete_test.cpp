/*
 * Tests deleteLibrary, which removes one library's rows from every library-scoped table inside the
 * store and runs owner-supplied delete callbacks for tables kept elsewhere. It returns the asset
 * folders the caller must remove from disk. populate gives two libraries identical rows, so each
 * test can check that only the target library is affected. Quarantine rows survive the delete, a
 * missing subtitle table is tolerated, and an unknown root fails before anything changes.
 * retryDeleteLibraryOperation repeats only failures whose text says the database is locked.
 */
#include <gtest/gtest.h>

#include "store/database_fixture.hpp"
#include "store/library_store.hpp"
#include "store/row_reader.hpp"

namespace selvane::store {
namespace {

using selvane::store::testing::q;

// Stand-ins for the deletes the owner folders above the store hand in: each
// removes the library's rows of one of their tables.
std::vector<LibraryRowsDelete> ownerDeletes() {
    // Builds one callback for each of five tables, each deleting that table's rows for the given
    // library.
    std::vector<LibraryRowsDelete> out;
    for (std::string table : {"faces", "persons", "persons_video_cache", "persons_job_checkpoints",
                              "video_name_categories"}) {
        // table is captured by value, because the loop variable does not outlive the loop.
        out.push_back([table](Conn& tx, const std::string& root) -> Status {
            // The root is bound as a parameter, while the table name is concatenated into the
            // statement text.
            auto n = execChanges(tx, "DELETE FROM " + table + " WHERE library_path = ?", {root}, "delete " + table);
            if (!n) return fail(n.error());
            return ok();
        });
    }
    return out;
}

// Tables that hold a library_path column, checked after a deletion.
const std::vector<std::string> kLibraryTables = {
    "scan_jobs", "faces", "persons", "persons_video_cache", "persons_job_checkpoints", "merge_video_jobs",
    "video_clip_jobs", "video_playback_daily_stats", "video_name_categories", "duplicate_video_index", "videos",
    "video_files", "tag_groups"};

class LibraryDelete : public selvane::store::testing::DatabaseTest {
protected:
    // One row in every table that belongs to the library at root.
    void populate(const std::string& root, bool withSubtitles) {
        // Only /v has a custom cover, so the returned customThumbnailPath can only come from /v.
        library(root, 1, {{"thumbnail_path", q(root == "/v" ? "covers/v.jpg" : "")}});
        // Gives /v the code "VID-v" and /w the code "VID-w".
        std::string code = "VID-" + root.substr(1);
        int64_t vid = video(root, "a.mp4", {{"unique_code", q(code)}, {"thumbnail_dir", q("thumbs" + root)}});
        // The second video has a blank thumbnail_dir and a blank stable_id (one space for /v, two
        // for /w). Neither may yield an asset folder.
        video(root, "blank.mp4", {{"thumbnail_dir", q("  ")}, {"stable_id", q(root == "/v" ? " " : "  ")}});
        insert("video_files", {{"video_unique_code", q(code)}, {"library_path", q(root)},
                               {"current_path", q(root + "/a.mp4")}});
        insert("thumbnails", {{"video_id", std::to_string(vid)}, {"slot", "1"}, {"relative_path", q("t.jpg")}});
        std::string v = std::to_string(vid);
        insert("video_captures", {{"video_id", v}, {"capture_second", "1"}, {"relative_path", q("captures" + root + "/1.jpg")}});
        insert("video_captures", {{"video_id", v}, {"capture_second", "2"}, {"relative_path", q("captures" + root + "/2.jpg")}});
        // A capture with a padded bare file name lies in no folder, so it adds no capture dir.
        insert("video_captures", {{"video_id", v}, {"capture_second", "3"}, {"relative_path", q(" loose.jpg ")}});
        // A backslash-separated path must come back as the '/' folder caps/win<name>.
        insert("video_captures", {{"video_id", v}, {"capture_second", "4"}, {"relative_path", q("caps\\win" + root.substr(1) + "\\4.jpg")}});
        insert("video_gifs", {{"video_id", v}, {"relative_path", q("gifs" + root + "/a.gif")}});
        insert("video_clips", {{"video_id", v}, {"relative_path", q("clips" + root + "/a.mp4")}});
        int64_t job = insert("scan_jobs", {{"library_path", q(root)}});
        insert("persons_job_checkpoints", {{"job_id", std::to_string(job)}, {"library_path", q(root)}});
        insert("persons_video_cache", {{"job_id", std::to_string(job)}, {"library_path", q(root)}, {"video_unique_code", q(code)}});
        int64_t person = insert("persons", {{"library_path", q(root)}});
        insert("faces", {{"person_id", std::to_string(person)}, {"library_path", q(root)}, {"video_unique_code", q(code)}});
        insert("merge_video_jobs", {{"library_path", q(root)}});
        insert("video_clip_jobs", {{"video_unique_code", q(code)}, {"library_path", q(root)}});
        insert("video_playback_daily_stats", {{"video_unique_code", q(code)}, {"library_path", q(root)}});
        int64_t cat = insert("video_name_categories", {{"library_path", q(root)}});
        insert("video_name_category_members", {{"category_id", std::to_string(cat)}, {"video_unique_code", q(code)}});
        insert("duplicate_video_index", {{"library_path", q(root)}, {"file_path", q(root + "/a.mp4")}});
        int64_t group = insert("tag_groups", {{"library_path", q(root)}});
        int64_t tag = insert("tags", {{"group_id", std::to_string(group)}});
        insert("video_tags", {{"video_unique_code", q(code)}, {"group_id", std::to_string(group)}, {"tag_id", std::to_string(tag)}});
        // A quarantine row for the library, which the delete must keep.
        insert("video_quarantines", {{"library_path", q(root)}, {"current_path", q(root + "/bad.mp4")}});
        if (withSubtitles) insert("subtitle_jobs", {{"video_unique_code", q(code)}, {"library_path", q(root)}});
    }

    // Counts a table's rows for one library, read as text and converted to an integer.
    int64_t rowsFor(const std::string& table, const std::string& root) {
        return std::stoll(one(fmt::format("SELECT COUNT(*) FROM {} WHERE library_path = {}", table, q(root))));
    }
};

TEST_F(LibraryDelete, RemovesEveryRowButQuarantinesAndReturnsAssetFolders) {
    ASSERT_TRUE(ensureSubtitleSchema(*db));
    populate("/v", true);
    populate("/w", true);
    // Files kept under the video's stable id go too, also those no row names.
    std::string sid = one("SELECT stable_id FROM videos WHERE library_path = '/v' AND file_name = 'a.mp4'");
    // The root " /v/ " is trimmed and loses its trailing slash before it is matched.
    auto assets = deleteLibrary(*db, " /v/ ", ownerDeletes());
    ASSERT_TRUE(assets) << assets.error().message();
    EXPECT_EQ(assets->customThumbnailPath, "covers/v.jpg");
    // Only thumbs/v is returned. The blank thumbnail_dir of the second video adds nothing.
    EXPECT_EQ(assets->thumbnailDirs, (std::vector<std::string>{"thumbs/v"}));
    std::vector<std::string> captures = assets->captureDirs;
    // The order of the capture dirs is not fixed, so they are sorted before comparing.
    std::sort(captures.begin(), captures.end());
    // One folder comes from the backslash path, one from the stable id (which no row names) and
    // one from the captures/v paths. loose.jpg adds none.
    EXPECT_EQ(captures, (std::vector<std::string>{"caps/winv", "captures/" + sid, "captures/v"}));
    EXPECT_EQ(assets->gifDirs, (std::vector<std::string>{"gifs/v", "gifs/" + sid}));
    EXPECT_EQ(assets->clipDirs, (std::vector<std::string>{"clips/v", "clips/" + sid}));
    // One transcode folder is returned, under transcodes/.
    ASSERT_EQ(assets->transcodeDirs.size(), 1u);
    EXPECT_TRUE(assets->transcodeDirs[0].starts_with("transcodes/"));

    // Every library-scoped table loses all /v rows and keeps its /w rows.
    for (const auto& t : kLibraryTables) {
        EXPECT_EQ(rowsFor(t, "/v"), 0) << t;
        EXPECT_GT(rowsFor(t, "/w"), 0) << t;
    }
    EXPECT_EQ(rowsFor("subtitle_jobs", "/v"), 0);
    EXPECT_EQ(rowsFor("subtitle_jobs", "/w"), 1);
    // The quarantine row of /v is kept.
    EXPECT_EQ(rowsFor("video_quarantines", "/v"), 1);
    EXPECT_EQ(one("SELECT COUNT(*) FROM libraries"), "1");
    // Only the rows hanging off /w remain: its tag, video tag and name-category member, and its
    // four captures.
    EXPECT_EQ(one("SELECT COUNT(*) FROM tags"), "1");
    EXPECT_EQ(one("SELECT COUNT(*) FROM video_tags"), "1");
    EXPECT_EQ(one("SELECT COUNT(*) FROM video_captures"), "4");
    EXPECT_EQ(one("SELECT COUNT(*) FROM video_name_category_members"), "1");
}

TEST_F(LibraryDelete, WorksWithoutSubtitleTable) {
    populate("/v", false);
    // The subtitle table is dropped over a raw connection, outside the pool.
    selvane::store::testing::rawExec(db->path(), "DROP TABLE IF EXISTS subtitle_jobs");
    auto assets = deleteLibrary(*db, "/v", ownerDeletes());
    ASSERT_TRUE(assets) << assets.error().message();
    EXPECT_EQ(one("SELECT COUNT(*) FROM libraries"), "0");
}

TEST_F(LibraryDelete, UnknownRootChangesNothing) {
    populate("/v", false);
    auto assets = deleteLibrary(*db, "/nope/", ownerDeletes());
    ASSERT_FALSE(assets);
    // The root is reported without the trailing slash it was given.
    EXPECT_EQ(assets.error().message(), "library not found: /nope");
    // Both /v videos are still there.
    EXPECT_EQ(rowsFor("videos", "/v"), 2);
    EXPECT_EQ(one("SELECT COUNT(*) FROM libraries"), "1");
}

TEST(LibraryDeleteRetry, RepeatsOnlyBusyFailures) {
    int calls = 0;
    auto busyTwice = retryDeleteLibraryOperation([&]() -> Result<DeletedLibraryAssets> {
        // The first two calls fail with "database is locked" text, which counts as busy, and the
        // third succeeds.
        if (++calls <= 2) return fail(Error("delete videos for /v: database is locked"));
        DeletedLibraryAssets a;
        a.customThumbnailPath = "x";
        return a;
    });
    ASSERT_TRUE(busyTwice);
    EXPECT_EQ(busyTwice->customThumbnailPath, "x");
    // Two retries after the two busy failures make 3 calls.
    EXPECT_EQ(calls, 3);

    calls = 0;
    auto other = retryDeleteLibraryOperation([&]() -> Result<DeletedLibraryAssets> {
        ++calls;
        // A not-found error is not busy, so it is returned after a single call.
        return fail(Error("library not found: /v"));
    });
    ASSERT_FALSE(other);
    EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace selvane::store
