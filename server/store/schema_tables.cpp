// The table and index statements of library.db, in the order they are
// applied. Later start-up steps compare stored creation text, so the text of
// these statements is part of the file format: never reformat it.
#include <fmt/format.h>

#include "store/schema_bootstrap.hpp"

#include "core/text.hpp"

namespace selvane::store {
namespace {

// One row per library root. root_path must stay UNIQUE because tag_groups references it, and
// SQLite needs the parent column of a foreign key to be unique. Deleting a library row cascades to
// its tag groups.
constexpr const char* kLibrariesTable = R"(CREATE TABLE IF NOT EXISTS libraries (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  root_path TEXT NOT NULL UNIQUE,
  user_id INTEGER NOT NULL DEFAULT 0,
  owner_username TEXT NOT NULL DEFAULT '',
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  pinned_at TEXT,
  last_scanned_at TEXT,
  auto_scan_minutes INTEGER NOT NULL DEFAULT 0
))";

// Carries two unique identities. id is referenced by thumbnails, captures, GIFs and clips;
// unique_code is referenced by the file, tag, face, playback, job and category tables. Deleting a
// video therefore cascades through both sets. file_created_at may be stored blank and is filled
// from mod_time at start-up.
constexpr const char* kVideosTable = R"(CREATE TABLE IF NOT EXISTS videos (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  stable_id TEXT NOT NULL UNIQUE,
  unique_code TEXT NOT NULL UNIQUE,
  file_name TEXT NOT NULL,
  current_path TEXT NOT NULL,
  library_path TEXT NOT NULL,
  file_size INTEGER NOT NULL,
  file_created_at TEXT NOT NULL DEFAULT '',
  mod_time TEXT NOT NULL,
  duration_seconds REAL NOT NULL,
  bit_rate INTEGER NOT NULL DEFAULT 0,
  width INTEGER NOT NULL DEFAULT 0,
  height INTEGER NOT NULL DEFAULT 0,
  thumbnail_dir TEXT NOT NULL,
  cover_thumbnail_slot INTEGER NOT NULL DEFAULT 1,
  manual_cover_thumbnail_slot INTEGER NOT NULL DEFAULT 0,
  missing INTEGER NOT NULL DEFAULT 0,
  missing_marked_at TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  last_seen_at TEXT NOT NULL
))";

// One row per path, while many paths may share one video_unique_code. The UNIQUE on current_path
// is the conflict target of backfillVideoFilesFromVideos. last_scan_job_id is a plain integer
// defaulting to 0, not a foreign key.
constexpr const char* kVideoFilesTable = R"(CREATE TABLE IF NOT EXISTS video_files (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  stable_id TEXT NOT NULL,
  video_unique_code TEXT NOT NULL,
  file_name TEXT NOT NULL,
  current_path TEXT NOT NULL UNIQUE,
  library_path TEXT NOT NULL,
  file_size INTEGER NOT NULL,
  file_created_at TEXT NOT NULL DEFAULT '',
  mod_time TEXT NOT NULL,
  missing INTEGER NOT NULL DEFAULT 0,
  missing_marked_at TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  last_seen_at TEXT NOT NULL,
  last_scan_job_id INTEGER NOT NULL DEFAULT 0,
  FOREIGN KEY(video_unique_code) REFERENCES videos(unique_code) ON DELETE CASCADE
))";

// A path can appear once per library. There is no foreign key to videos, so these rows stay when a
// video row is deleted.
constexpr const char* kVideoQuarantinesTable = R"(CREATE TABLE IF NOT EXISTS video_quarantines (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  library_path TEXT NOT NULL,
  current_path TEXT NOT NULL,
  stable_id TEXT NOT NULL DEFAULT '',
  unique_code TEXT NOT NULL DEFAULT '',
  file_name TEXT NOT NULL DEFAULT '',
  file_size INTEGER NOT NULL DEFAULT 0,
  file_created_at TEXT NOT NULL DEFAULT '',
  mod_time TEXT NOT NULL DEFAULT '',
  reason TEXT NOT NULL DEFAULT '',
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  last_seen_at TEXT NOT NULL,
  UNIQUE(library_path, current_path)
))";

// UNIQUE(video_id, slot) allows at most one thumbnail per video and slot, so a second insert for
// the same slot fails instead of adding a row.
constexpr const char* kThumbnailsTable = R"(CREATE TABLE IF NOT EXISTS thumbnails (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  video_id INTEGER NOT NULL,
  slot INTEGER NOT NULL,
  capture_second REAL NOT NULL,
  relative_path TEXT NOT NULL,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  UNIQUE(video_id, slot),
  FOREIGN KEY(video_id) REFERENCES videos(id) ON DELETE CASCADE
))";

// Unlike thumbnails, nothing here keeps captures unique. One capture per video and rounded second
// is restored only at start-up by dedupeVideoCapturesByDisplayedSecond, after
// normalizeVideoCaptureSeconds rounds capture_second to milliseconds.
constexpr const char* kVideoCapturesTable = R"(CREATE TABLE IF NOT EXISTS video_captures (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  video_id INTEGER NOT NULL,
  capture_second REAL NOT NULL,
  relative_path TEXT NOT NULL,
  preview_relative_path TEXT NOT NULL DEFAULT '',
  width INTEGER NOT NULL DEFAULT 0,
  height INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  FOREIGN KEY(video_id) REFERENCES videos(id) ON DELETE CASCADE
))";

// Has the same range columns as video_clips, which lets dedupeRanges group either table by
// video_id, rounded start_second and rounded end_second.
constexpr const char* kVideoGIFsTable = R"(CREATE TABLE IF NOT EXISTS video_gifs (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  video_id INTEGER NOT NULL,
  start_second REAL NOT NULL,
  end_second REAL NOT NULL,
  duration_seconds REAL NOT NULL,
  relative_path TEXT NOT NULL,
  width INTEGER NOT NULL DEFAULT 0,
  height INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  FOREIGN KEY(video_id) REFERENCES videos(id) ON DELETE CASCADE
))";

// Clip ranges carry no uniqueness constraint. Rows sharing a rounded start and end are removed at
// start-up by dedupeVideoClipsByDisplayedRange.
constexpr const char* kVideoClipsTable = R"(CREATE TABLE IF NOT EXISTS video_clips (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  video_id INTEGER NOT NULL,
  start_second REAL NOT NULL,
  end_second REAL NOT NULL,
  duration_seconds REAL NOT NULL,
  relative_path TEXT NOT NULL,
  width INTEGER NOT NULL DEFAULT 0,
  height INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  FOREIGN KEY(video_id) REFERENCES videos(id) ON DELETE CASCADE
))";

// Defaults let a row be inserted with only its library, status, times and message; finished_at,
// current_path and error_text stay NULL until set. Deleting a job cascades to its persons
// checkpoint and persons video cache rows.
constexpr const char* kScanJobsTable = R"(CREATE TABLE IF NOT EXISTS scan_jobs (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  task_kind TEXT NOT NULL DEFAULT 'scan',
  task_mode TEXT NOT NULL DEFAULT '',
  trigger_source TEXT NOT NULL DEFAULT 'manual',
  library_path TEXT NOT NULL,
  status TEXT NOT NULL,
  created_at TEXT NOT NULL,
  started_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  finished_at TEXT,
  current_path TEXT,
  message TEXT NOT NULL,
  error_text TEXT,
  progress_current INTEGER NOT NULL DEFAULT 0,
  progress_total INTEGER NOT NULL DEFAULT 0,
  scanned_videos INTEGER NOT NULL DEFAULT 0,
  updated_videos INTEGER NOT NULL DEFAULT 0,
  thumbnail_images INTEGER NOT NULL DEFAULT 0,
  failed_videos INTEGER NOT NULL DEFAULT 0,
  reset_missing_done INTEGER NOT NULL DEFAULT 0
))";

// key is the primary key, so writing an existing setting needs an update or upsert; a second plain
// insert of the same key fails.
constexpr const char* kAppSettingsTable = R"(CREATE TABLE IF NOT EXISTS app_settings (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
))";

// Groups are scoped by library: a name may repeat across libraries but only once within one.
// Removing the library row cascades to its groups, and from there to their tags and video tags.
constexpr const char* kTagGroupsTable = R"(CREATE TABLE IF NOT EXISTS tag_groups (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  library_path TEXT NOT NULL,
  name TEXT NOT NULL,
  sort_index INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  UNIQUE(library_path, name),
  FOREIGN KEY(library_path) REFERENCES libraries(root_path) ON DELETE CASCADE
))";

// Tag names are unique only within their group; deleting a group removes its tags.
constexpr const char* kTagsTable = R"(CREATE TABLE IF NOT EXISTS tags (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  group_id INTEGER NOT NULL,
  name TEXT NOT NULL,
  sort_index INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  UNIQUE(group_id, name),
  FOREIGN KEY(group_id) REFERENCES tag_groups(id) ON DELETE CASCADE
))";

// UNIQUE(video_unique_code, group_id) lets a video hold at most one tag per group, so adding a
// second tag from the same group to the same video fails the insert. The row is removed when its
// video, group or tag is deleted.
constexpr const char* kVideoTagsTable = R"(CREATE TABLE IF NOT EXISTS video_tags (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  video_unique_code TEXT NOT NULL,
  group_id INTEGER NOT NULL,
  tag_id INTEGER NOT NULL,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  UNIQUE(video_unique_code, group_id),
  FOREIGN KEY(video_unique_code) REFERENCES videos(unique_code) ON DELETE CASCADE,
  FOREIGN KEY(group_id) REFERENCES tag_groups(id) ON DELETE CASCADE,
  FOREIGN KEY(tag_id) REFERENCES tags(id) ON DELETE CASCADE
))";

// person_key has no UNIQUE and defaults to blank. face_count, video_count and avg_quality are
// stored in the row and indexed in kSchema for the two list orders.
constexpr const char* kPersonsTable = R"(CREATE TABLE IF NOT EXISTS persons (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  library_path TEXT NOT NULL,
  person_key TEXT NOT NULL DEFAULT '',
  display_name TEXT NOT NULL DEFAULT '',
  auto_label TEXT NOT NULL DEFAULT '',
  cover_face_path TEXT NOT NULL DEFAULT '',
  manual_cover_face_path TEXT NOT NULL DEFAULT '',
  embedding_center_json TEXT NOT NULL DEFAULT '',
  center_weight REAL NOT NULL DEFAULT 0,
  face_count INTEGER NOT NULL DEFAULT 0,
  video_count INTEGER NOT NULL DEFAULT 0,
  avg_quality REAL NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
))";

// person_id may be NULL, and ON DELETE SET NULL keeps a face when its person is deleted, leaving
// it unassigned. A face is unique per library, video, sample time and face_index, so storing the
// same detection twice fails. facesTableCreateSQL is built from this text.
constexpr const char* kFacesTable = R"(CREATE TABLE IF NOT EXISTS faces (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  person_id INTEGER,
  library_path TEXT NOT NULL,
  video_unique_code TEXT NOT NULL,
  sample_time_seconds REAL NOT NULL DEFAULT 0,
  face_index INTEGER NOT NULL,
  crop_path TEXT NOT NULL,
  detection_score REAL NOT NULL DEFAULT 0,
  quality_score REAL NOT NULL DEFAULT 0,
  embedding_json TEXT NOT NULL DEFAULT '',
  bbox_x INTEGER NOT NULL DEFAULT 0,
  bbox_y INTEGER NOT NULL DEFAULT 0,
  bbox_size INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  UNIQUE(library_path, video_unique_code, sample_time_seconds, face_index),
  FOREIGN KEY(person_id) REFERENCES persons(id) ON DELETE SET NULL,
  FOREIGN KEY(video_unique_code) REFERENCES videos(unique_code) ON DELETE CASCADE
))";

// job_id is both the primary key and the scan job reference, so a scan job has at most one
// checkpoint and loses it when deleted. The JSON columns default to '[]' and '{}', so a new row
// holds an empty list and an empty object rather than blank text.
constexpr const char* kPersonsJobCheckpointsTable = R"(CREATE TABLE IF NOT EXISTS persons_job_checkpoints (
  job_id INTEGER PRIMARY KEY,
  library_path TEXT NOT NULL,
  task_mode TEXT NOT NULL DEFAULT 'video',
  work_relative_dir TEXT NOT NULL DEFAULT '',
  processed_video_count INTEGER NOT NULL DEFAULT 0,
  processed_videos_json TEXT NOT NULL DEFAULT '[]',
  persons_state_json TEXT NOT NULL DEFAULT '{}',
  updated_at TEXT NOT NULL,
  FOREIGN KEY(job_id) REFERENCES scan_jobs(id) ON DELETE CASCADE
))";

// The running persons of a checkpoint one row each, so a job saves only the
// persons a video changed instead of the whole state text; they go with
// their checkpoint row.
constexpr const char* kPersonsCheckpointPersonsTable = R"(CREATE TABLE IF NOT EXISTS persons_job_checkpoint_persons (
  job_id INTEGER NOT NULL,
  person_key TEXT NOT NULL,
  person_json TEXT NOT NULL,
  PRIMARY KEY(job_id, person_key),
  FOREIGN KEY(job_id) REFERENCES persons_job_checkpoints(job_id) ON DELETE CASCADE
))";

// The target and processed video lists of a checkpoint one row per video
// (role 'target' in the list's order, role 'processed'), so a job's save
// after a video adds one row instead of rewriting both lists; they go with
// their checkpoint row.
constexpr const char* kPersonsCheckpointVideosTable = R"(CREATE TABLE IF NOT EXISTS persons_job_checkpoint_videos (
  job_id INTEGER NOT NULL,
  role TEXT NOT NULL,
  video_code TEXT NOT NULL,
  position INTEGER NOT NULL DEFAULT 0,
  video_name TEXT NOT NULL DEFAULT '',
  current_path TEXT NOT NULL DEFAULT '',
  duration_seconds REAL NOT NULL DEFAULT 0,
  PRIMARY KEY(job_id, role, video_code),
  FOREIGN KEY(job_id) REFERENCES persons_job_checkpoints(job_id) ON DELETE CASCADE
))";

// One cached result per job and video; a row goes when either its job or its video is deleted.
constexpr const char* kPersonsVideoCacheTable = R"(CREATE TABLE IF NOT EXISTS persons_video_cache (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  job_id INTEGER NOT NULL,
  library_path TEXT NOT NULL,
  task_mode TEXT NOT NULL DEFAULT 'video',
  video_unique_code TEXT NOT NULL,
  face_count INTEGER NOT NULL DEFAULT 0,
  faces_json TEXT NOT NULL DEFAULT '[]',
  updated_at TEXT NOT NULL,
  UNIQUE(job_id, video_unique_code),
  FOREIGN KEY(job_id) REFERENCES scan_jobs(id) ON DELETE CASCADE,
  FOREIGN KEY(video_unique_code) REFERENCES videos(unique_code) ON DELETE CASCADE
))";

// The UNIQUE on video_unique_code keeps one running row per video, while
// video_playback_daily_stats splits the same counters by day.
constexpr const char* kVideoPlaybackHistoryTable = R"(CREATE TABLE IF NOT EXISTS video_playback_history (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  video_unique_code TEXT NOT NULL UNIQUE,
  total_play_seconds REAL NOT NULL DEFAULT 0,
  last_position_seconds REAL NOT NULL DEFAULT 0,
  heartbeat_count INTEGER NOT NULL DEFAULT 0,
  play_session_count INTEGER NOT NULL DEFAULT 0,
  first_played_at TEXT NOT NULL,
  last_played_at TEXT NOT NULL,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  FOREIGN KEY(video_unique_code) REFERENCES videos(unique_code) ON DELETE CASCADE
))";

// One row per video, library and played_on day. played_on is text, so its DESC indexes order days
// correctly only if every value uses one fixed-width format.
constexpr const char* kVideoPlaybackDailyStatsTable = R"(CREATE TABLE IF NOT EXISTS video_playback_daily_stats (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  video_unique_code TEXT NOT NULL,
  library_path TEXT NOT NULL,
  played_on TEXT NOT NULL,
  total_play_seconds REAL NOT NULL DEFAULT 0,
  heartbeat_count INTEGER NOT NULL DEFAULT 0,
  play_session_count INTEGER NOT NULL DEFAULT 0,
  first_played_at TEXT NOT NULL,
  last_played_at TEXT NOT NULL,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  UNIQUE(video_unique_code, library_path, played_on),
  FOREIGN KEY(video_unique_code) REFERENCES videos(unique_code) ON DELETE CASCADE
))";

// Keyed by the video code itself, so a video has at most one like counter row, removed with the
// video.
constexpr const char* kVideoLikesTable = R"(CREATE TABLE IF NOT EXISTS video_likes (
  video_unique_code TEXT PRIMARY KEY,
  like_count INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  FOREIGN KEY(video_unique_code) REFERENCES videos(unique_code) ON DELETE CASCADE
))";

// One join counter row per video, keyed and removed the same way as video_likes.
constexpr const char* kVideoMultiPlayerStatsTable = R"(CREATE TABLE IF NOT EXISTS video_multi_player_stats (
  video_unique_code TEXT PRIMARY KEY,
  join_count INTEGER NOT NULL DEFAULT 0,
  first_joined_at TEXT NOT NULL,
  last_joined_at TEXT NOT NULL,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  FOREIGN KEY(video_unique_code) REFERENCES videos(unique_code) ON DELETE CASCADE
))";

// One job per video and quality; a repeated request for the same pair must reuse the row, because
// inserting it again fails the UNIQUE.
constexpr const char* kPlaybackJobsTable = R"(CREATE TABLE IF NOT EXISTS playback_jobs (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  video_unique_code TEXT NOT NULL,
  quality TEXT NOT NULL,
  status TEXT NOT NULL,
  relative_path TEXT NOT NULL DEFAULT '',
  progress_current INTEGER NOT NULL DEFAULT 0,
  progress_total INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL,
  started_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  finished_at TEXT,
  error_text TEXT NOT NULL DEFAULT '',
  UNIQUE(video_unique_code, quality),
  FOREIGN KEY(video_unique_code) REFERENCES videos(unique_code) ON DELETE CASCADE
))";

// The video code is the primary key, so a video has at most one clip job row, and a new job for it
// must reuse that row.
constexpr const char* kVideoClipJobsTable = R"(CREATE TABLE IF NOT EXISTS video_clip_jobs (
  video_unique_code TEXT PRIMARY KEY,
  library_path TEXT NOT NULL,
  status TEXT NOT NULL,
  message TEXT NOT NULL DEFAULT '',
  error_text TEXT NOT NULL DEFAULT '',
  output_relative_path TEXT NOT NULL DEFAULT '',
  start_second REAL NOT NULL DEFAULT 0,
  end_second REAL NOT NULL DEFAULT 0,
  duration_seconds REAL NOT NULL DEFAULT 0,
  width INTEGER NOT NULL DEFAULT 0,
  height INTEGER NOT NULL DEFAULT 0,
  progress_current INTEGER NOT NULL DEFAULT 0,
  progress_total INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL,
  started_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  finished_at TEXT,
  FOREIGN KEY(video_unique_code) REFERENCES videos(unique_code) ON DELETE CASCADE
))";

// Keyed by library_path with no foreign key, so there is one merge job per library, and the row is
// not removed with the library. job_id is text here, unlike the integer job ids elsewhere.
constexpr const char* kMergeVideoJobsTable = R"(CREATE TABLE IF NOT EXISTS merge_video_jobs (
  library_path TEXT PRIMARY KEY,
  job_id TEXT NOT NULL,
  status TEXT NOT NULL,
  message TEXT NOT NULL DEFAULT '',
  error_text TEXT NOT NULL DEFAULT '',
  output_relative_path TEXT NOT NULL DEFAULT '',
  work_relative_dir TEXT NOT NULL DEFAULT '',
  clips_json TEXT NOT NULL DEFAULT '[]',
  progress_current INTEGER NOT NULL DEFAULT 0,
  progress_total INTEGER NOT NULL DEFAULT 0,
  selected_count INTEGER NOT NULL DEFAULT 0,
  started_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  finished_at TEXT
))";

// A category_key is unique per library. video_count is stored in the row next to the member rows,
// so it changes only when something writes it.
constexpr const char* kVideoNameCategoriesTable = R"(CREATE TABLE IF NOT EXISTS video_name_categories (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  library_path TEXT NOT NULL,
  category_key TEXT NOT NULL,
  label TEXT NOT NULL,
  video_count INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  UNIQUE(library_path, category_key)
))";

// A video joins a category once; the member row is deleted with either the category or the video.
constexpr const char* kVideoNameCategoryMembersTable = R"(CREATE TABLE IF NOT EXISTS video_name_category_members (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  category_id INTEGER NOT NULL,
  video_unique_code TEXT NOT NULL,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  UNIQUE(category_id, video_unique_code),
  FOREIGN KEY(category_id) REFERENCES video_name_categories(id) ON DELETE CASCADE,
  FOREIGN KEY(video_unique_code) REFERENCES videos(unique_code) ON DELETE CASCADE
))";

// One row per file_path, with no foreign key to videos, so it can index files that no videos row
// describes. fingerprint and file_size are indexed together per library in kSchema.
constexpr const char* kDuplicateVideoIndexTable = R"(CREATE TABLE IF NOT EXISTS duplicate_video_index (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  library_path TEXT NOT NULL,
  file_path TEXT NOT NULL UNIQUE,
  file_name TEXT NOT NULL,
  file_size INTEGER NOT NULL,
  file_created_at TEXT NOT NULL DEFAULT '',
  mod_time TEXT NOT NULL,
  fingerprint TEXT NOT NULL,
  sample_mode TEXT NOT NULL DEFAULT 'sampled',
  scan_token TEXT NOT NULL DEFAULT '',
  last_scanned_at TEXT NOT NULL,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
))";

// Not listed in kSchema: subtitleJobsTableSQL returns it for a caller to run on its own, as with
// the two checkpoint child tables. One job per video, removed with the video.
constexpr const char* kSubtitleJobsTable = R"(CREATE TABLE IF NOT EXISTS subtitle_jobs (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  video_unique_code TEXT NOT NULL UNIQUE,
  library_path TEXT NOT NULL,
  status TEXT NOT NULL,
  model_name TEXT NOT NULL DEFAULT '',
  detected_language TEXT NOT NULL DEFAULT '',
  audio_relative_path TEXT NOT NULL DEFAULT '',
  manifest_relative_path TEXT NOT NULL DEFAULT '',
  progress_relative_path TEXT NOT NULL DEFAULT '',
  source_vtt_relative_path TEXT NOT NULL DEFAULT '',
  source_srt_relative_path TEXT NOT NULL DEFAULT '',
  english_vtt_relative_path TEXT NOT NULL DEFAULT '',
  english_srt_relative_path TEXT NOT NULL DEFAULT '',
  chinese_vtt_relative_path TEXT NOT NULL DEFAULT '',
  chinese_srt_relative_path TEXT NOT NULL DEFAULT '',
  progress_current INTEGER NOT NULL DEFAULT 0,
  progress_total INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL,
  started_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  finished_at TEXT,
  message TEXT NOT NULL DEFAULT '',
  error_text TEXT NOT NULL DEFAULT '',
  FOREIGN KEY(video_unique_code) REFERENCES videos(unique_code) ON DELETE CASCADE
))";

// Runs in order. Each table comes after the tables its foreign keys reference, and every index
// follows all the tables. The DESC index columns fit newest-first orders with the same columns and
// directions. COLLATE NOCASE on video_files.current_path lets a case-insensitive path order use
// those indexes.
const std::vector<std::string> kSchema = {
    kLibrariesTable,
    kVideosTable,
    kVideoFilesTable,
    kVideoQuarantinesTable,
    kThumbnailsTable,
    kVideoCapturesTable,
    kVideoGIFsTable,
    kVideoClipsTable,
    kScanJobsTable,
    kAppSettingsTable,
    kTagGroupsTable,
    kTagsTable,
    kVideoTagsTable,
    kPersonsTable,
    kFacesTable,
    kPersonsJobCheckpointsTable,
    kPersonsVideoCacheTable,
    kVideoPlaybackHistoryTable,
    kVideoPlaybackDailyStatsTable,
    kVideoLikesTable,
    kVideoMultiPlayerStatsTable,
    kPlaybackJobsTable,
    kVideoClipJobsTable,
    kMergeVideoJobsTable,
    kVideoNameCategoriesTable,
    kVideoNameCategoryMembersTable,
    kDuplicateVideoIndexTable,
    "CREATE INDEX IF NOT EXISTS idx_videos_library_path ON videos(library_path)",
    "CREATE INDEX IF NOT EXISTS idx_videos_library_missing_updated ON videos(library_path, missing, updated_at DESC, id DESC)",
    "CREATE INDEX IF NOT EXISTS idx_videos_updated_at ON videos(updated_at DESC)",
    "CREATE INDEX IF NOT EXISTS idx_video_quarantines_library_path ON video_quarantines(library_path, current_path)",
    "CREATE INDEX IF NOT EXISTS idx_video_files_library_path ON video_files(library_path, missing, current_path COLLATE NOCASE, id)",
    "CREATE INDEX IF NOT EXISTS idx_video_files_unique_code ON video_files(video_unique_code, missing, current_path COLLATE NOCASE, id)",
    "CREATE INDEX IF NOT EXISTS idx_video_files_stable_id ON video_files(stable_id, missing, current_path COLLATE NOCASE, id)",
    "CREATE INDEX IF NOT EXISTS idx_duplicate_video_index_library_path ON duplicate_video_index(library_path, updated_at DESC, id DESC)",
    "CREATE INDEX IF NOT EXISTS idx_duplicate_video_index_fingerprint ON duplicate_video_index(library_path, fingerprint, file_size, id)",
    "CREATE INDEX IF NOT EXISTS idx_thumbnails_video_id ON thumbnails(video_id, slot)",
    "CREATE INDEX IF NOT EXISTS idx_video_captures_video_id ON video_captures(video_id, capture_second, created_at)",
    "CREATE INDEX IF NOT EXISTS idx_video_gifs_video_id ON video_gifs(video_id, start_second, created_at)",
    "CREATE INDEX IF NOT EXISTS idx_video_clips_video_id ON video_clips(video_id, start_second, created_at)",
    "CREATE INDEX IF NOT EXISTS idx_scan_jobs_updated_at ON scan_jobs(updated_at DESC, id DESC)",
    "CREATE INDEX IF NOT EXISTS idx_tags_group_id ON tags(group_id, name)",
    "CREATE INDEX IF NOT EXISTS idx_video_tags_video_code ON video_tags(video_unique_code, group_id)",
    "CREATE INDEX IF NOT EXISTS idx_persons_library_path ON persons(library_path, id)",
    "CREATE INDEX IF NOT EXISTS idx_persons_library_faces_sort ON persons(library_path, face_count DESC, video_count DESC, avg_quality DESC, id DESC)",
    "CREATE INDEX IF NOT EXISTS idx_persons_library_videos_sort ON persons(library_path, video_count DESC, face_count DESC, avg_quality DESC, id DESC)",
    "CREATE INDEX IF NOT EXISTS idx_faces_person_id ON faces(person_id, id)",
    "CREATE INDEX IF NOT EXISTS idx_faces_person_sort ON faces(person_id, quality_score DESC, detection_score DESC, id ASC)",
    "CREATE INDEX IF NOT EXISTS idx_faces_person_video_code ON faces(person_id, video_unique_code)",
    "CREATE INDEX IF NOT EXISTS idx_persons_job_checkpoints_library_path ON persons_job_checkpoints(library_path, updated_at DESC, job_id DESC)",
    "CREATE INDEX IF NOT EXISTS idx_persons_video_cache_job_id ON persons_video_cache(job_id, updated_at DESC, id DESC)",
    "CREATE INDEX IF NOT EXISTS idx_persons_video_cache_library_path ON persons_video_cache(library_path, updated_at DESC, id DESC)",
    "CREATE INDEX IF NOT EXISTS idx_video_playback_history_last_played_at ON video_playback_history(last_played_at DESC, id DESC)",
    "CREATE INDEX IF NOT EXISTS idx_video_playback_daily_stats_library_day ON video_playback_daily_stats(library_path, played_on DESC, updated_at DESC, id DESC)",
    "CREATE INDEX IF NOT EXISTS idx_video_playback_daily_stats_day ON video_playback_daily_stats(played_on DESC, updated_at DESC, id DESC)",
    "CREATE INDEX IF NOT EXISTS idx_video_likes_like_count ON video_likes(like_count DESC, updated_at DESC)",
    "CREATE INDEX IF NOT EXISTS idx_video_multi_player_stats_join_count ON video_multi_player_stats(join_count DESC, updated_at DESC)",
    "CREATE INDEX IF NOT EXISTS idx_playback_jobs_status ON playback_jobs(quality, status, updated_at DESC, id DESC)",
    "CREATE INDEX IF NOT EXISTS idx_video_clip_jobs_status ON video_clip_jobs(status, updated_at DESC, video_unique_code DESC)",
    "CREATE INDEX IF NOT EXISTS idx_merge_video_jobs_status ON merge_video_jobs(status, updated_at DESC, library_path DESC)",
    "CREATE INDEX IF NOT EXISTS idx_video_name_categories_library ON video_name_categories(library_path, label)",
    "CREATE INDEX IF NOT EXISTS idx_video_name_category_members_video_code ON video_name_category_members(video_unique_code, category_id)",
};

// The schema statement of `table` turned into a plain CREATE TABLE of `name`.
std::string plainCreate(const char* stmt, std::string_view table, std::string_view name) {
    // Swaps the exact "CREATE TABLE IF NOT EXISTS <table> (" opening for a plain CREATE TABLE of
    // name. For example, tags becomes "CREATE TABLE tags_v2 (" with columns and constraints as
    // written. This only works while the statement starts exactly that way.
    return replaceAll(stmt, fmt::format("CREATE TABLE IF NOT EXISTS {} (", table),
                      fmt::format("CREATE TABLE {} (", name));
}

}  // namespace

// Returns the static list itself, so every caller sees the same statements in the same order.
const std::vector<std::string>& schemaStatements() { return kSchema; }

// The faces statement with IF NOT EXISTS removed and its name kept. Running it on a database that
// already has faces fails instead of doing nothing.
std::string facesTableCreateSQL() { return plainCreate(kFacesTable, "faces", "faces"); }

// which picks the table: 0 gives tag_groups_v2, 1 gives tags_v2, and any other value gives
// video_tags_v2. References among the tag tables are renamed to the v2 names, while references to
// libraries and videos keep their targets.
std::string scopedTagTablesV2SQL(int which) {
    switch (which) {
        case 0:
            return plainCreate(kTagGroupsTable, "tag_groups", "tag_groups_v2");
        // After the rename, the group reference is rewritten too, so tags_v2 points at
        // tag_groups_v2 and not the old groups table.
        case 1:
            return replaceAll(plainCreate(kTagsTable, "tags", "tags_v2"), "REFERENCES tag_groups(id)",
                              "REFERENCES tag_groups_v2(id)");
        // Both the group and tag references are rewritten; the videos(unique_code) reference is
        // left as it is.
        default:
            return replaceAll(replaceAll(plainCreate(kVideoTagsTable, "video_tags", "video_tags_v2"),
                                         "REFERENCES tag_groups(id)", "REFERENCES tag_groups_v2(id)"),
                              "REFERENCES tags(id)", "REFERENCES tags_v2(id)");
    }
}

// Returned as stored, still with IF NOT EXISTS, unlike the plain forms built above.
const char* subtitleJobsTableSQL() { return kSubtitleJobsTable; }

// Returned as stored, still with IF NOT EXISTS; it needs persons_job_checkpoints for its foreign
// key target.
const char* personsCheckpointPersonsTableSQL() { return kPersonsCheckpointPersonsTable; }

// Returned as stored, still with IF NOT EXISTS; like the persons child table, its rows go with
// their checkpoint.
const char* personsCheckpointVideosTableSQL() { return kPersonsCheckpointVideosTable; }

}  // namespace selvane::store
