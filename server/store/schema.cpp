/*
 * Brings an opened library.db to the current schema in one fixed sequence: legacy migrations, the
 * base statements, batches of added columns interleaved with the indexes and normalisations that
 * need them, deduplications ahead of the unique indexes they make possible, and the list indexes
 * and wall change log last. Each column batch is a constant array walked in order by
 * ensureColumns, which stops at the first failing column. openDatabase wraps the sequence around
 * opening the pool; ensureSubtitleSchema is a separate step that bootstrapSchema does not call.
 */
#include "store/schema.hpp"

#include <fmt/format.h>

#include "store/schema_bootstrap.hpp"
#include "store/tag_order.hpp"
#include "store/wall_changes.hpp"

namespace selvane::store {
namespace {

// One column to add if absent; the declaration is pasted verbatim after the name in ALTER TABLE
// ... ADD COLUMN, so a NOT NULL declaration must also carry a default, as SQLite requires when
// adding a column.
struct ColumnCheck {
    const char* table;
    const char* column;
    const char* declaration;
};

// Column checks that run before the person key index is created, in order;
// the two callbacks run right after the column they depend on.
constexpr ColumnCheck kColumnsBeforePersonKeyIndex[] = {
    {"videos", "last_scan_job_id", "INTEGER NOT NULL DEFAULT 0"},
    {"video_files", "missing_marked_at", "TEXT"},
    {"video_files", "last_scan_job_id", "INTEGER NOT NULL DEFAULT 0"},
    {"videos", "missing_marked_at", "TEXT"},
    {"persons", "person_key", "TEXT NOT NULL DEFAULT ''"},
};

// Added just before normalizePinnedLibraryTimestamps runs; the batch ends with the libraries pin
// and hidden columns.
constexpr ColumnCheck kColumnsBeforePinFix[] = {
    {"scan_jobs", "task_kind", "TEXT NOT NULL DEFAULT 'scan'"},
    {"scan_jobs", "task_mode", "TEXT NOT NULL DEFAULT ''"},
    {"scan_jobs", "progress_current", "INTEGER NOT NULL DEFAULT 0"},
    {"scan_jobs", "progress_total", "INTEGER NOT NULL DEFAULT 0"},
    {"scan_jobs", "trigger_source", "TEXT NOT NULL DEFAULT 'manual'"},
    {"playback_jobs", "progress_current", "INTEGER NOT NULL DEFAULT 0"},
    {"playback_jobs", "progress_total", "INTEGER NOT NULL DEFAULT 0"},
    {"video_playback_history", "play_session_count", "INTEGER NOT NULL DEFAULT 0"},
    {"video_playback_daily_stats", "play_session_count", "INTEGER NOT NULL DEFAULT 0"},
    {"video_captures", "preview_relative_path", "TEXT NOT NULL DEFAULT ''"},
    {"videos", "bit_rate", "INTEGER NOT NULL DEFAULT 0"},
    {"videos", "width", "INTEGER NOT NULL DEFAULT 0"},
    {"videos", "height", "INTEGER NOT NULL DEFAULT 0"},
    {"videos", "cover_thumbnail_slot", "INTEGER NOT NULL DEFAULT 1"},
    {"videos", "manual_cover_thumbnail_slot", "INTEGER NOT NULL DEFAULT 0"},
    {"persons", "manual_cover_face_path", "TEXT NOT NULL DEFAULT ''"},
    {"faces", "embedding_json", "TEXT NOT NULL DEFAULT ''"},
    {"libraries", "is_pinned", "INTEGER NOT NULL DEFAULT 0"},
    {"libraries", "is_hidden", "INTEGER NOT NULL DEFAULT 0"},
    {"libraries", "pinned_at", "TEXT"},
};

// Added just before normalizeLibraryThumbnailModes runs.
constexpr ColumnCheck kColumnsBeforeModeFix[] = {
    {"libraries", "is_default", "INTEGER NOT NULL DEFAULT 0"},
    {"libraries", "thumbnail_mode", "INTEGER NOT NULL DEFAULT 1"},
};

// The last batch: it runs after both normalisations and before the persons checkpoint tables and
// the tag steps.
constexpr ColumnCheck kColumnsLast[] = {
    {"libraries", "thumbnail_path", "TEXT NOT NULL DEFAULT ''"},
    {"libraries", "display_name", "TEXT NOT NULL DEFAULT ''"},
    {"libraries", "detail_action_order", "TEXT NOT NULL DEFAULT ''"},
    {"libraries", "video_sort", "TEXT NOT NULL DEFAULT ''"},
    {"libraries", "user_id", "INTEGER NOT NULL DEFAULT 0"},
    {"libraries", "owner_username", "TEXT NOT NULL DEFAULT ''"},
    {"libraries", "video_sort_direction", "TEXT NOT NULL DEFAULT ''"},
    {"libraries", "video_tag_filter_ids", "TEXT NOT NULL DEFAULT ''"},
    {"libraries", "video_tagged_group_filter_ids", "TEXT NOT NULL DEFAULT ''"},
    {"libraries", "video_untagged_group_filter_ids", "TEXT NOT NULL DEFAULT ''"},
    {"libraries", "video_file_size_filter", "INTEGER NOT NULL DEFAULT 0"},
    {"libraries", "video_file_size_filter_compare", "TEXT NOT NULL DEFAULT 'lt'"},
    {"libraries", "video_duration_filter", "INTEGER NOT NULL DEFAULT 0"},
    {"libraries", "video_duration_filter_compare", "TEXT NOT NULL DEFAULT 'lt'"},
    {"libraries", "video_resolution_filter", "INTEGER NOT NULL DEFAULT 0"},
    {"libraries", "video_resolution_filter_compare", "TEXT NOT NULL DEFAULT 'lt'"},
    {"libraries", "auto_scan_minutes", "INTEGER NOT NULL DEFAULT 0"},
    {"videos", "file_created_at", "TEXT NOT NULL DEFAULT ''"},
    {"video_files", "file_created_at", "TEXT NOT NULL DEFAULT ''"},
    {"duplicate_video_index", "file_created_at", "TEXT NOT NULL DEFAULT ''"},
    {"tag_groups", "sort_index", "INTEGER NOT NULL DEFAULT 0"},
    {"tags", "sort_index", "INTEGER NOT NULL DEFAULT 0"},
    // Raised by every save of a persons checkpoint, so a running job sees at
    // a glance whether anyone else wrote it.
    {"persons_job_checkpoints", "revision", "INTEGER NOT NULL DEFAULT 0"},
};

// Taking the array by reference keeps N, so a batch is passed by name. Columns added before a
// failure stay added, because each ALTER runs on its own; at the next start ensureColumn finds
// them present and skips them.
template <size_t N>
Status ensureColumns(Db& db, const ColumnCheck (&checks)[N]) {
    for (const auto& c : checks) {
        if (auto r = ensureColumn(db, c.table, c.column, c.declaration); !r) return r;
    }
    return ok();
}

// All base statements run on the one connection taken here, in the order schemaStatements lists
// them. The first failure stops the rest, and the statements already run stay applied.
Status applySchemaStatements(Db& db) {
    auto c = db.conn();
    if (!c) return fail(wrap("apply sqlite schema", c.error()));
    for (const auto& stmt : schemaStatements()) {
        if (auto r = execWrapped(*c, stmt, "apply sqlite schema"); !r) return r;
    }
    return ok();
}

}  // namespace

// The migrations run before the base statements, so they see the tables as an earlier version left
// them, not as the statements would create them.
Status bootstrapSchema(Db& db) {
// STEP returns the first failing Status unchanged, so the error keeps the failing step's own
// context and no later step runs.
#define STEP(expr)                     \
    do {                               \
        if (auto r_ = (expr); !r_) return r_; \
    } while (0)
    STEP(upgradeLegacyThumbnailFacesTable(db));
    STEP(cleanupLegacyFaceClassification1Tables(db));
    STEP(upgradeFacesUniqueConstraintForLibraryScope(db));
    STEP(migrateLegacyPersonsArtifacts(db));
    STEP(applySchemaStatements(db));
    // Runs at every start; when there is no such table it does nothing.
    STEP(execWrapped(db, "DROP TABLE IF EXISTS auth_sessions", "drop auth_sessions table"));

    // persons.person_key must exist before the index below names it; otherwise creating the index
    // fails on a database that predates the column.
    STEP(ensureColumns(db, kColumnsBeforePersonKeyIndex));
    // Partial index: rows with a blank key are left out, so any number of a library's persons may
    // have no key while each non-blank key occurs at most once per library.
    STEP(execWrapped(db,
                     "CREATE UNIQUE INDEX IF NOT EXISTS idx_persons_library_person_key ON persons(library_path, "
                     "person_key) WHERE person_key <> ''",
                     "create persons person_key index"));
    STEP(ensureColumns(db, kColumnsBeforePinFix));
    STEP(normalizePinnedLibraryTimestamps(db));
    STEP(ensureColumns(db, kColumnsBeforeModeFix));
    STEP(normalizeLibraryThumbnailModes(db));
    STEP(ensureColumns(db, kColumnsLast));
    // Both checkpoint tables are created after the last batch has ensured the revision column of
    // persons_job_checkpoints.
    STEP(execWrapped(db, personsCheckpointPersonsTableSQL(), "create persons_job_checkpoint_persons"));
    STEP(execWrapped(db, personsCheckpointVideosTableSQL(), "create persons_job_checkpoint_videos"));

    // tags.sort_index exists by now through the last batch; the index is created ahead of
    // normalizeTagSortOrder.
    STEP(execWrapped(db, "CREATE INDEX IF NOT EXISTS idx_tags_group_sort ON tags(group_id, sort_index, id)",
                     "create idx_tags_group_sort"));
    STEP(normalizeTagSortOrder(db));
    STEP(normalizeVideoFileCreatedAt(db));
    STEP(normalizeDuplicateVideoFileCreatedAt(db));
    // When this migration rebuilds the tag tables it creates idx_tag_groups_library_sort itself.
    // On its early return it only ensures idx_tag_groups_library_path, so the statement below
    // supplies the sort index in that case.
    STEP(migrateLibraryScopedTagGroups(db));
    STEP(execWrapped(db,
                     "CREATE INDEX IF NOT EXISTS idx_tag_groups_library_sort ON tag_groups(library_path, sort_index, id)",
                     "create idx_tag_groups_library_sort"));
    STEP(normalizeTagGroupSortOrder(db));
    STEP(cleanupLegacyVisualCollections(db));
    STEP(cleanupLegacyFaceClassification1Artifacts(db));
    STEP(backfillVideoFilesFromVideos(db));
    STEP(normalizeVideoCaptureSeconds(db));
    // Rows that would collide in the rounded-second index must be removed first, because creating
    // a unique index fails while duplicates exist.
    STEP(dedupeVideoCapturesByDisplayedSecond(db));
    // The older unique index is dropped before its bucketed replacement is built.
    STEP(execWrapped(db, "DROP INDEX IF EXISTS idx_video_captures_video_capture_second_unique",
                     "drop idx_video_captures_video_capture_second_unique"));
    // Captures are bucketed by rounded second: 11.6 and 12.4 both round to 12, so a video can keep
    // only one of them.
    STEP(execWrapped(db,
                     "CREATE UNIQUE INDEX IF NOT EXISTS idx_video_captures_video_capture_second_bucket_unique ON "
                     "video_captures(video_id, CAST(ROUND(capture_second) AS INTEGER))",
                     "create unique idx_video_captures_video_capture_second_bucket_unique"));
    // Same reason as the capture dedupe: the two range indexes below reject a video with two GIFs
    // or two clips whose rounded start and end seconds match.
    STEP(dedupeVideoGIFsByDisplayedRange(db));
    STEP(dedupeVideoClipsByDisplayedRange(db));
    STEP(execWrapped(db,
                     "CREATE UNIQUE INDEX IF NOT EXISTS idx_video_gifs_video_second_range_bucket_unique ON "
                     "video_gifs(video_id, CAST(ROUND(start_second) AS INTEGER), CAST(ROUND(end_second) AS INTEGER))",
                     "create unique idx_video_gifs_video_second_range_bucket_unique"));
    STEP(execWrapped(db,
                     "CREATE UNIQUE INDEX IF NOT EXISTS idx_video_clips_video_second_range_bucket_unique ON "
                     "video_clips(video_id, CAST(ROUND(start_second) AS INTEGER), CAST(ROUND(end_second) AS INTEGER))",
                     "create unique idx_video_clips_video_second_range_bucket_unique"));
    STEP(applyVideoListIndexes(db));
    STEP(applyWallChangeLog(db));
#undef STEP
    return ok();
}

// If the bootstrap fails, the pool is closed before returning, so no caller gets a handle to a
// half-upgraded file; the failing step's error is returned without further wrapping.
Result<DbPtr> openDatabase(const std::string& path) {
    auto db = Db::openPool(path);
    if (!db) return fail(wrap("open sqlite database", db.error()));
    if (auto r = bootstrapSchema(**db); !r) {
        (*db)->close();
        return fail(r.error());
    }
    return *db;
}

// Creates the table first, then its index on library, status and newest update; a failure of
// either carries the same context text.
Status ensureSubtitleSchema(Db& db) {
    if (auto r = execWrapped(db, subtitleJobsTableSQL(), "apply subtitle schema"); !r) return r;
    return execWrapped(db,
                       "CREATE INDEX IF NOT EXISTS idx_subtitle_jobs_library_status ON subtitle_jobs(library_path, "
                       "status, updated_at DESC, id DESC);",
                       "apply subtitle schema");
}

}  // namespace selvane::store
