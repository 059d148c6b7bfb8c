// Listed task jobs: one row reader shared by the three lists, and the
// library, kind and tab conditions built from fixed SQL pieces only (the
// caller's values are always bound, never spliced).
#include "store/task_job_lists.hpp"

#include <fmt/format.h>

#include "core/text.hpp"
#include "store/row_reader.hpp"
#include "store/task_job_store.hpp"

namespace selvane::store {


namespace {

// Column order that scanListEntry reads by index. It skips created_at and reset_missing_done, so
// indexes here differ from kScanJobColumns in task_job_store.cpp: finished_at is column 8 here and
// 9 there. Adding or moving a column means shifting every getColumn index below.
constexpr const char* kListColumns =
    "id, task_kind, task_mode, trigger_source, library_path, status, started_at, updated_at, finished_at, "
    "current_path, message, error_text, progress_current, progress_total, scanned_videos, updated_videos, "
    "thumbnail_images, failed_videos";

// Turns one row selected with kListColumns into an entry. Kind and trigger are normalised, so a
// blank or unknown stored value comes back as the scan kind and the manual trigger.
ScanJobListEntry scanListEntry(SQLite::Statement& st) {
    ScanJobListEntry e;
    e.id = st.getColumn(0).getInt64();
    e.taskKind = normalizeTaskKind(colText(st, 1));
    e.triggerSource = normalizeScanTriggerSource(colText(st, 3));
    e.libraryPath = colText(st, 4);
    e.status = colText(st, 5);
    e.startedAt = Time::parseOrZero(colText(st, 6));
    e.updatedAt = Time::parseOrZero(colText(st, 7));
    // A NULL finished_at, or text that Time::parse rejects, leaves finishedAt empty, so toJSON
    // omits the key. A bad started_at or updated_at falls back to the zero time instead.
    if (!st.getColumn(8).isNull()) {
        if (auto t = Time::parse(st.getColumn(8).getString())) e.finishedAt = *t;
    }
    e.currentPath = colText(st, 9);
    e.message = colText(st, 10);
    e.error = colText(st, 11);
    // The mode is derived only after message is read because normalizeTaskMode looks at it. A
    // persons job with a non-blank message reports the video mode even when task_mode is blank,
    // and every other kind gets an empty mode.
    e.taskMode = normalizeTaskMode(e.taskKind, colText(st, 2), e.message);
    e.progressCurrent = st.getColumn(12).getInt64();
    e.progressTotal = st.getColumn(13).getInt64();
    e.scannedVideos = st.getColumn(14).getInt64();
    e.updatedVideos = st.getColumn(15).getInt64();
    e.thumbnailImages = st.getColumn(16).getInt64();
    e.failedVideos = st.getColumn(17).getInt64();
    return e;
}

// Collects the rows in result order. If any step fails, its error, tagged with the matching ctx
// text, replaces the whole result, so a caller never gets a partial page.
Result<std::vector<ScanJobListEntry>> listEntries(Conn& c, const std::string& sql, const SqlArgs& args,
                                                  const RowContexts& ctx) {
    std::vector<ScanJobListEntry> out;
    auto s = eachRow(c, sql, args, ctx, [&](SQLite::Statement& st) -> Status {
        out.push_back(scanListEntry(st));
        return ok();
    });
    if (!s) return fail(s.error());
    return out;
}

// Maps the trimmed tab word to a literal status clause, so no caller text reaches the SQL.
// "running" also covers paused jobs, which means one paused job counts under both the running and
// the paused tab. An unknown or empty tab adds no condition.
std::string_view tabCondition(std::string_view tab) {
    std::string_view t = trimView(tab);
    if (t == "running") return " AND status IN ('pending', 'running', 'paused')";
    if (t == "failed") return " AND status = 'failed'";
    if (t == "completed") return " AND status = 'completed'";
    if (t == "paused") return " AND status = 'paused'";
    return "";
}

// " WHERE library_path = ? [AND task_kind = ?] [status condition]".
std::string libraryFilter(std::string_view libraryPath, std::string_view kind, std::string_view tab, SqlArgs& args) {
    // args is appended to, not cleared. Any later placeholders, such as LIMIT and OFFSET, must be
    // pushed after this call to keep binding order.
    std::string sql = " WHERE library_path = ?";
    args.emplace_back(std::string(libraryPath));
    // Kind is trimmed but not normalised. A blank kind matches every kind, and an unknown kind
    // simply matches no rows.
    std::string k = trim(kind);
    if (!k.empty()) {
        sql += " AND task_kind = ?";
        args.emplace_back(k);
    }
    sql += tabCondition(tab);
    return sql;
}

// Single placeholder, the library path. It matches only finished (completed or failed) automatic
// scans, never pending or running ones.
constexpr const char* kAutoScanHistory =
    " WHERE library_path = ? AND task_kind = 'scan' AND trigger_source = 'auto' AND status IN ('completed', "
    "'failed')";

}  // namespace

// taskMode, currentPath and error are dropped when empty, while message is always present. putJSON
// from TaskCounters adds the six counters.
json::value ScanJobListEntry::toJSON() const {
    json::object o;
    o["id"] = id;
    o["taskKind"] = taskKind;
    putOmitEmpty(o, "taskMode", taskMode);
    o["triggerSource"] = triggerSource;
    o["libraryPath"] = libraryPath;
    o["status"] = status;
    o["startedAt"] = timeJSON(startedAt);
    o["updatedAt"] = timeJSON(updatedAt);
    if (finishedAt) o["finishedAt"] = timeJSON(*finishedAt);
    putOmitEmpty(o, "currentPath", currentPath);
    o["message"] = message;
    putOmitEmpty(o, "error", error);
    putJSON(o);
    return o;
}

// No library filter, and limit is bound exactly as given.
Result<std::vector<ScanJobListEntry>> listScanJobs(Conn& c, int64_t limit) {
    return listEntries(c,
                       fmt::format("SELECT {} FROM scan_jobs ORDER BY updated_at DESC, id DESC LIMIT ?", kListColumns),
                       {limit}, {"query scan jobs", "scan scan job row", "iterate scan job rows"});
}

Result<int64_t> countScanJobsByLibraryAndFilter(Conn& c, std::string_view libraryPath, std::string_view kind,
                                                std::string_view tab) {
    // A blank path answers 0 without a query, matching the empty list that the lister returns for
    // it.
    if (isBlank(libraryPath)) return 0;
    SqlArgs args;
    std::string sql = fmt::format("SELECT COUNT(*) FROM scan_jobs{}", libraryFilter(libraryPath, kind, tab, args));
    return oneInt64(c, sql, args, fmt::format("count scan jobs for {}", libraryPath));
}

Result<std::vector<ScanJobListEntry>> listScanJobsByLibraryAndFilter(Conn& c, std::string_view libraryPath,
                                                                     std::string_view kind, std::string_view tab,
                                                                     int64_t limit, int64_t offset) {
    // A limit below 1 returns an empty page without querying. An offset below 1 is bound as 0; for
    // example, limit 20 with offset -5 becomes LIMIT 20 OFFSET 0.
    if (isBlank(libraryPath) || limit < 1) return std::vector<ScanJobListEntry>{};
    SqlArgs args;
    std::string sql = fmt::format("SELECT {} FROM scan_jobs{} ORDER BY updated_at DESC, id DESC LIMIT ? OFFSET ?",
                                  kListColumns, libraryFilter(libraryPath, kind, tab, args));
    // Pushed after libraryFilter has added its values, so these fill the last two placeholders.
    args.emplace_back(limit);
    args.emplace_back(offset < 1 ? int64_t{0} : offset);
    return listEntries(c, sql, args,
                       {fmt::format("query scan jobs for {}", libraryPath), "scan scan job row", "iterate scan job rows"});
}

Result<int64_t> countLibraryAutoScanJobs(Conn& c, std::string_view libraryPath) {
    if (isBlank(libraryPath)) return 0;
    return oneInt64(c, fmt::format("SELECT COUNT(*) FROM scan_jobs{}", kAutoScanHistory),
                                 {std::string(libraryPath)},
                                 fmt::format("count library auto scan jobs for {}", libraryPath));
}

Result<std::vector<ScanJobListEntry>> listLibraryAutoScanJobs(Conn& c, std::string_view libraryPath, int64_t limit,
                                                              int64_t offset) {
    if (isBlank(libraryPath)) return std::vector<ScanJobListEntry>{};
    std::string sql = fmt::format("SELECT {} FROM scan_jobs{} ORDER BY updated_at DESC, id DESC LIMIT ? OFFSET ?",
                                  kListColumns, kAutoScanHistory);
    // Arguments follow placeholder order: the path, then limit, then the offset clamped at 0.
    return listEntries(c, sql, {std::string(libraryPath), limit, offset < 1 ? int64_t{0} : offset},
                       {fmt::format("query library auto scan jobs for {}", libraryPath),
                        "scan library auto scan job row",
                        fmt::format("iterate library auto scan jobs for {}", libraryPath)});
}

}  // namespace selvane::store
