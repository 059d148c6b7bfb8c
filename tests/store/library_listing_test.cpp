/*
 * Tests the library listing and the scan bookkeeping helpers against a seeded database. Rows are
 * made with the fixture's library, video and insert helpers. Each test then calls
 * listLibrariesWithFilter, listLibrariesForUser or a scan helper and checks either the
 * LibraryRecord fields or their JSON form. The tests cover per-library counts and cover choice
 * when videos are missing or quarantined, listings that stay current across writes from other
 * handles, pinned-first ordering, canonical reading of stored preferences, whole-list failure on a
 * bad creation time, per-user filtering, and marking videos that a scan job did not see.
 */
#include <gtest/gtest.h>

#include "core/json.hpp"
#include "store/library_store.hpp"
#include "store/database_fixture.hpp"

namespace selvane::store {
namespace {

using selvane::store::testing::q;

class LibraryListing : public selvane::store::testing::DatabaseTest {
protected:
    // Lists every library, using an empty filter text and empty options. On error it records a
    // non-fatal failure with the message and returns an empty vector, so the caller's size
    // assertion fails instead of dereferencing a failed result.
    std::vector<LibraryRecord> listAll() {
        auto libs = listLibrariesWithFilter(c(), "", {});
        // The ternary calls error() only on failure, because the message is evaluated even when
        // the expectation passes.
        EXPECT_TRUE(libs) << (libs ? "" : libs.error().message());
        return libs ? *libs : std::vector<LibraryRecord>{};
    }
    // Tests read the JSON object so they can tell an omitted key apart from a zero or empty value.
    json::object jsonOf(const LibraryRecord& rec) { return rec.toJSON().as_object(); }
};

TEST_F(LibraryListing, EmptyLibraryHasZeroCountsAndNoThumbnail) {
    library("/v", 1);
    auto libs = listAll();
    ASSERT_EQ(libs.size(), 1u);
    auto o = jsonOf(libs[0]);
    EXPECT_EQ(o.at("videoCount").as_int64(), 0);
    EXPECT_EQ(o.at("totalBytes").as_int64(), 0);
    // With no eligible video, the key is left out entirely rather than sent as an empty string.
    EXPECT_FALSE(o.contains("thumbnailUrl"));
    EXPECT_FALSE(o.at("thumbnailCustomized").as_bool());
    // The unset preference columns come back as their named defaults: grid, added and desc.
    EXPECT_EQ(o.at("thumbnailMode").as_string(), "grid");
    EXPECT_EQ(o.at("videoSort").as_string(), "added");
    EXPECT_EQ(o.at("videoSortDirection").as_string(), "desc");
    EXPECT_FALSE(o.contains("pinnedAt"));
    EXPECT_FALSE(o.contains("lastScannedAt"));
    EXPECT_EQ(o.at("createdAt").as_string(), "2024-01-01T00:00:00Z");
}

// Worked case for /v: a (100 bytes), b (missing), c (quarantined) and e (missing and quarantined).
// Only a counts, so the count is 1 and the total is 100.
TEST_F(LibraryListing, MissingAndQuarantinedVideosAreNotCountedNorUsedAsCover) {
    library("/v", 1);
    library("/w", 1);
    int64_t present = video("/v", "a.mp4", {{"file_size", "100"}, {"updated_at", q("2024-01-01T00:00:01Z")}});
    int64_t missing = video("/v", "b.mp4", {{"file_size", "1000"}, {"missing", "1"},
                                             {"updated_at", q("2024-02-01T00:00:00Z")}});
    // b and c carry later updated_at values than a and have their own thumbnails, so a cover taken
    // from a shows they are skipped, not merely outranked.
    int64_t quarantined = video("/v", "c.mp4", {{"file_size", "10000"}, {"updated_at", q("2024-03-01T00:00:00Z")}});
    video("/w", "d.mp4", {{"file_size", "7"}});
    // A quarantine is matched on both library_path and current_path.
    insert("video_quarantines", {{"library_path", q("/v")}, {"current_path", q("/v/c.mp4")}});
    // A missing video under a quarantined path is left out once, not twice.
    video("/v", "e.mp4", {{"file_size", "50"}, {"missing", "1"}});
    insert("video_quarantines", {{"library_path", q("/v")}, {"current_path", q("/v/e.mp4")}});
    // Quarantine is per library: the same file path under /w does not hide /w's video.
    insert("video_quarantines", {{"library_path", q("/x")}, {"current_path", q("/w/d.mp4")}});
    for (int64_t id : {present, missing, quarantined}) {
        // relative_path is stored with backslash separators; the expected URL uses forward slashes
        // under /thumbnails/.
        insert("thumbnails", {{"video_id", std::to_string(id)}, {"slot", "1"},
                              {"relative_path", q(fmt::format("thumbs\\{}\\1.jpg", id))}});
    }
    auto libs = listAll();
    ASSERT_EQ(libs.size(), 2u);
    // The order of these two unpinned libraries is not asserted here, so each is picked out by its
    // root.
    const auto& v = libs[0].rootPath == "/v" ? libs[0] : libs[1];
    const auto& w = libs[0].rootPath == "/w" ? libs[0] : libs[1];
    EXPECT_EQ(v.videoCount, 1);
    EXPECT_EQ(v.totalBytes, 100);
    EXPECT_EQ(v.thumbnailURL, fmt::format("/thumbnails/thumbs/{}/1.jpg", present));
    EXPECT_FALSE(v.thumbnailCustomized);
    EXPECT_EQ(w.videoCount, 1);
    // d.mp4 still counts, because its quarantine row names library /x.
    EXPECT_EQ(w.totalBytes, 7);
}

// The listing is kept between calls: a write through the same connection,
// another pooled one or another writer shows at the next call.
TEST_F(LibraryListing, FollowsEveryWrite) {
    library("/v", 1);
    // Reads the first library's videoCount from a fresh listing call.
    auto count = [&] { return listAll().at(0).videoCount; };
    EXPECT_EQ(count(), 0);
    // Called twice with nothing written in between, so the second call goes through the kept
    // listing.
    EXPECT_EQ(count(), 0);
    video("/v", "a.mp4");
    EXPECT_EQ(count(), 1);
    {
        // A separate SQLite handle on the same file, outside the store's pool, stands in for
        // another writer.
        SQLite::Database outside(db->path(), SQLite::OPEN_READWRITE);
        // Waits up to 5000 ms for a lock held by the pool instead of failing at once with
        // SQLITE_BUSY.
        outside.exec("PRAGMA busy_timeout = 5000");
        outside.exec("UPDATE videos SET missing = 1");
    }
    // The video is now missing, so the next listing must stop counting it.
    EXPECT_EQ(count(), 0);
}

TEST_F(LibraryListing, StoredCoverIsCustomized) {
    // A stored thumbnail_path makes the cover customized; its backslash is turned into a slash in
    // the URL.
    library("/v", 1, {{"thumbnail_path", q("covers\\ab.jpg")}});
    video("/v", "a.mp4");
    auto libs = listAll();
    ASSERT_EQ(libs.size(), 1u);
    EXPECT_EQ(libs[0].thumbnailURL, "/thumbnails/covers/ab.jpg");
    EXPECT_TRUE(libs[0].thumbnailCustomized);
}

// Expected order: pinned libraries come first, newest pin time first, then unpinned ones by newest
// created_at. /a comes before /c because they tie on created_at and are then ordered by root.
TEST_F(LibraryListing, PinnedFirstThenNewestCreated) {
    library("/b-unpinned-old", 1, {{"created_at", q("2024-01-01T00:00:00Z")}});
    library("/c-unpinned-new", 1, {{"created_at", q("2024-05-01T00:00:00Z")}});
    library("/a-unpinned-new", 1, {{"created_at", q("2024-05-01T00:00:00Z")}});
    library("/pinned-early", 1, {{"is_pinned", "1"}, {"pinned_at", q("2024-02-01T00:00:00Z")}});
    library("/pinned-late", 1, {{"is_pinned", "1"}, {"pinned_at", q("2024-04-01T00:00:00Z")}});
    // A blank pinned_at falls back to updated_at.
    library("/pinned-blank", 1, {{"is_pinned", "1"}, {"pinned_at", q("  ")}, {"updated_at", q("2024-03-01T00:00:00Z")}});
    std::vector<std::string> roots;
    for (const auto& l : listAll()) roots.push_back(l.rootPath);
    // /pinned-blank sorts between the other two pinned rows because its fallback updated_at lies
    // between their pin times.
    EXPECT_EQ(roots, (std::vector<std::string>{"/pinned-late", "/pinned-blank", "/pinned-early", "/a-unpinned-new",
                                               "/c-unpinned-new", "/b-unpinned-old"}));
}

TEST_F(LibraryListing, StoredPreferencesReadInCanonicalForm) {
    // Each stored value is odd on purpose. Mode 7 is out of range and reads as grid. RANDOM is
    // lowercased and drops the direction. Duration 900 is dropped, while its compare falls back to
    // lt. [0,4,4,9] loses 0 and the repeat. The group list [1,"x"] is invalid and is omitted.
    // Names are trimmed, and an unparsable last_scanned_at is just left out.
    library("/v", 4,
            {{"thumbnail_mode", "7"}, {"video_sort", q("RANDOM")}, {"video_sort_direction", q("asc")},
             {"video_duration_filter", "900"}, {"video_resolution_filter", "1080"},
             {"video_resolution_filter_compare", q(" GT ")}, {"video_file_size_filter", "104857600"},
             {"video_tag_filter_ids", q("[0,4,4,9]")}, {"video_tagged_group_filter_ids", q("[]")},
             {"video_untagged_group_filter_ids", q("[1,\"x\"]")}, {"detail_action_order", q("[\" a \",\"a\",\"b\"]")},
             {"display_name", q("  Films ")}, {"last_scanned_at", q("not a time")},
             {"pinned_at", q("2024-02-01T08:00:00+08:00")}, {"auto_scan_minutes", "5"}});
    auto libs = listAll();
    ASSERT_EQ(libs.size(), 1u);
    auto o = jsonOf(libs[0]);
    EXPECT_EQ(o.at("userId").as_int64(), 4);
    EXPECT_EQ(o.at("displayName").as_string(), "Films");
    EXPECT_EQ(o.at("thumbnailMode").as_string(), "grid");
    EXPECT_EQ(o.at("videoSort").as_string(), "random");
    EXPECT_FALSE(o.contains("videoSortDirection"));
    EXPECT_FALSE(o.contains("videoDurationFilter"));
    EXPECT_EQ(o.at("videoDurationFilterCompare").as_string(), "lt");
    EXPECT_EQ(o.at("videoResolutionFilter").as_int64(), 1080);
    EXPECT_EQ(o.at("videoResolutionFilterCompare").as_string(), "gt");
    EXPECT_EQ(o.at("videoFileSizeFilter").as_int64(), 104857600);
    EXPECT_EQ(*encodeJSON(o.at("videoTagFilterIds")), "[4,9]");
    EXPECT_FALSE(o.contains("videoTaggedGroupFilterIds"));
    EXPECT_FALSE(o.contains("videoUntaggedGroupFilterIds"));
    EXPECT_EQ(*encodeJSON(o.at("detailActionOrder")), "[\"a\",\"b\"]");
    EXPECT_FALSE(o.contains("lastScannedAt"));
    // The pinned time keeps its stored offset rather than being converted to UTC.
    EXPECT_EQ(o.at("pinnedAt").as_string(), "2024-02-01T08:00:00+08:00");
    EXPECT_EQ(o.at("autoScanMinutes").as_int64(), 5);
}

// Unlike last_scanned_at, a bad created_at fails the whole list, and the error names the offending
// root.
TEST_F(LibraryListing, UnparsableCreatedAtFailsTheList) {
    library("/good", 1);
    library("/bad", 1, {{"created_at", q("yesterday")}});
    auto libs = listLibrariesWithFilter(c(), "", {});
    ASSERT_FALSE(libs);
    EXPECT_TRUE(libs.error().message().starts_with("parse library created_at for /bad: ")) << libs.error().message();
}

TEST_F(LibraryListing, UserFilterListsOnlyOwnLibraries) {
    library("/mine", 2);
    library("/theirs", 3);
    auto mine = listLibrariesForUser(c(), 2);
    ASSERT_TRUE(mine);
    ASSERT_EQ(mine->size(), 1u);
    EXPECT_EQ((*mine)[0].rootPath, "/mine");
    // User 0 is not a filter: it lists libraries of every user.
    auto all = listLibrariesForUser(c(), 0);
    ASSERT_TRUE(all);
    EXPECT_EQ(all->size(), 2u);
}

// Under /v, old and old2 were last seen by job 6 and seen.mp4 by job 7. other.mp4 belongs to /w,
// so a scan of /v never touches it.
TEST_F(LibraryListing, ScanBookkeepingMarksVideosNotSeenByTheJob) {
    library("/v", 1);
    video("/v", "old.mp4", {{"last_scan_job_id", "6"}, {"unique_code", q("VID-BBB")}});
    video("/v", "old2.mp4", {{"last_scan_job_id", "6"}, {"unique_code", q("VID-AAA")}});
    video("/v", "seen.mp4", {{"last_scan_job_id", "7"}, {"unique_code", q("VID-CCC")}});
    video("/w", "other.mp4", {{"last_scan_job_id", "6"}, {"unique_code", q("VID-DDD")}});
    insert("video_files", {{"video_unique_code", q("VID-BBB")}, {"library_path", q("/v")},
                           {"current_path", q("/v/old.mp4")}, {"last_scan_job_id", "6"}});
    insert("video_files", {{"video_unique_code", q("VID-CCC")}, {"library_path", q("/v")},
                           {"current_path", q("/v/seen.mp4")}, {"last_scan_job_id", "7"}});
    // The half second in this time shows that fractional seconds survive into the stored text.
    Time now = *Time::parse("2024-06-01T10:00:00.5Z");

    // Job 0 and a blank root change nothing.
    EXPECT_EQ(*markLibraryMissingVideosNotSeenInJob(c(), "/v", 0, now), 0);
    EXPECT_EQ(*markLibraryMissingVideosNotSeenInJob(c(), "  ", 7, now), 0);
    // Job 0 also lists no codes, even though two videos were not seen by job 7.
    EXPECT_TRUE(listLibraryVideoCodesNotSeenInJob(c(), "/v", 0)->empty());
    EXPECT_EQ(one("SELECT COUNT(*) FROM videos WHERE missing = 1"), "0");

    // The trailing slash is normalized away. Codes come back sorted, so AAA comes before BBB
    // despite the insert order.
    auto codes = listLibraryVideoCodesNotSeenInJob(c(), "/v/", 7);
    ASSERT_TRUE(codes);
    EXPECT_EQ(*codes, (std::vector<std::string>{"VID-AAA", "VID-BBB"}));
    EXPECT_EQ(*markLibraryMissingVideosNotSeenInJob(c(), " /v/ ", 7, now), 2);
    // Only the VID-BBB file row has an older job, so one file row is marked.
    EXPECT_EQ(*markLibraryMissingVideoFilesNotSeenInJob(c(), "/v", 7, now), 1);
    EXPECT_EQ(one("SELECT group_concat(unique_code || ':' || COALESCE(missing_marked_at, '-'), ',') FROM "
                  "(SELECT * FROM videos WHERE missing = 1 ORDER BY unique_code)"),
              "VID-AAA:2024-06-01T10:00:00.5Z,VID-BBB:2024-06-01T10:00:00.5Z");
    EXPECT_EQ(one("SELECT missing_marked_at FROM video_files WHERE missing = 1"), "2024-06-01T10:00:00.5Z");
    EXPECT_EQ(one("SELECT missing FROM video_files WHERE video_unique_code = 'VID-CCC'"), "0");

    // A trailing-slash root still matches /v; both the scan time and updated_at become now.
    ASSERT_TRUE(touchLibraryScan(c(), "/v/", now));
    EXPECT_EQ(one("SELECT last_scanned_at || ' ' || updated_at FROM libraries WHERE root_path = '/v'"),
              "2024-06-01T10:00:00.5Z 2024-06-01T10:00:00.5Z");
    // An unknown root still returns success.
    EXPECT_TRUE(touchLibraryScan(c(), "/nowhere", now));
}

}  // namespace
}  // namespace selvane::store
