/*
 * Checks the store's schema inspection helpers and the cascades of a newly created library
 * database. Each test opens a fresh file in a temporary directory. tableSQL, tableExists and
 * tableHasColumn are tried on missing and present tables, and ensureColumn on repeated and failing
 * calls. The cascade test seeds a row in every table that refers to a video, then deletes the
 * video and the library to see which rows go with them. Errors are compared by their full message
 * text, so changing a wrapping prefix in the store code breaks these expectations.
 */
#include "store/database_fixture.hpp"

using namespace selvane;
using namespace selvane::store::testing;

TEST(SchemaInspect, MissingAndPresentTables) {
    TempDir dir;
    auto db = mustOpen(dir.file("library.db"));
    ASSERT_TRUE(db);

    // tableSQL reports a missing table as an error, not as an empty string. The message wraps the
    // no-rows error with a prefix naming the table, and is() still matches kErrNoRows, so callers
    // can tell absence apart from other failures.
    auto sql = store::tableSQL(*db, "nosuch");
    ASSERT_FALSE(sql);
    EXPECT_EQ(sql.error().message(), "load nosuch schema: sql: no rows in result set");
    EXPECT_TRUE(sql.error().is(store::kErrNoRows));

    // Unlike tableSQL, tableExists and tableHasColumn treat a missing table as a successful false.
    // The ASSERT_TRUE only checks that the call itself worked.
    auto exists = store::tableExists(*db, "nosuch");
    ASSERT_TRUE(exists);
    EXPECT_FALSE(*exists);
    auto has = store::tableHasColumn(*db, "nosuch", "id");
    ASSERT_TRUE(has);
    EXPECT_FALSE(*has);

    EXPECT_TRUE(*store::tableExists(*db, "videos"));
    EXPECT_TRUE(*store::tableHasColumn(*db, "videos", "last_scan_job_id"));
    // last_scan is a prefix of the real column last_scan_job_id, yet the result is false, so the
    // match is on the whole column name and not on a substring.
    EXPECT_FALSE(*store::tableHasColumn(*db, "videos", "last_scan"));
    auto facesSQL = store::tableSQL(*db, "faces");
    ASSERT_TRUE(facesSQL);
    // The search is for the exact constraint text, spacing included, so these checks depend on how
    // the create statement is written.
    EXPECT_NE(facesSQL->find("UNIQUE(library_path, video_unique_code, sample_time_seconds, face_index)"),
              std::string::npos);
    auto tagGroupsSQL = store::tableSQL(*db, "tag_groups");
    ASSERT_TRUE(tagGroupsSQL);
    EXPECT_NE(tagGroupsSQL->find("UNIQUE(library_path, name)"), std::string::npos);
}

TEST(SchemaInspect, EnsureColumnAddsOnceAndReportsMissingTable) {
    TempDir dir;
    auto db = mustOpen(dir.file("library.db"));
    ASSERT_TRUE(db);
    ASSERT_TRUE(store::ensureColumn(*db, "app_settings", "note", "TEXT NOT NULL DEFAULT 'x'"));
    // A second identical call must also succeed instead of failing on a duplicate column.
    ASSERT_TRUE(store::ensureColumn(*db, "app_settings", "note", "TEXT NOT NULL DEFAULT 'x'"));
    // The added column shows up last because SQLite's ALTER TABLE ADD COLUMN appends at the end of
    // the table.
    EXPECT_EQ(column(*db, "SELECT name FROM pragma_table_info('app_settings')").back(), "note");

    // For a missing table the failure comes from the ALTER itself, so only the prefix naming table
    // and column is fixed and the driver's text after it is not checked.
    auto missing = store::ensureColumn(*db, "nosuch", "x", "TEXT");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().message().starts_with("add nosuch.x column: ")) << missing.error().message();

    // After close, tableExists returns an error rather than false, so a closed handle is not
    // mistaken for a missing table.
    db->close();
    auto closed = store::tableExists(*db, "videos");
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error().message(), "check videos existence: sql: database is closed");
}

TEST(SchemaCascades, VideoAndLibraryDeletion) {
    TempDir dir;
    std::string path = dir.file("library.db");
    createCurrent(path);
    const std::string now = "'2024-01-01T00:00:00Z'";
    // Seeds one library, one video and a row in each table that refers to it, plus rows tied only
    // to the library path (quarantine, person, name category) that must outlive the video.
    rawExec(path, libraryRow(1, "/lib") + videoRow(1, "VID-A", "/lib", "/lib/a.mp4") + R"(
INSERT INTO video_files (stable_id, video_unique_code, file_name, current_path, library_path, file_size, mod_time, created_at, updated_at, last_seen_at)
  VALUES ('stable-VID-A', 'VID-A', 'a2.mp4', '/lib/copy/a.mp4', '/lib', 1, 'm', 'c', 'u', 's');
INSERT INTO video_quarantines (library_path, current_path, created_at, updated_at, last_seen_at) VALUES ('/lib', '/lib/a.mp4', 'c', 'u', 's');
INSERT INTO thumbnails (video_id, slot, capture_second, relative_path, created_at, updated_at) VALUES (1, 1, 1.0, 'p', 'c', 'u');
INSERT INTO video_captures (video_id, capture_second, relative_path, created_at, updated_at) VALUES (1, 1.0, 'p', 'c', 'u');
INSERT INTO video_gifs (video_id, start_second, end_second, duration_seconds, relative_path, created_at, updated_at) VALUES (1, 1, 2, 1, 'p', 'c', 'u');
INSERT INTO video_clips (video_id, start_second, end_second, duration_seconds, relative_path, created_at, updated_at) VALUES (1, 1, 2, 1, 'p', 'c', 'u');
INSERT INTO tag_groups (id, library_path, name, created_at, updated_at) VALUES (1, '/lib', 'G', 'c', 'u');
INSERT INTO tags (id, group_id, name, created_at, updated_at) VALUES (1, 1, 'T', 'c', 'u');
INSERT INTO video_tags (video_unique_code, group_id, tag_id, created_at, updated_at) VALUES ('VID-A', 1, 1, 'c', 'u');
INSERT INTO persons (id, library_path, created_at, updated_at) VALUES (1, '/lib', 'c', 'u');
INSERT INTO faces (person_id, library_path, video_unique_code, face_index, crop_path, created_at, updated_at) VALUES (1, '/lib', 'VID-A', 0, 'p', 'c', 'u');
INSERT INTO scan_jobs (id, task_kind, task_mode, library_path, status, created_at, started_at, updated_at, message) VALUES (1, 'persons', 'video', '/lib', 'running', 'c', 's', 'u', 'm');
INSERT INTO persons_video_cache (job_id, library_path, video_unique_code, updated_at) VALUES (1, '/lib', 'VID-A', 'u');
INSERT INTO video_playback_history (video_unique_code, first_played_at, last_played_at, created_at, updated_at) VALUES ('VID-A', 'f', 'l', 'c', 'u');
INSERT INTO video_playback_daily_stats (video_unique_code, library_path, played_on, first_played_at, last_played_at, created_at, updated_at) VALUES ('VID-A', '/lib', '2024-01-01', 'f', 'l', 'c', 'u');
INSERT INTO video_likes (video_unique_code, like_count, created_at, updated_at) VALUES ('VID-A', 1, 'c', 'u');
INSERT INTO video_multi_player_stats (video_unique_code, first_joined_at, last_joined_at, created_at, updated_at) VALUES ('VID-A', 'f', 'l', 'c', 'u');
INSERT INTO playback_jobs (video_unique_code, quality, status, created_at, started_at, updated_at) VALUES ('VID-A', '360p', 'done', 'c', 's', 'u');
INSERT INTO video_clip_jobs (video_unique_code, library_path, status, created_at, started_at, updated_at) VALUES ('VID-A', '/lib', 'done', 'c', 's', 'u');
INSERT INTO video_name_categories (id, library_path, category_key, label, created_at, updated_at) VALUES (1, '/lib', 'k', 'l', 'c', 'u');
INSERT INTO video_name_category_members (category_id, video_unique_code, created_at, updated_at) VALUES (1, 'VID-A', 'c', 'u');
INSERT INTO subtitle_jobs (video_unique_code, library_path, status, created_at, started_at, updated_at) VALUES ('VID-A', '/lib', 'running', 'c', 's', 'u');
)");
    (void)now;
    auto db = mustOpen(path);
    ASSERT_TRUE(db);
    const char* perVideo[] = {"video_files", "thumbnails", "video_captures", "video_gifs", "video_clips",
                              "video_tags", "faces", "persons_video_cache", "video_playback_history",
                              "video_playback_daily_stats", "video_likes", "video_multi_player_stats",
                              "playback_jobs", "video_clip_jobs", "video_name_category_members", "subtitle_jobs"};
    // Each of the sixteen tables must hold a row first, so an empty count after the delete shows a
    // cascade and not an insert that never happened.
    for (auto t : perVideo) ASSERT_NE(one(*db, std::string("SELECT COUNT(*) FROM ") + t), "0") << t;

    rows(*db, "DELETE FROM videos WHERE id = 1");
    for (auto t : perVideo) EXPECT_EQ(one(*db, std::string("SELECT COUNT(*) FROM ") + t), "0") << t;
    // Rows that depend on the library rather than the video stay: the quarantine entry, the person
    // whose face went, and the category whose member went.
    EXPECT_EQ(one(*db, "SELECT COUNT(*) FROM video_quarantines"), "1");
    EXPECT_EQ(one(*db, "SELECT COUNT(*) FROM persons"), "1");
    EXPECT_EQ(one(*db, "SELECT COUNT(*) FROM video_name_categories"), "1");

    // Library deletion takes its groups, their tags and those assignments.
    rows(*db, videoRow(2, "VID-B", "/lib", "/lib/b.mp4") +
                  "INSERT INTO video_tags (video_unique_code, group_id, tag_id, created_at, updated_at) "
                  "VALUES ('VID-B', 1, 1, 'c', 'u')");
    // Video 2 and its assignment exist so that removing the library is seen to remove a tag
    // assignment of a video that remains. The videos row itself is not removed with the library,
    // so one video is still counted.
    rows(*db, "DELETE FROM libraries WHERE id = 1");
    EXPECT_EQ(one(*db, "SELECT COUNT(*) FROM tag_groups"), "0");
    EXPECT_EQ(one(*db, "SELECT COUNT(*) FROM tags"), "0");
    EXPECT_EQ(one(*db, "SELECT COUNT(*) FROM video_tags"), "0");
    EXPECT_EQ(one(*db, "SELECT COUNT(*) FROM videos"), "1");
}
