// Start-up data fixes. Each detects from the data alone what to change, so a
// run on fixed data changes nothing; each statement is atomic by itself.
#include <fmt/format.h>

#include "store/schema_bootstrap.hpp"

namespace selvane::store {

// Makes pinned_at agree with is_pinned in two steps. First, a pinned row with a NULL or blank
// pinned_at takes its updated_at. Then an unpinned row loses its pinned_at. Rows whose is_pinned
// is neither 0 nor 1 are left alone by both steps.
Status normalizePinnedLibraryTimestamps(Db& db) {
    // The clearing UPDATE runs only after this one succeeds; a failure here is returned at once.
    if (auto r = execWrapped(db,
                             "UPDATE libraries SET pinned_at = updated_at WHERE is_pinned = 1 AND (pinned_at IS NULL "
                             "OR TRIM(pinned_at) = '')",
                             "normalize pinned library timestamps");
        !r)
        return r;
    return execWrapped(db, "UPDATE libraries SET pinned_at = NULL WHERE is_pinned = 0",
                       "clear stale pinned library timestamps");
}

// Any thumbnail_mode outside 0 to 3 is set to 1. For example, a row holding 7 or -1 becomes 1,
// while rows already holding 0, 1, 2 or 3 are not matched and stay as they are.
Status normalizeLibraryThumbnailModes(Db& db) {
    constexpr const char* context = "normalize library thumbnail modes";
    auto c = db.conn();
    // A failure to get a connection is wrapped with the same context text as a failing statement.
    if (!c) return fail(wrap(context, c.error()));
    return sqlGuard(context, [&] {
        SQLite::Statement q(c->sql(), "UPDATE libraries SET thumbnail_mode = ? WHERE thumbnail_mode NOT IN (?, ?, ?, ?)");
        // The first value binds the SET placeholder and the next four bind the NOT IN list, in
        // placeholder order, so the array, the loop count and the SQL must change together.
        int values[] = {1, 0, 1, 2, 3};
        for (int i = 0; i < 5; ++i) q.bind(i + 1, values[i]);
        q.exec();
    });
}

// A NULL or whitespace-only file_created_at counts as missing and is filled from mod_time, first
// in videos and then in video_files. If the first UPDATE fails, video_files is left untouched.
Status normalizeVideoFileCreatedAt(Db& db) {
    if (auto r = execWrapped(db,
                             "UPDATE videos SET file_created_at = mod_time WHERE TRIM(COALESCE(file_created_at, '')) = ''",
                             "normalize videos.file_created_at");
        !r)
        return r;
    return execWrapped(db,
                       "UPDATE video_files SET file_created_at = mod_time WHERE TRIM(COALESCE(file_created_at, '')) = ''",
                       "normalize video_files.file_created_at");
}

// The same NULL-or-blank fill from mod_time, applied to duplicate_video_index.
Status normalizeDuplicateVideoFileCreatedAt(Db& db) {
    return execWrapped(
        db, "UPDATE duplicate_video_index SET file_created_at = mod_time WHERE TRIM(COALESCE(file_created_at, '')) = ''",
        "normalize duplicate_video_index.file_created_at");
}

// Copies each videos row with a non-blank current_path into video_files, keyed by path. A new path
// gets a new row. An existing path has every copied column except created_at overwritten, so that
// file row keeps its first creation time. A blank file_created_at falls back to mod_time on the
// way in. The ON CONFLICT target needs the UNIQUE on video_files.current_path.
Status backfillVideoFilesFromVideos(Db& db) {
    // The WHERE clause also keeps SQLite from reading ON CONFLICT as a join constraint.
    return execWrapped(db, R"(INSERT INTO video_files (
  stable_id, video_unique_code, file_name, current_path, library_path, file_size, file_created_at,
  mod_time, missing, missing_marked_at, created_at, updated_at, last_seen_at, last_scan_job_id
)
SELECT stable_id, unique_code, file_name, current_path, library_path, file_size,
  COALESCE(NULLIF(TRIM(file_created_at), ''), mod_time),
  mod_time, missing, missing_marked_at, created_at, updated_at, last_seen_at, last_scan_job_id
FROM videos
WHERE TRIM(current_path) <> ''
ON CONFLICT(current_path) DO UPDATE SET
  stable_id = excluded.stable_id,
  video_unique_code = excluded.video_unique_code,
  file_name = excluded.file_name,
  library_path = excluded.library_path,
  file_size = excluded.file_size,
  file_created_at = excluded.file_created_at,
  mod_time = excluded.mod_time,
  missing = excluded.missing,
  missing_marked_at = excluded.missing_marked_at,
  updated_at = excluded.updated_at,
  last_seen_at = excluded.last_seen_at,
  last_scan_job_id = excluded.last_scan_job_id)",
                       "backfill video files from videos");
}

// Rounds capture_second to the millisecond; for example, 12.34567 becomes 12.346. The WHERE
// tolerance skips rows already on a millisecond, so those rows are not rewritten.
Status normalizeVideoCaptureSeconds(Db& db) {
    return execWrapped(db,
                       "UPDATE video_captures SET capture_second = ROUND(capture_second * 1000) / 1000.0 "
                       "WHERE ABS(capture_second - (ROUND(capture_second * 1000) / 1000.0)) > 0.0000001",
                       "normalize video_captures.capture_second");
}

// Keeps one capture per video and rounded second, the one with the lowest id, and deletes the
// rest. For example, id 4 at 11.6 and id 9 at 12.4 both round to 12, so id 9 is deleted. Only
// buckets with more than one row join, so a lone capture is never touched.
Status dedupeVideoCapturesByDisplayedSecond(Db& db) {
    return execWrapped(db, R"(DELETE FROM video_captures
WHERE id IN (
  SELECT c.id FROM video_captures c
  JOIN (
    SELECT video_id, CAST(ROUND(capture_second) AS INTEGER) AS bucket, MIN(id) AS keep_id
    FROM video_captures
    GROUP BY video_id, CAST(ROUND(capture_second) AS INTEGER)
    HAVING COUNT(*) > 1
  ) d ON d.video_id = c.video_id AND d.bucket = CAST(ROUND(c.capture_second) AS INTEGER)
  WHERE c.id <> d.keep_id
))",
                       "dedupe video_captures by displayed second");
}

namespace {

// Deletes all but the lowest-id row of each group that shares video_id, rounded start and rounded
// end. For example, 2.6–9.4 and 3.4–8.6 both land in 3–9. The table name is formatted into the SQL
// text, so it only takes the fixed names passed by the two callers below.
Status dedupeRanges(Db& db, std::string_view table, std::string_view context) {
    return execWrapped(db, fmt::format(R"(DELETE FROM {0}
WHERE id IN (
  SELECT r.id FROM {0} r
  JOIN (
    SELECT video_id, CAST(ROUND(start_second) AS INTEGER) AS start_bucket,
      CAST(ROUND(end_second) AS INTEGER) AS end_bucket, MIN(id) AS keep_id
    FROM {0}
    GROUP BY video_id, CAST(ROUND(start_second) AS INTEGER), CAST(ROUND(end_second) AS INTEGER)
    HAVING COUNT(*) > 1
  ) d ON d.video_id = r.video_id
    AND d.start_bucket = CAST(ROUND(r.start_second) AS INTEGER)
    AND d.end_bucket = CAST(ROUND(r.end_second) AS INTEGER)
  WHERE r.id <> d.keep_id
))",
                                       table),
                       context);
}

}  // namespace

// Works on both tables because video_gifs and video_clips carry the same video_id, start_second
// and end_second columns.
Status dedupeVideoGIFsByDisplayedRange(Db& db) {
    return dedupeRanges(db, "video_gifs", "dedupe video_gifs by displayed range");
}

Status dedupeVideoClipsByDisplayedRange(Db& db) {
    return dedupeRanges(db, "video_clips", "dedupe video_clips by displayed range");
}

}  // namespace selvane::store
