// Scan bookkeeping of a library: what a finished scan job did not see is
// marked missing (never deleted), and the library's last scan time.
#include <fmt/format.h>

#include "core/library_paths.hpp"
#include "store/compact_strings.hpp"
#include "store/library_store.hpp"
#include "store/library_store_internal.hpp"
#include "store/row_reader.hpp"

namespace selvane::store {

namespace {

// table is a constant of this file, never user input.
Result<int64_t> markMissingNotSeen(Conn& c, std::string_view table, std::string_view what, std::string_view root,
                                   int64_t jobID, const Time& now) {
    // The root is normalized first. An empty result, or a job id of 0 or below, returns 0 changes
    // without running any query.
    std::string path = normalizeLibraryRootPath(root);
    if (path.empty() || jobID <= 0) return 0;
    // Rows whose last_scan_job_id equals jobID were seen by that job and stay as they are. Rows
    // already missing keep their earlier missing_marked_at, because the condition requires missing
    // = 0.
    return execChanges(c,
                       fmt::format("UPDATE {} SET missing = 1, missing_marked_at = ?"
                                   " WHERE library_path = ? AND missing = 0 AND last_scan_job_id <> ?",
                                   table),
                       {libraryStamp(now), path, SqlArg(jobID)},
                       fmt::format("mark unseen {} missing for {} with job {}", what, path, jobID));
}

}  // namespace

// Both wrappers only choose the table and the wording used in the error context.
Result<int64_t> markLibraryMissingVideosNotSeenInJob(Conn& c, std::string_view root, int64_t jobID, const Time& now) {
    return markMissingNotSeen(c, "videos", "videos", root, jobID, now);
}

Result<int64_t> markLibraryMissingVideoFilesNotSeenInJob(Conn& c, std::string_view root, int64_t jobID,
                                                         const Time& now) {
    return markMissingNotSeen(c, "video_files", "video files", root, jobID, now);
}

// Selects the same rows that markLibraryMissingVideosNotSeenInJob marks, so it has to run before
// that call. Afterwards those rows have missing = 1 and this list comes back empty.
Result<std::vector<std::string>> listLibraryVideoCodesNotSeenInJob(Conn& c, std::string_view root, int64_t jobID) {
    std::string path = normalizeLibraryRootPath(root);
    if (path.empty() || jobID <= 0) return std::vector<std::string>{};
    std::vector<std::string> codes;
    RowContexts ctx{fmt::format("query unseen videos for {} with job {}", path, jobID),
                    fmt::format("scan unseen video for {} with job {}", path, jobID),
                    fmt::format("iterate unseen videos for {} with job {}", path, jobID)};
    auto s = eachRow(c,
                     "SELECT unique_code FROM videos WHERE library_path = ? AND missing = 0"
                     " AND last_scan_job_id <> ? ORDER BY unique_code ASC",
                     {path, SqlArg(jobID)}, ctx, [&](SQLite::Statement& q) -> Status {
                         codes.push_back(q.getColumn(0).getString());
                         return ok();
                     });
    if (!s) return fail(s.error());
    return compactSortedStrings(codes);
}

// One timestamp fills both columns. A root with no row changes nothing and still returns ok.
Status touchLibraryScan(Conn& c, std::string_view root, const Time& now) {
    std::string path = normalizeLibraryRootPath(root);
    std::string t = libraryStamp(now);
    auto r = execChanges(c, "UPDATE libraries SET updated_at = ?, last_scanned_at = ? WHERE root_path = ?",
                         {t, t, path}, fmt::format("update last scan for {}", path));
    if (!r) return fail(r.error());
    return ok();
}

}  // namespace selvane::store
