// The scanner's reads and writes, checked on the rows they leave.
#include <gtest/gtest.h>

#include "store/database_fixture.hpp"
#include "store/scanner_store.hpp"

namespace selvane::store {
namespace {

using testing::q;

// Dereferences the parse result unchecked, so every text passed in must be a valid time.
Time at(const char* text) { return *Time::parse(text); }

// The flag of a lookup that must succeed.
bool flag(const Result<bool>& r) {
    // On failure the lookup's error message goes into the test output.
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    return r && *r;
}

// The file name is the text after the last '/', and the thumbnail directory equals the stable ID.
// lastSeenAt 2024-03-02 is the instant that later shows up as the row's created_at.
VideoUpsert upsertOf(const std::string& stableID, const std::string& code, const std::string& path) {
    VideoUpsert v;
    v.stableID = stableID;
    v.uniqueCode = code;
    v.fileName = path.substr(path.find_last_of('/') + 1);
    v.currentPath = path;
    v.libraryPath = "/lib";
    v.fileSize = 10;
    v.modTime = at("2024-03-01T00:00:00Z");
    v.durationSeconds = 12.5;
    v.thumbnailDir = stableID;
    v.coverThumbnailSlot = 3;
    v.lastSeenAt = at("2024-03-02T00:00:00Z");
    v.lastScanJobID = 7;
    return v;
}

class ScannerStoreTest : public testing::DatabaseTest {};

// Jobs 5, 4 and 5 were stamped, but c.mp4 has a blank path, so only a.mp4 of job 5 is listed.
TEST_F(ScannerStoreTest, ProcessedPathsAreThoseOfTheJob) {
    video("/lib", "a.mp4", {{"last_scan_job_id", "5"}});
    video("/lib", "b.mp4", {{"last_scan_job_id", "4"}});
    video("/lib", "c.mp4", {{"last_scan_job_id", "5"}});
    exec("UPDATE videos SET current_path = '' WHERE file_name = 'c.mp4'");
    auto paths = listProcessedPathsForJob(c(), 5);
    ASSERT_TRUE(paths) << paths.error().message();
    EXPECT_EQ(*paths, (std::unordered_set<std::string>{"/lib/a.mp4"}));
}

// The index of /lib includes a row flagged missing, and the /other row stays out.
TEST_F(ScannerStoreTest, IndexHoldsEveryRowOfTheLibraryAndReadsBadTimesAsZero) {
    video("/lib", "a.mp4", {{"missing", "1"}, {"updated_at", q("garbage")}, {"file_created_at", q("")},
                            {"mod_time", q("2024-05-05T00:00:00Z")}});
    video("/other", "b.mp4");
    // The padded library path is trimmed before the lookup.
    auto index = loadLibraryScanVideoIndex(c(), " /lib ");
    ASSERT_TRUE(index) << index.error().message();
    ASSERT_EQ(index->byStableID.size(), 1u);
    auto rec = index->byPath.at("/lib/a.mp4");
    EXPECT_TRUE(rec->missing);
    // An unreadable updated_at loads as the zero time rather than failing the load.
    EXPECT_TRUE(rec->updatedAt.isZero());
    // A missing creation time falls back to the modification time.
    EXPECT_EQ(rec->fileCreatedAt, at("2024-05-05T00:00:00Z"));
    // byStableID and byPath hold the same shared record, so a change through one is seen through
    // the other.
    EXPECT_EQ(index->byStableID.begin()->second, rec);

    // A blank library path gives an empty index, not an error.
    auto blank = loadLibraryScanVideoIndex(c(), "  ");
    ASSERT_TRUE(blank);
    EXPECT_TRUE(blank->byStableID.empty());
}

// Rule shown by these cases: the update time moves to the sighting when the path changes with
// keepUpdateTime false, or when the stored time cannot be read. Otherwise it stays.
TEST_F(ScannerStoreTest, TouchKeepsOrMovesTheUpdateTime) {
    struct Case {
        const char* name;
        std::string storedUpdatedAt;
        std::string path;
        bool keepUpdateTime;
        std::string wantUpdatedAt;
        const char* storedMissing = "1";
        std::string changeAfterRead;  // a write between the index load and the touch
    };
    const std::string seen = "2024-09-09T00:00:00Z";
    std::vector<Case> cases = {
        {"nothing changed", "2024-01-01T00:00:00Z", "/lib/a.mp4", false, "2024-01-01T00:00:00Z"},
        {"another name", "2024-01-01T00:00:00Z", "/lib/b.mp4", false, seen},
        {"changed at the same path", "2024-01-01T00:00:00Z", "/lib/b.mp4", true, "2024-01-01T00:00:00Z"},
        {"stored time unreadable", "bad", "/lib/a.mp4", true, seen},
        {"present and unchanged", "2024-01-01T00:00:00Z", "/lib/a.mp4", false, "2024-01-01T00:00:00Z", "0"},
        {"present, row changed since read", "2024-01-01T00:00:00Z", "/lib/a.mp4", false, "2024-01-01T00:00:00Z", "0",
         "UPDATE videos SET file_size = 11, missing = 1"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        // Each case starts from a single fresh row with stable ID s1.
        exec("DELETE FROM videos");
        video("/lib", "a.mp4", {{"stable_id", q("s1")}, {"updated_at", q(tc.storedUpdatedAt)},
                                {"file_size", "10"}, {"mod_time", q("2024-01-01T00:00:00Z")},
                                {"file_created_at", q("2024-01-01T00:00:00Z")}, {"missing", tc.storedMissing}});
        auto index = loadLibraryScanVideoIndex(c(), "/lib");
        ASSERT_TRUE(index);
        // The write lands after the index load, so the touch works from a record that no longer
        // matches the row.
        if (!tc.changeAfterRead.empty()) exec(tc.changeAfterRead);
        auto rec = index->byStableID.at("s1");
        // Fields in order: path, library, size 10, job 9, keepUpdateTime, two file times,
        // sighting.
        TouchScannedVideo t{tc.path, "/lib", 10, 9, tc.keepUpdateTime, at("2024-01-01T00:00:00Z"),
                            at("2024-01-01T00:00:00Z"), at(seen.c_str())};
        ASSERT_TRUE(touchScannedVideo(c(), rec.get(), t));
        auto row = testing::rows(*db, "SELECT updated_at, last_seen_at, last_scan_job_id, missing, current_path,"
                                      " file_name, file_size FROM videos")[0];
        // After any touch the row is present (missing 0), stamped with job 9 and the sighting, at
        // the new path with size 10. substr(5) drops the five characters of "/lib/" to give the
        // file name.
        EXPECT_EQ(row, (std::vector<std::string>{tc.wantUpdatedAt, seen, "9", "0", tc.path,
                                                 tc.path.substr(5), "10"}));
        // The in-memory record is updated in step with the row.
        EXPECT_EQ(rec->currentPath, tc.path);
        EXPECT_FALSE(rec->missing);
    }
}

// A name the user gave stays while the file stays where it is; the disk's
// name comes back only with a new path or in place of a blank name.
TEST_F(ScannerStoreTest, TouchKeepsTheUsersNameAtTheSamePath) {
    struct Case {
        const char* name;
        std::string storedName;
        std::string path;
        std::string renameAfterRead;  // a rename between the index load and the touch
        std::string wantName;
        bool wantChange;  // the update time moves to the sighting
    };
    const std::string seen = "2024-09-09T00:00:00Z";
    std::vector<Case> cases = {
        {"renamed, same path", "mine.mp4", "/lib/a.mp4", "", "mine.mp4", false},
        {"renamed, moved on disk", "mine.mp4", "/lib/b.mp4", "", "b.mp4", true},
        {"blank name, same path", " ", "/lib/a.mp4", "", "a.mp4", true},
        {"disk name, same path", "a.mp4", "/lib/a.mp4", "", "a.mp4", false},
        {"renamed during the scan", "a.mp4", "/lib/a.mp4", "later.mp4", "later.mp4", false},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        exec("DELETE FROM videos");
        video("/lib", "a.mp4", {{"stable_id", q("s1")}, {"updated_at", q("2024-01-01T00:00:00Z")},
                                {"file_size", "10"}, {"mod_time", q("2024-01-01T00:00:00Z")},
                                {"file_created_at", q("2024-01-01T00:00:00Z")}, {"missing", "0"}});
        // Set before the index load, so the record read holds this name.
        exec("UPDATE videos SET file_name = " + q(tc.storedName));
        auto index = loadLibraryScanVideoIndex(c(), "/lib");
        ASSERT_TRUE(index);
        // This rename happens after the read, so the record still holds a.mp4 while the row holds
        // later.mp4.
        if (!tc.renameAfterRead.empty()) exec("UPDATE videos SET file_name = " + q(tc.renameAfterRead));
        auto rec = index->byStableID.at("s1");
        TouchScannedVideo t{tc.path, "/lib", 10, 9, false, at("2024-01-01T00:00:00Z"), at("2024-01-01T00:00:00Z"),
                            at(seen.c_str())};
        ASSERT_TRUE(touchScannedVideo(c(), rec.get(), t));
        auto row = testing::rows(*db, "SELECT file_name, updated_at, current_path FROM videos")[0];
        EXPECT_EQ(row, (std::vector<std::string>{tc.wantName, tc.wantChange ? seen : "2024-01-01T00:00:00Z",
                                                 tc.path}));
    }
}

// A video_files row keeps a name the user gave only while the same stable ID sits at the path. A
// blank name, or other content at the path, brings back a.mp4.
TEST_F(ScannerStoreTest, AFileRowKeepsTheUsersNameWhileItHoldsTheSameVideo) {
    ASSERT_TRUE(upsertVideoAndThumbnails(c(), {}, upsertOf("s1", "VID-111111111111", "/lib/a.mp4")));
    ASSERT_TRUE(upsertVideoAndThumbnails(c(), {}, upsertOf("s2", "VID-222222222222", "/lib/b.mp4")));
    struct Case {
        const char* name;
        std::string storedName;
        std::string stableID;
        std::string code;
        std::string wantName;
    };
    std::vector<Case> cases = {
        {"renamed, same video", "mine.mp4", "s1", "VID-111111111111", "mine.mp4"},
        {"blank name", "", "s1", "VID-111111111111", "a.mp4"},
        {"other content at the path", "mine.mp4", "s2", "VID-222222222222", "a.mp4"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        exec("DELETE FROM video_files");
        // Fields in order: stable ID, code, file name, path, library, size 10, an empty value,
        // file creation time, sighting, job 3.
        ScannedVideoFileRecord f{"s1", "VID-111111111111", "a.mp4", "/lib/a.mp4", "/lib", 10, {},
                                 at("2024-01-01T00:00:00Z"), at("2024-02-01T00:00:00Z"), 3};
        ASSERT_TRUE(upsertScannedVideoFile(c(), f));
        // Replaces the stored name between the two upserts, as a user rename would.
        exec("UPDATE video_files SET file_name = " + q(tc.storedName));
        f.stableID = tc.stableID;
        f.uniqueCode = tc.code;
        ASSERT_TRUE(upsertScannedVideoFile(c(), f));
        EXPECT_EQ(one("SELECT file_name FROM video_files"), tc.wantName);
    }
}

// No row has stable ID "gone", so the touch fails with not found and the record keeps its old
// path. A null record is refused before any lookup.
TEST_F(ScannerStoreTest, TouchOfADeletedRowFailsAndLeavesTheRecord) {
    ScanLibraryVideoRecord rec;
    rec.stableID = "gone";
    rec.currentPath = "/lib/old.mp4";
    TouchScannedVideo t{"/lib/new.mp4", "/lib", 1, 1, false, {}, {}, Time::now()};
    auto s = touchScannedVideo(c(), &rec, t);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), "touch scanned video gone: not found");
    EXPECT_EQ(rec.currentPath, "/lib/old.mp4");
    EXPECT_EQ(touchScannedVideo(c(), nullptr, t).error().message(), "missing scan video record");
}

TEST_F(ScannerStoreTest, StoringAgainReplacesThumbnailsButKeepsCreationAndManualCover) {
    auto v = upsertOf("s1", "VID-AAAAAAAAAAAA", "/lib/a.mp4");
    // A backslash path is stored with forward slashes.
    ASSERT_TRUE(upsertVideoAndThumbnails(c(), {{1, 0.5, "s1\\thumb-01.jpg"}, {2, 1.5, "s1/thumb-02.jpg"}}, v));
    EXPECT_EQ(testing::column(*db, "SELECT relative_path FROM thumbnails ORDER BY slot"),
              (std::vector<std::string>{"s1/thumb-01.jpg", "s1/thumb-02.jpg"}));
    // The manual cover is set outside the scanner, so the next store must leave it alone.
    exec("UPDATE videos SET manual_cover_thumbnail_slot = 4");

    v.lastSeenAt = at("2024-04-04T00:00:00Z");
    v.coverThumbnailSlot = 0;
    // Storing again with no thumbnails deletes all earlier ones. created_at keeps the first
    // sighting (03-02) while updated_at takes the new one (04-04). The manual slot 4 stays, and a
    // cover slot of 0 is stored as 1.
    ASSERT_TRUE(upsertVideoAndThumbnails(c(), {}, v));
    auto row = testing::rows(*db, "SELECT created_at, updated_at, manual_cover_thumbnail_slot, cover_thumbnail_slot"
                                  " FROM videos")[0];
    EXPECT_EQ(row, (std::vector<std::string>{"2024-03-02T00:00:00Z", "2024-04-04T00:00:00Z", "4", "1"}));
    EXPECT_EQ(one("SELECT COUNT(*) FROM thumbnails"), "0");
}

// A second stable ID asks for a code already held by the first.
TEST_F(ScannerStoreTest, ACodeHeldByOtherContentFailsAndStoresNothing) {
    ASSERT_TRUE(upsertVideoAndThumbnails(c(), {}, upsertOf("aaaaaaaaaaaa1", "VID-AAAAAAAAAAAA", "/lib/a.mp4")));
    auto s = upsertVideoAndThumbnails(c(), {{1, 0, "x/thumb-01.jpg"}},
                                      upsertOf("aaaaaaaaaaaa2", "VID-AAAAAAAAAAAA", "/lib/b.mp4"));
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().message().starts_with("upsert video /lib/b.mp4: ")) << s.error().message();
    EXPECT_EQ(one("SELECT COUNT(*) FROM videos"), "1");
    // The thumbnail of the failed call was not kept either, so the video and its thumbnails are
    // stored together or not at all.
    EXPECT_EQ(one("SELECT COUNT(*) FROM thumbnails"), "0");
}

// The file row is keyed by path. Storing s2 at /lib/a.mp4 takes over the same row instead of
// adding one.
TEST_F(ScannerStoreTest, AFileRowFollowsItsPathToNewContent) {
    ASSERT_TRUE(upsertVideoAndThumbnails(c(), {}, upsertOf("s1", "VID-111111111111", "/lib/a.mp4")));
    ASSERT_TRUE(upsertVideoAndThumbnails(c(), {}, upsertOf("s2", "VID-222222222222", "/lib/b.mp4")));
    // With a blank file name the store uses the path's a.mp4.
    ScannedVideoFileRecord f{"s1", "VID-111111111111", "", "/lib/a.mp4", "/lib", 10, {},
                             at("2024-01-01T00:00:00Z"), at("2024-02-01T00:00:00Z"), 3};
    ASSERT_TRUE(upsertScannedVideoFile(c(), f));
    exec("UPDATE video_files SET missing = 1");
    f.stableID = "s2";
    f.uniqueCode = "VID-222222222222";
    f.lastSeenAt = at("2024-03-01T00:00:00Z");
    ASSERT_TRUE(upsertScannedVideoFile(c(), f));
    auto rows = testing::rows(*db, "SELECT stable_id, video_unique_code, file_name, missing, created_at, updated_at,"
                                   " file_created_at FROM video_files");
    ASSERT_EQ(rows.size(), 1u);
    // Missing is reset to 0, and created_at keeps the first sighting (02-01). updated_at takes the
    // new sighting (03-01), and the file creation time stays 01-01.
    EXPECT_EQ(rows[0], (std::vector<std::string>{"s2", "VID-222222222222", "a.mp4", "0", "2024-02-01T00:00:00Z",
                                                 "2024-03-01T00:00:00Z", "2024-01-01T00:00:00Z"}));
    f.currentPath = " ";
    // A blank path leaves the row with no identity, so the store refuses it.
    EXPECT_EQ(upsertScannedVideoFile(c(), f).error().message(), "missing video file identity");
}

// Two quarantines of one path give one row. The library's trailing slash is dropped and the path
// and reason are trimmed. created_at stays at the first call and updated_at takes the second.
TEST_F(ScannerStoreTest, QuarantineIsOneRowPerPathWithTheLatestReason) {
    ScanLibraryVideoRecord rec;
    rec.libraryPath = "/lib/";
    rec.currentPath = " /lib/a.mp4 ";
    rec.fileName = "a.mp4";
    ASSERT_TRUE(upsertVideoQuarantine(c(), "first", at("2024-01-01T00:00:00Z"), rec));
    ASSERT_TRUE(upsertVideoQuarantine(c(), " second ", at("2024-02-01T00:00:00Z"), rec));
    auto rows = testing::rows(*db, "SELECT library_path, current_path, reason, created_at, updated_at"
                                   " FROM video_quarantines");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0], (std::vector<std::string>{"/lib", "/lib/a.mp4", "second", "2024-01-01T00:00:00Z",
                                                 "2024-02-01T00:00:00Z"}));
    // Without a stamp, the row being there is enough.
    EXPECT_EQ(flag(isVideoQuarantined(c(), "/lib", "/lib/a.mp4")), true);
    // With the file's stamp, only a file unchanged since it failed counts.
    struct Case {
        const char* name;
        int64_t size;
        const char* modTime;
        bool quarantined;
    } cases[] = {
        {"unchanged", 7, "2023-05-05T10:00:00.5Z", true},
        {"other size", 8, "2023-05-05T10:00:00.5Z", false},
        {"other time", 7, "2023-05-05T10:00:01.5Z", false},
    };
    // The third upsert records size 7 and a mod time with a half second, so a file must match both
    // exactly; one second off no longer counts.
    rec.fileSize = 7;
    rec.modTime = at("2023-05-05T10:00:00.5Z");
    ASSERT_TRUE(upsertVideoQuarantine(c(), "third", at("2024-03-01T00:00:00Z"), rec));
    for (const auto& k : cases) {
        EXPECT_EQ(flag(isVideoQuarantined(c(), "/lib", "/lib/a.mp4", FileStamp{k.size, at(k.modTime)})), k.quarantined)
            << k.name;
    }
    // Removal takes the library with its trailing slash and still finds the row.
    ASSERT_TRUE(removeVideoQuarantine(c(), "/lib/", "/lib/a.mp4"));
    EXPECT_EQ(flag(isVideoQuarantined(c(), "/lib", "/lib/a.mp4")), false);

    rec.libraryPath = " ";
    // A blank library leaves nothing to store: the call succeeds and no row is written.
    ASSERT_TRUE(upsertVideoQuarantine(c(), "r", Time::now(), rec));
    EXPECT_EQ(one("SELECT COUNT(*) FROM video_quarantines"), "0");
}

// Only paths under "/lib/sub/" count. Neither "sub%/b.mp4" nor "subx.mp4" is below that folder,
// even though both begin with "sub".
TEST_F(ScannerStoreTest, VideosBelowAnUnlistedFolderCountAsSeen) {
    video("/lib", "sub/a.mp4", {{"last_scan_job_id", "1"}});
    video("/lib", "sub%/b.mp4", {{"last_scan_job_id", "1"}});
    video("/lib", "subx.mp4", {{"last_scan_job_id", "1"}});
    insert("video_files", {{"current_path", q("/lib/sub/a.mp4")}, {"library_path", q("/lib")},
                           {"video_unique_code", q("VID-000000000001")}, {"last_scan_job_id", "1"}});
    auto kept = keepLibraryVideosBelowFoldersSeenInJob(c(), "/lib", {"/lib/sub"}, 2);
    ASSERT_TRUE(kept) << kept.error().message();
    // The count covers the one videos row moved to job 2. The video_files row below the folder is
    // moved as well.
    EXPECT_EQ(*kept, 1);
    EXPECT_EQ(testing::column(*db, "SELECT current_path FROM videos WHERE last_scan_job_id = 2"),
              (std::vector<std::string>{"/lib/sub/a.mp4"}));
    EXPECT_EQ(one("SELECT last_scan_job_id FROM video_files"), "2");
}

}  // namespace
}  // namespace selvane::store
