// Indexes that serve the grid and thumbnail wall pages of one library: one
// per sort key and direction, so a page is read in index order and stops
// after its rows instead of sorting every video of the library, and narrow
// ones for the counts, the random orders and the quarantine join. Each leads
// with (library_path, missing), the equality part of every list query; a
// sort index ends with the same columns and collations as the ORDER BY it
// serves (ties included), so SQLite needs no temporary sort. They are
// additions to the schema, applied at every start after the stored tables
// are in their final shape.
#include "store/schema_bootstrap.hpp"

namespace selvane::store {

namespace {

const std::vector<std::string> kVideoListIndexes = {
    "CREATE INDEX IF NOT EXISTS idx_videos_list_added ON videos(library_path, missing, "
    "COALESCE(NULLIF(TRIM(file_created_at), ''), mod_time, created_at), id)",
    "CREATE INDEX IF NOT EXISTS idx_videos_list_name ON videos(library_path, missing, file_name COLLATE NOCASE, id)",
    // Size, bitrate and duration break ties by name ascending whatever the
    // direction, so each direction needs its own index.
    "CREATE INDEX IF NOT EXISTS idx_videos_list_size_asc ON videos(library_path, missing, file_size, "
    "file_name COLLATE NOCASE, id)",
    "CREATE INDEX IF NOT EXISTS idx_videos_list_size_desc ON videos(library_path, missing, file_size DESC, "
    "file_name COLLATE NOCASE, id DESC)",
    "CREATE INDEX IF NOT EXISTS idx_videos_list_bitrate_asc ON videos(library_path, missing, bit_rate, "
    "file_name COLLATE NOCASE, id)",
    "CREATE INDEX IF NOT EXISTS idx_videos_list_bitrate_desc ON videos(library_path, missing, bit_rate DESC, "
    "file_name COLLATE NOCASE, id DESC)",
    "CREATE INDEX IF NOT EXISTS idx_videos_list_duration_asc ON videos(library_path, missing, duration_seconds, "
    "file_name COLLATE NOCASE, id)",
    "CREATE INDEX IF NOT EXISTS idx_videos_list_duration_desc ON videos(library_path, missing, duration_seconds DESC, "
    "file_name COLLATE NOCASE, id DESC)",
    // The random grid's base order, with the path the quarantine check reads.
    "CREATE INDEX IF NOT EXISTS idx_videos_list_created ON videos(library_path, missing, created_at, id, current_path)",
    // The join from quarantine rows to the videos they hide.
    "CREATE INDEX IF NOT EXISTS idx_videos_list_present ON videos(library_path, missing, current_path)",
    // Present videos in id order: counts, and the wall's count and random
    // order, whose thumbnail look-ups then walk their index front to back.
    "CREATE INDEX IF NOT EXISTS idx_videos_list_ids ON videos(library_path, missing)",
};

}  // namespace

Status applyVideoListIndexes(Db& db) {
    auto c = db.conn();
    if (!c) return fail(wrap("create video list indexes", c.error()));
    for (const auto& stmt : kVideoListIndexes) {
        if (auto r = execWrapped(*c, stmt, "create video list indexes"); !r) return r;
    }
    return ok();
}

}  // namespace selvane::store
