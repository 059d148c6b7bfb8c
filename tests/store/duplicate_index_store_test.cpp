// The duplicate index: upserts that move a file between libraries, the purge
// of rows an earlier scan wrote, the summary and the grouped listing with the
// library scan's videos joined in.
#include <gtest/gtest.h>

#include "store/database_fixture.hpp"
#include "store/duplicate_index_store.hpp"

namespace selvane::store {
namespace {

using testing::q;

// Fixture whose helpers write one index row with fixed defaults and read back the file paths
// indexed under a library.
class DuplicateIndexTest : public testing::DatabaseTest {
protected:
    // Builds a complete record and upserts it over the fixture's connection. The created time is
    // used for both fileCreatedAt and modTime.
    Status put(const std::string& lib, const std::string& path, const std::string& fingerprint,
               const std::string& token = "t1", int64_t size = 10, const std::string& created = "2024-01-01T00:00:00Z",
               const std::string& scanned = "2024-03-01T00:00:00Z") {
        DuplicateVideoIndexRecord row;
        row.libraryPath = lib;
        row.filePath = path;
        // The file name is the text after the last '/'. With no '/', rfind gives npos, npos + 1
        // wraps to 0, and the whole path is the name.
        row.fileName = path.substr(path.rfind('/') + 1);
        row.fileSize = size;
        row.fileCreatedAt = *Time::parse(created);
        row.modTime = *Time::parse(created);
        row.fingerprint = fingerprint;
        row.sampleMode = "full";
        row.scanToken = token;
        row.lastScannedAt = *Time::parse(scanned);
        return upsertDuplicateVideoIndexRecord(c(), row);
    }
    // Paths come back sorted by file_path, so the comparisons below do not depend on insertion
    // order.
    std::vector<std::string> paths(const std::string& lib) {
        return testing::column(*db, "SELECT file_path FROM duplicate_video_index WHERE library_path = " + q(lib) +
                                        " ORDER BY file_path");
    }
};

TEST_F(DuplicateIndexTest, UpsertMovesTheFileToTheLibraryThatIndexedItLastAndKeepsItsFirstStamp) {
    ASSERT_TRUE(put("/a", "/a/x.mp4", "f1", "t1", 10, "2024-01-01T00:00:00Z", "2024-03-01T00:00:00Z"));
    // The same file path is indexed again, this time under library /b with a new fingerprint, size
    // and scan token.
    ASSERT_TRUE(put("/b", "/a/x.mp4", "f2", "t2", 20, "2024-01-02T00:00:00Z", "2024-04-01T00:00:00Z"));
    auto row = testing::rows(*db,
                             "SELECT library_path, fingerprint, file_size, scan_token, created_at, updated_at, "
                             "last_scanned_at FROM duplicate_video_index");
    // Only one row remains, so the second upsert replaced the first rather than adding a row for
    // /b.
    ASSERT_EQ(row.size(), 1u);
    // created_at keeps the first upsert's scan time, 2024-03-01. updated_at and last_scanned_at
    // take the second one's 2024-04-01, and every other column takes the second one's values.
    EXPECT_EQ(row[0], (std::vector<std::string>{"/b", "f2", "20", "t2", "2024-03-01T00:00:00Z",
                                                "2024-04-01T00:00:00Z", "2024-04-01T00:00:00Z"}));
}

TEST_F(DuplicateIndexTest, PurgeKeepsOnlyTheCurrentRunsRowsOfThatLibrary) {
    ASSERT_TRUE(put("/a", "/a/old.mp4", "f1", "t1"));
    ASSERT_TRUE(put("/a", "/a/new.mp4", "f1", "t2"));
    ASSERT_TRUE(put("/b", "/b/other.mp4", "f1", "t1"));
    // The library " /a/ " is trimmed and loses its trailing slash, so it matches "/a". Only /a
    // rows whose token differs from t2 are deleted, and /b's t1 row is left alone.
    ASSERT_TRUE(deleteStaleDuplicateVideoIndexRecords(c(), " /a/ ", "t2"));
    EXPECT_EQ(paths("/a"), (std::vector<std::string>{"/a/new.mp4"}));
    EXPECT_EQ(paths("/b"), (std::vector<std::string>{"/b/other.mp4"}));
}

TEST_F(DuplicateIndexTest, SummaryCountsGroupsOfSharedFingerprints) {
    for (auto p : {"/a/1.mp4", "/a/2.mp4", "/a/3.mp4"}) ASSERT_TRUE(put("/a", p, "same"));
    // The later scan time on this one row is what the summary's lastScannedAt must report.
    ASSERT_TRUE(put("/a", "/a/4.mp4", "pair", "t1", 10, "2024-01-01T00:00:00Z", "2024-05-01T00:00:00Z"));
    ASSERT_TRUE(put("/a", "/a/5.mp4", "pair"));
    ASSERT_TRUE(put("/a", "/a/6.mp4", "alone"));
    ASSERT_TRUE(put("/b", "/b/1.mp4", "alone"));
    // Worked numbers for /a: "same" gives a group of 3, "pair" a group of 2, and "alone" has only
    // one copy in /a because the /b copy does not count. That makes 6 videos, 2 groups and 3 + 2 =
    // 5 duplicate videos.
    auto s = summarizeDuplicateVideoLibrary(c(), "/a/");
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_EQ(s->indexedVideos, 6);
    EXPECT_EQ(s->duplicateGroups, 2);
    EXPECT_EQ(s->duplicateVideos, 5);
    EXPECT_EQ(s->lastScannedAt, *Time::parse("2024-05-01T00:00:00Z"));

    // A library with no rows still succeeds, with zero counts and a zero time that serializes as
    // 0001-01-01.
    auto empty = summarizeDuplicateVideoLibrary(c(), "/none");
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->toJSON(), json::parse(R"({"indexedVideos":0,"duplicateGroups":0,"duplicateVideos":0,)"
                                           R"("lastScannedAt":"0001-01-01T00:00:00Z"})"));
}

TEST_F(DuplicateIndexTest, GroupsComeNewestFirstWithTheLibraryScansVideoJoined) {
    // Group "old": files created in 2023; group "new": its newest file in 2024.
    ASSERT_TRUE(put("/a", "/a/o1.mp4", "old", "t", 5, "2023-01-01T00:00:00Z"));
    ASSERT_TRUE(put("/a", "/a/o2.mp4", "old", "t", 7, "2023-02-01T00:00:00Z"));
    ASSERT_TRUE(put("/a", "/a/Seen.mp4", "new", "t", 9, "2024-01-01T00:00:00Z"));
    ASSERT_TRUE(put("/a", "/a/quarantined.mp4", "new", "t", 9, "2023-06-01T00:00:00Z"));
    ASSERT_TRUE(put("/a", "/a/single.mp4", "solo"));
    // The scan knows Seen.mp4 under another letter case, with thumbnails.
    int64_t seen = addVideo("VID-00000000000A", "seen.mp4", "/a", 9, 42.5, 720, "2024-01-01T00:00:00Z", 900);
    // video_files links the code to '/a/seen.mp4' in lowercase, while the index row is
    // '/a/Seen.mp4'. The join must still find it.
    exec("INSERT INTO video_files (stable_id, video_unique_code, file_name, current_path, library_path, file_size, "
         "mod_time, created_at, updated_at, last_seen_at) VALUES ('s', 'VID-00000000000A', 'seen.mp4', "
         "'/a/seen.mp4', '/a', 9, 'x', 'x', 'x', 'x')");
    addThumbnail(seen, 1, 1.5, "thumbs/1.jpg");
    addThumbnail(seen, 2, 3.0, "thumbs/2.jpg");
    // A quarantined video keeps its code but shows no video values.
    addVideo("VID-00000000000B", "quarantined.mp4", "/a", 9, 10, 720, "2024-01-01T00:00:00Z", 900);
    exec("INSERT INTO video_files (stable_id, video_unique_code, file_name, current_path, library_path, file_size, "
         "mod_time, created_at, updated_at, last_seen_at) VALUES ('s', 'VID-00000000000B', 'quarantined.mp4', "
         "'/a/quarantined.mp4', '/a', 9, 'x', 'x', 'x', 'x')");
    // The quarantine is recorded for /a/quarantined.mp4 under code VID-00000000000B.
    quarantine("/a", "/a/quarantined.mp4", "VID-00000000000B");

    auto groups = listDuplicateVideoGroups(c(), "/a");
    ASSERT_TRUE(groups) << groups.error().message();
    // Only two groups are listed: "solo" has a single file and is left out.
    ASSERT_EQ(groups->size(), 2u);
    const auto& g0 = (*groups)[0];
    // "new" comes first because its newest file, from 2024-01-01, is newer than "old"'s newest,
    // from 2023-02-01.
    EXPECT_EQ(g0.fingerprint, "new");
    EXPECT_EQ(g0.count, 2);
    // 9 + 9 = 18 bytes over the group's two files.
    EXPECT_EQ(g0.totalBytes, 18);
    ASSERT_EQ(g0.files.size(), 2u);
    // Within a group, the newer file (Seen.mp4, 2024) comes before quarantined.mp4 (2023-06).
    EXPECT_EQ(g0.files[0].filePath, "/a/Seen.mp4");
    EXPECT_EQ(g0.files[0].uniqueCode, "VID-00000000000A");
    EXPECT_EQ(g0.files[0].durationSeconds, 42.5);
    EXPECT_EQ(g0.files[0].bitRate, 900);
    // Thumbnail paths are served under the /thumbnails/ prefix, in slot order 1 then 2.
    EXPECT_EQ(g0.files[0].thumbnailURLs, (std::vector<std::string>{"/thumbnails/thumbs/1.jpg", "/thumbnails/thumbs/2.jpg"}));
    EXPECT_FALSE(g0.files[0].coverThumbnailURL.empty());
    // The quarantined file keeps its code, but its duration and updatedAt stay at zero.
    EXPECT_EQ(g0.files[1].uniqueCode, "VID-00000000000B");
    EXPECT_EQ(g0.files[1].durationSeconds, 0);
    EXPECT_TRUE(g0.files[1].updatedAt.isZero());
    const auto& g1 = (*groups)[1];
    EXPECT_EQ(g1.fingerprint, "old");
    ASSERT_EQ(g1.files.size(), 2u);
    EXPECT_EQ(g1.files[0].filePath, "/a/o2.mp4");  // newest file first
    // A file with no scanned video has no uniqueCode key at all in its JSON.
    EXPECT_EQ(g1.files[0].toJSON().as_object().count("uniqueCode"), 0u);
    // 5 + 7 = 12 bytes.
    EXPECT_EQ(g1.totalBytes, 12);

    // A blank library path gives an empty list, not an error.
    auto none = listDuplicateVideoGroups(c(), "");
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
}

}  // namespace
}  // namespace selvane::store
