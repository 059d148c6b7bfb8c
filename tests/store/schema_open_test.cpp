#include <cstdio>

#include "store/database_fixture.hpp"

using namespace selvane;
using namespace selvane::store::testing;

namespace {

// The sqlite3 command-line `.schema` prints the exact CREATE statements, so comparing two dumps
// catches changed column definitions, not just added or missing names.
std::string sqliteSchemaDump(const std::string& path) { return sqliteCLI(path, ".schema"); }

// Compared as a set, so any extra table left by a start-up step fails the test as surely as a
// missing one, while creation order does not matter.
const std::set<std::string> kTables = {
    "libraries", "videos", "video_files", "video_quarantines", "thumbnails", "video_captures", "video_gifs",
    "video_clips", "scan_jobs", "app_settings", "tag_groups", "tags", "video_tags", "persons", "faces",
    "persons_job_checkpoints", "persons_video_cache", "video_playback_history", "video_playback_daily_stats",
    "video_likes", "video_multi_player_stats", "playback_jobs", "video_clip_jobs", "merge_video_jobs",
    "video_name_categories", "video_name_category_members", "duplicate_video_index", "subtitle_jobs",
    "persons_job_checkpoint_persons", "persons_job_checkpoint_videos",
    // the kept wall's change log
    "wall_changes"};

// The list includes indexes made by later start-up steps and by the subtitle step, so all of them
// must exist after one open plus ensureSubtitleSchema.
const std::set<std::string> kIndexes = {
    "idx_videos_library_path", "idx_videos_library_missing_updated", "idx_videos_updated_at",
    "idx_video_quarantines_library_path", "idx_video_files_library_path", "idx_video_files_unique_code",
    "idx_video_files_stable_id", "idx_duplicate_video_index_library_path", "idx_duplicate_video_index_fingerprint",
    "idx_thumbnails_video_id", "idx_video_captures_video_id", "idx_video_gifs_video_id", "idx_video_clips_video_id",
    "idx_scan_jobs_updated_at", "idx_tags_group_id", "idx_video_tags_video_code", "idx_persons_library_path",
    "idx_persons_library_faces_sort", "idx_persons_library_videos_sort", "idx_faces_person_id",
    "idx_faces_person_sort", "idx_faces_person_video_code", "idx_persons_job_checkpoints_library_path",
    "idx_persons_video_cache_job_id", "idx_persons_video_cache_library_path",
    "idx_video_playback_history_last_played_at", "idx_video_playback_daily_stats_library_day",
    "idx_video_playback_daily_stats_day", "idx_video_likes_like_count", "idx_video_multi_player_stats_join_count",
    "idx_playback_jobs_status", "idx_video_clip_jobs_status", "idx_merge_video_jobs_status",
    "idx_video_name_categories_library", "idx_video_name_category_members_video_code",
    // created by start-up steps
    "idx_persons_library_person_key", "idx_tags_group_sort", "idx_tag_groups_library_path",
    "idx_tag_groups_library_sort", "idx_video_captures_video_capture_second_bucket_unique",
    "idx_video_gifs_video_second_range_bucket_unique", "idx_video_clips_video_second_range_bucket_unique",
    "idx_subtitle_jobs_library_status",
    // the library list pages
    "idx_videos_list_added", "idx_videos_list_name", "idx_videos_list_size_asc", "idx_videos_list_size_desc",
    "idx_videos_list_bitrate_asc", "idx_videos_list_bitrate_desc", "idx_videos_list_duration_asc",
    "idx_videos_list_duration_desc", "idx_videos_list_created", "idx_videos_list_present",
    "idx_videos_list_ids"};

}  // namespace

TEST(OpenDatabase, NewFileGetsFullSchemaAndSecondStartChangesNothing) {
    TempDir dir;
    std::string path = dir.file("library.db");
    {
        auto db = mustOpen(path);
        ASSERT_TRUE(db);
        ASSERT_TRUE(store::ensureSubtitleSchema(*db));
        EXPECT_TRUE(fs::exists(path));
        EXPECT_EQ(names(*db, "table"), kTables);
        EXPECT_EQ(names(*db, "index"), kIndexes);
        EXPECT_EQ(column(*db, "SELECT name FROM pragma_table_info('libraries')"),
                  (std::vector<std::string>{
                      "id", "root_path", "user_id", "owner_username", "created_at", "updated_at", "pinned_at",
                      "last_scanned_at", "auto_scan_minutes", "is_pinned", "is_hidden", "is_default",
                      "thumbnail_mode", "thumbnail_path", "display_name", "detail_action_order", "video_sort",
                      "video_sort_direction", "video_tag_filter_ids", "video_tagged_group_filter_ids",
                      "video_untagged_group_filter_ids", "video_file_size_filter", "video_file_size_filter_compare",
                      "video_duration_filter", "video_duration_filter_compare", "video_resolution_filter",
                      "video_resolution_filter_compare"}));
        auto videoCols = column(*db, "SELECT name FROM pragma_table_info('videos')");
        // Only the final videos column is pinned, so last_scan_job_id must remain the last column
        // added to that table.
        EXPECT_EQ(videoCols.back(), "last_scan_job_id");
        // Closing first means the external sqlite3 process reads the file with no pooled
        // connection still attached to it.
        db->close();
    }
    std::string first = sqliteSchemaDump(path);
    // Guards against an empty or failed dump, which would make the equality check at the end pass
    // trivially.
    ASSERT_NE(first.find("CREATE TABLE libraries"), std::string::npos);
    {
        auto db = mustOpen(path);
        ASSERT_TRUE(db);
        ASSERT_TRUE(store::ensureSubtitleSchema(*db));
        db->close();
    }
    // Exact text equality means the second start may not re-create, alter or reorder any schema
    // object.
    EXPECT_EQ(sqliteSchemaDump(path), first);
}

TEST(OpenDatabase, ConnectionSettingsOnEveryPooledConnection) {
    TempDir dir;
    auto db = mustOpen(dir.file("library.db"));
    ASSERT_TRUE(db);
    // Hold several leases at once so the pool must open new connections.
    std::vector<store::Conn> held;
    for (int i = 0; i < 4; ++i) {
        auto c = db->conn();
        ASSERT_TRUE(c);
        held.push_back(std::move(*c));
    }
    for (auto& c : held) {
        // journal_mode belongs to the database file, but busy_timeout (30000 ms, 30 s) and
        // foreign_keys are set per connection, so checking every lease catches a setting applied
        // only to the first connection.
        EXPECT_EQ(c.sql().execAndGet("PRAGMA journal_mode").getString(), "wal");
        EXPECT_EQ(c.sql().execAndGet("PRAGMA busy_timeout").getInt(), 30000);
        EXPECT_EQ(c.sql().execAndGet("PRAGMA foreign_keys").getInt(), 1);
    }
}

TEST(OpenDatabase, FailureClosesAndReturnsStepError) {
    TempDir dir;
    std::string path = dir.file("library.db");
    // A view named like a schema index blocks applying the schema statements.
    rawExec(path, "CREATE TABLE videos (id INTEGER PRIMARY KEY); CREATE VIEW idx_videos_library_path AS SELECT 1;");
    // Called directly instead of through mustOpen, because mustOpen records a failed expectation
    // whenever the open does not succeed.
    auto db = store::openDatabase(path);
    ASSERT_FALSE(db);
    EXPECT_TRUE(db.error().message().starts_with("apply sqlite schema: ")) << db.error().message();
}

TEST(OpenDatabase, MissingDirectoryFailsWithOpenText) {
    TempDir dir;
    // The parent directories do not exist and are not created, so the failure comes from the open
    // stage rather than from the schema stage.
    auto db = store::openDatabase(dir.file("no/such/dir/library.db"));
    ASSERT_FALSE(db);
    EXPECT_TRUE(db.error().message().starts_with("open sqlite database: ")) << db.error().message();
}

TEST(OpenDatabase, PathWithQuestionMarkIsAPlainFileName) {
    TempDir dir;
    // If the path were parsed as an SQLite URI, '?' would start the query parameters; the exists
    // check proves a file with this literal name was created.
    std::string path = dir.file("odd?name.db");
    auto db = mustOpen(path);
    ASSERT_TRUE(db);
    EXPECT_TRUE(fs::exists(path));
    EXPECT_EQ(one(*db, "PRAGMA journal_mode"), "wal");
}

TEST(OpenDatabase, SubtitleSchemaFailureIsWrapped) {
    TempDir dir;
    std::string path = dir.file("library.db");
    // The view takes the table's name, so the pool still opens; only ensureSubtitleSchema runs
    // into it, and its error carries its own prefix.
    rawExec(path, "CREATE VIEW subtitle_jobs AS SELECT 1 AS library_path");
    auto db = store::Db::openPool(path);
    ASSERT_TRUE(db);
    auto r = store::ensureSubtitleSchema(**db);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with("apply subtitle schema: ")) << r.error().message();
}
