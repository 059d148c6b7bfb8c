/*
 * Checks the row repairs that run at startup on a database written by older code. The repairs
 * cover library pin times and thumbnail modes, blank file creation times, file rows that disagree
 * with their video, and capture, GIF and clip rows that collide once their seconds are rounded.
 * The store is opened once to apply the fixes and inspect the result. Then another start runs, and
 * a full dump shows there was nothing left to change.
 */
#include "core/text.hpp"
#include "store/database_fixture.hpp"

using namespace selvane;
using namespace selvane::store::testing;

// Rows written by older versions, on a database that predates the unique
// bucket indexes; one start fixes them and a second start changes nothing.
TEST(StartupFixes, RepairRowsAndSecondStartChangesNothing) {
    TempDir dir;
    std::string path = dir.file("library.db");
    createCurrent(path);
    // The old exact-second capture index is put back, so the start has to drop it and build the
    // bucket index in its place. Dropping the bucket indexes lets rows that would break them be
    // inserted.
    rawExec(path, R"(
DROP INDEX idx_video_captures_video_capture_second_bucket_unique;
DROP INDEX idx_video_gifs_video_second_range_bucket_unique;
DROP INDEX idx_video_clips_video_second_range_bucket_unique;
CREATE UNIQUE INDEX idx_video_captures_video_capture_second_unique ON video_captures(video_id, capture_second);
INSERT INTO libraries (id, root_path, created_at, updated_at, is_pinned, pinned_at, thumbnail_mode) VALUES
  (1, '/a', 'c', '2024-05-01T00:00:00Z', 1, '   ', 7),
  (2, '/b', 'c', '2024-05-02T00:00:00Z', 0, '2024-01-01T00:00:00Z', -1),
  (3, '/c', 'c', '2024-05-03T00:00:00Z', 1, '2024-03-03T00:00:00Z', 2),
  (4, '/d', 'c', '2024-05-04T00:00:00Z', 0, NULL, 0);
)" + videoRow(1, "VID-1", "/a", "/a/one.mp4", "") +
                      videoRow(2, "VID-2", "/a", "/a/two.mp4") + videoRow(3, "VID-3", "/a", "   ") + R"(
INSERT INTO video_files (stable_id, video_unique_code, file_name, current_path, library_path, file_size, file_created_at, mod_time, created_at, updated_at, last_seen_at)
  VALUES ('stable-VID-1', 'VID-1', 'old.mp4', '/a/two.mp4', '/a', 5, '', 'm-old', 'created-long-ago', 'u', 's'),
         ('stable-VID-2', 'VID-2', 'copy.mp4', '/a/copy/two.mp4', '/a', 5, 'fc', 'm', 'c', 'u', 's');
INSERT INTO duplicate_video_index (library_path, file_path, file_name, file_size, mod_time, fingerprint, last_scanned_at, created_at, updated_at)
  VALUES ('/a', '/a/x.mp4', 'x.mp4', 1, 'dup-mod', 'fp', 'l', 'c', 'u');
INSERT INTO video_captures (id, video_id, capture_second, relative_path, created_at, updated_at) VALUES
  (5, 1, 3.2, 'p5', 'c', 'u'), (9, 1, 3.4, 'p9', 'c', 'u'), (12, 1, 3.6, 'p12', 'c', 'u'),
  (13, 2, 3.3, 'p13', 'c', 'u'), (20, 2, 12.34567, 'p20', 'c', 'u'), (21, 2, 14.346, 'p21', 'c', 'u');
INSERT INTO video_gifs (id, video_id, start_second, end_second, duration_seconds, relative_path, created_at, updated_at) VALUES
  (1, 1, 1.2, 3.4, 2.2, 'g1', 'c', 'u'), (2, 1, 0.9, 3.0, 2.1, 'g2', 'c', 'u'), (3, 1, 0.9, 4.0, 3.1, 'g3', 'c', 'u');
INSERT INTO video_clips (id, video_id, start_second, end_second, duration_seconds, relative_path, created_at, updated_at) VALUES
  (7, 1, 1.2, 3.4, 2.2, 'k7', 'c', 'u'), (4, 1, 0.9, 3.0, 2.1, 'k4', 'c', 'u');
)");
    {
        // Library 1 is pinned with a blank pin time and takes its updated_at instead. Library 2 is
        // unpinned, so its pin time is cleared to NULL. Modes 7 and -1 become 1, while 2 and 0
        // stay.
        auto db = mustOpen(path);
        ASSERT_TRUE(db);
        // Pin times and thumbnail modes.
        EXPECT_EQ(rows(*db, "SELECT id, COALESCE(pinned_at, 'NULL'), thumbnail_mode FROM libraries ORDER BY id"),
                  (std::vector<std::vector<std::string>>{{"1", "2024-05-01T00:00:00Z", "1"},
                                                         {"2", "NULL", "1"},
                                                         {"3", "2024-03-03T00:00:00Z", "2"},
                                                         {"4", "NULL", "0"}}));
        // Creation times: blank takes the modification time, a set one stays.
        EXPECT_EQ(one(*db, "SELECT file_created_at FROM videos WHERE id = 1"), "2024-02-02T00:00:00Z");
        EXPECT_EQ(one(*db, "SELECT file_created_at FROM videos WHERE id = 2"), "2024-01-01T00:00:00Z");
        // The duplicate index row was inserted without a creation time and takes its mod_time,
        // 'dup-mod'.
        EXPECT_EQ(one(*db, "SELECT file_created_at FROM duplicate_video_index"), "dup-mod");
        // File rows: each video's own path agrees with the video; copies and blank paths untouched.
        EXPECT_EQ(rows(*db, "SELECT current_path, video_unique_code, file_name, created_at, file_created_at "
                            "FROM video_files ORDER BY current_path"),
                  (std::vector<std::vector<std::string>>{
                      {"/a/copy/two.mp4", "VID-2", "copy.mp4", "c", "fc"},
                      {"/a/one.mp4", "VID-1", "f.mp4", "2024-01-01T00:00:00Z", "2024-02-02T00:00:00Z"},
                      {"/a/two.mp4", "VID-2", "f.mp4", "created-long-ago", "2024-01-01T00:00:00Z"}}));
        // Captures: rounding, then the lowest id per video and displayed second.
        EXPECT_EQ(rows(*db, "SELECT id, capture_second FROM video_captures ORDER BY id"),
                  (std::vector<std::vector<std::string>>{
                      {"5", "3.2"}, {"12", "3.6"}, {"13", "3.3"}, {"20", "12.346"}, {"21", "14.346"}}));
        // Captures, rounded to whole seconds per video: 3.2 and 3.4 both give 3, so id 9 goes and
        // the lower id 5 stays, while 3.6 gives 4 and stays. 12.34567 is stored as 12.346. GIFs
        // bucket both ends: ids 1 and 2 both give 1 to 3, so 2 goes, and id 3 gives 1 to 4 and
        // stays.
        EXPECT_EQ(column(*db, "SELECT id FROM video_gifs ORDER BY id"), (std::vector<std::string>{"1", "3"}));
        // Clips 7 and 4 both give 1 to 3, and the lower id, 4, is the one kept.
        EXPECT_EQ(column(*db, "SELECT id FROM video_clips ORDER BY id"), (std::vector<std::string>{"4"}));
        auto idx = names(*db, "index");
        EXPECT_FALSE(idx.contains("idx_video_captures_video_capture_second_unique"));
        // The exact-second capture index is replaced by the bucket index.
        EXPECT_TRUE(idx.contains("idx_video_captures_video_capture_second_bucket_unique"));
        // The bucket index now refuses a second capture in one displayed second.
        EXPECT_THROW(rows(*db, "INSERT INTO video_captures (video_id, capture_second, relative_path, created_at, "
                               "updated_at) VALUES (1, 3.4, 'x', 'c', 'u')"),
                     SQLite::Exception);
        db->close();
    }
    // The file-row upsert runs at every start and advances the id sequence
    // of video_files; every row and definition stays the same.
    auto dump = [&] {
        // Only the single sqlite_sequence line for video_files is dropped, so every other line,
        // definitions included, must match exactly.
        std::string out;
        for (auto& line : selvane::split(sqliteCLI(path, ".dump"), "\n")) {
            if (!line.starts_with("INSERT INTO sqlite_sequence VALUES('video_files'")) out += line + "\n";
        }
        return out;
    };
    std::string first = dump();
    // A second start on the repaired file.
    createCurrent(path);
    EXPECT_TRUE(dump() == first) << "second start changed the file";
}
