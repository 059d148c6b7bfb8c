// Task job rows: creation, write-back with busy retries, and the lookups by
// kind, library and status. Every lookup reads the columns in table order
// through scanScanJob, which normalises kind, mode and trigger on the way out.
#include "store/task_job_store.hpp"

#include <fmt/format.h>

#include <chrono>

#include "core/library_paths.hpp"
#include "core/text.hpp"
#include "store/row_reader.hpp"
#include "store/sqlite_retry.hpp"

namespace selvane::store {


// Table order that scanScanJob reads by index. loadWhere, loadFirstTaskJobWhere and listJobs all
// select it, so any change here needs the same change to the indexes in scanScanJob.
const char* const kScanJobColumns =
    "id, task_kind, task_mode, trigger_source, library_path, status, created_at, started_at, updated_at, "
    "finished_at, current_path, message, error_text, progress_current, progress_total, scanned_videos, "
    "updated_videos, thumbnail_images, failed_videos, reset_missing_done";

namespace {

// Attempt count and pause handed to the busy/locked retry helper. They are used only by
// updateScanJob(Db&).
constexpr int kUpdateAttempts = 8;
constexpr std::chrono::milliseconds kUpdatePause{250};

// Every timestamp this file writes goes through this one format, and the readers parse it back
// with Time::parse.
std::string stamp(const Time& t) { return t.rfc3339Nano(); }

// where and order are spliced into the SQL text, so they must be fixed fragments, with values
// passed through args. LIMIT 1 yields at most one record, and no matching row gives an empty
// optional rather than an error.
Result<std::optional<ScanJobRecord>> loadWhere(Conn& c, std::string_view where, std::string_view order,
                                               const SqlArgs& args) {
    return loadScanJob(c, fmt::format("SELECT {} FROM scan_jobs WHERE {} ORDER BY {} LIMIT 1", kScanJobColumns,
                                      where, order),
                       args);
}

// id DESC breaks ties between jobs sharing an updated_at, so the pick is deterministic.
constexpr std::string_view kNewestFirst = "updated_at DESC, id DESC";

// Runs the query with no bound values, so the SQL must contain no placeholders. The first error
// discards every row read so far.
Result<std::vector<ScanJobRecord>> listJobs(Conn& c, const std::string& sql, std::string_view what) {
    std::vector<ScanJobRecord> out;
    RowContexts ctx{fmt::format("query {}", what), "load scan job", fmt::format("iterate {}", what)};
    auto s = eachRow(c, sql, {}, ctx, [&](SQLite::Statement& st) -> Status {
        out.push_back(scanScanJob(st));
        return ok();
    });
    if (!s) return fail(s.error());
    return out;
}

}  // namespace

// Anything other than the persons or name-categories kind becomes the scan kind after trimming.
// That includes blank and unknown text, so a stored value never comes back outside these three.
std::string normalizeTaskKind(std::string_view kind) {
    std::string_view k = trimView(kind);
    if (k == kTaskKindPersons || k == kTaskKindNameCategories) return std::string(k);
    return std::string(kTaskKindScan);
}

// Only persons jobs carry a mode, and that mode is only ever the video mode. It is chosen when the
// mode text says so or the message is non-blank; every other combination gives an empty mode.
std::string normalizeTaskMode(std::string_view kind, std::string_view mode, std::string_view message) {
    if (trimView(kind) != kTaskKindPersons) return "";
    if (trimView(mode) == kTaskModeVideo || !isBlank(message)) return std::string(kTaskModeVideo);
    return "";
}

// Anything but the trimmed auto trigger, blank included, becomes the manual trigger.
std::string normalizeScanTriggerSource(std::string_view source) {
    return std::string(trimView(source) == kTriggerAuto ? kTriggerAuto : kTriggerManual);
}

// Paused is not active here, unlike the "running" tab in task_job_lists.cpp.
bool isActiveTaskStatus(std::string_view status) { return status == kStatusPending || status == kStatusRunning; }

// Fields are normalised before the insert, so the returned record matches what a later load
// returns. A new job starts as running, not pending. created_at, started_at and updated_at share
// one stamp, while finished_at, current_path and error_text stay NULL and every counter is 0.
Result<ScanJobRecord> createTaskJob(Conn& c, std::string_view libraryPath, std::string_view kind,
                                    std::string_view mode, std::string_view triggerSource, std::string_view message,
                                    const Time& now) {
    ScanJobRecord job;
    job.libraryPath = normalizeLibraryRootPath(libraryPath);
    job.taskKind = normalizeTaskKind(kind);
    job.taskMode = normalizeTaskMode(job.taskKind, mode, message);
    job.triggerSource = normalizeScanTriggerSource(triggerSource);
    job.status = kStatusRunning;
    job.createdAt = job.startedAt = job.updatedAt = now;
    job.message = std::string(message);
    std::string t = stamp(now);
    auto inserted = sqlGuard(fmt::format("create {} job for {}", job.taskKind, job.libraryPath), [&] {
        SQLite::Statement q(c.sql(),
                            "INSERT INTO scan_jobs (task_kind, task_mode, trigger_source, library_path, status, "
                            "created_at, started_at, updated_at, finished_at, current_path, message, error_text, "
                            "progress_current, progress_total, scanned_videos, updated_videos, thumbnail_images, "
                            "failed_videos, reset_missing_done) VALUES (?, ?, ?, ?, ?, ?, ?, ?, NULL, NULL, ?, NULL, "
                            "0, 0, 0, 0, 0, 0, 0)");
        bindSqlArgs(q, {job.taskKind, job.taskMode, job.triggerSource, job.libraryPath, job.status, t, t, t,
                        job.message});
        q.exec();
    });
    if (!inserted) return fail(inserted.error());
    // getLastInsertRowid reports the latest insert on this connection. This read must therefore
    // follow the INSERT with no other insert on c in between.
    auto id = sqlGuard(fmt::format("read {} job id for {}", job.taskKind, job.libraryPath),
                       [&] { return static_cast<int64_t>(c.sql().getLastInsertRowid()); });
    if (!id) return fail(id.error());
    job.id = *id;
    return job;
}

Result<ScanJobRecord> createScanJob(Conn& c, std::string_view libraryPath, std::string_view triggerSource,
                                    const Time& now) {
    // The kind is not persons, so the mode stays empty whatever the message.
    return createTaskJob(c, libraryPath, kTaskKindScan, "", triggerSource, "正在扫描视频库并生成缩略图", now);
}

Result<ScanJobRecord> createNameCategoriesJob(Conn& c, std::string_view libraryPath, const Time& now) {
    return createTaskJob(c, libraryPath, kTaskKindNameCategories, "", kTriggerManual, "正在准备视频分组", now);
}

Result<ScanJobRecord> createPersonsJobWithSource(Conn& c, std::string_view libraryPath,
                                                 std::string_view triggerSource, const Time& now) {
    // Passes the video mode with a non-blank message, so the stored mode is the video mode.
    return createTaskJob(c, libraryPath, kTaskKindPersons, kTaskModeVideo, triggerSource,
                         "正在基于视频抽帧重建人脸分类", now);
}

Result<ScanJobRecord> createPersonsJob(Conn& c, std::string_view libraryPath, const Time& now) {
    return createPersonsJobWithSource(c, libraryPath, kTriggerManual, now);
}

namespace {

// Rewrites every changeable column of row rec.id. library_path, created_at and started_at keep
// their stored values. Kind, mode and trigger are normalised the same way as at creation.
Status writeScanJob(Conn& c, const ScanJobRecord& rec) {
    std::string kind = normalizeTaskKind(rec.taskKind);
    SqlArgs args{kind,
                 normalizeTaskMode(rec.taskKind, rec.taskMode, rec.message),
                 normalizeScanTriggerSource(rec.triggerSource),
                 rec.status,
                 stamp(rec.updatedAt)};
    std::string sql =
        "UPDATE scan_jobs SET task_kind = ?, task_mode = ?, trigger_source = ?, status = ?, updated_at = ?, "
        "finished_at = ?, current_path = ?, message = ?, error_text = ?, progress_current = ?, progress_total = ?, "
        "scanned_videos = ?, updated_videos = ?, thumbnail_images = ?, failed_videos = ?, reset_missing_done = ? "
        "WHERE id = ?";
    return sqlGuard("", [&] {
        SQLite::Statement q(c.sql(), sql);
        bindSqlArgs(q, args);
        // The first five placeholders are bound from args. The rest continue by index from there,
        // so the bind order below must follow the SET list, with id last.
        int i = static_cast<int>(args.size());
        auto bindOptional = [&](const std::string& v) {
            ++i;
            // An empty string binds NULL. An absent finishedAt, an empty current path or an empty
            // error therefore stores NULL, the same as at insert.
            if (v.empty()) q.bind(i);
            else q.bind(i, v);
        };
        bindOptional(rec.finishedAt ? stamp(*rec.finishedAt) : std::string());
        bindOptional(rec.currentPath);
        // message is always bound as text, even when empty, so it never becomes NULL.
        q.bind(++i, rec.message);
        bindOptional(rec.error);
        for (int64_t n : {rec.progressCurrent, rec.progressTotal, rec.scannedVideos, rec.updatedVideos,
                          rec.thumbnailImages, rec.failedVideos}) {
            q.bind(++i, n);
        }
        // The flag is stored as 0 or 1, and scanScanJob reads any non-zero value as true.
        q.bind(++i, rec.resetMissingDone ? 1 : 0);
        q.bind(++i, rec.id);
        q.exec();
    });
}

}  // namespace

// Each attempt takes a fresh connection from db and writes the same copied record. An error that
// outlasts the retries is wrapped with the job id.
Status updateScanJob(Db& db, const ScanJobRecord& job) {
    const ScanJobRecord rec = job;
    auto attempt = [&]() -> Status {
        auto c = db.conn();
        if (!c) return fail(c.error());
        return writeScanJob(*c, rec);
    };
    auto s = retrySQLiteBusyOrLockedWithLimit(kUpdateAttempts, kUpdatePause, attempt);
    if (!s) return fail(wrap(fmt::format("update scan job {}", rec.id), s.error()));
    return ok();
}

// Writes once on the caller's connection with no busy retry. A busy or locked error comes straight
// back, wrapped with the job id.
Status updateScanJob(Conn& c, const ScanJobRecord& job) {
    if (auto s = writeScanJob(c, job); !s) return fail(wrap(fmt::format("update scan job {}", job.id), s.error()));
    return ok();
}

// The path is normalised the same way as job paths before lookup. The result is whether a row was
// found, and a query failure is returned as an error.
Result<bool> libraryExists(Conn& c, std::string_view libraryPath) {
    std::string root = normalizeLibraryRootPath(libraryPath);
    auto found = oneRow(c, "SELECT 1 FROM libraries WHERE root_path = ? LIMIT 1", {root},
                                     fmt::format("check library {}", root), [](SQLite::Statement&) {});
    if (!found) return fail(found.error());
    return *found;
}

// Columns are read in kScanJobColumns order. The stored mode is held until message is read,
// because normalizeTaskMode needs both.
ScanJobRecord scanScanJob(SQLite::Statement& st) {
    ScanJobRecord j;
    j.id = st.getColumn(0).getInt64();
    std::string storedMode = colText(st, 2);
    j.taskKind = normalizeTaskKind(colText(st, 1));
    j.triggerSource = normalizeScanTriggerSource(colText(st, 3));
    j.libraryPath = colText(st, 4);
    j.status = colText(st, 5);
    j.createdAt = Time::parseOrZero(colText(st, 6));
    j.startedAt = Time::parseOrZero(colText(st, 7));
    j.updatedAt = Time::parseOrZero(colText(st, 8));
    // A NULL or unparsable finished_at leaves finishedAt empty, while the other times fall back to
    // the zero time.
    if (!st.getColumn(9).isNull()) {
        if (auto t = Time::parse(st.getColumn(9).getString())) j.finishedAt = *t;
    }
    j.currentPath = colText(st, 10);
    j.message = colText(st, 11);
    j.error = colText(st, 12);
    j.taskMode = normalizeTaskMode(j.taskKind, storedMode, j.message);
    j.progressCurrent = st.getColumn(13).getInt64();
    j.progressTotal = st.getColumn(14).getInt64();
    j.scannedVideos = st.getColumn(15).getInt64();
    j.updatedVideos = st.getColumn(16).getInt64();
    j.thumbnailImages = st.getColumn(17).getInt64();
    j.failedVideos = st.getColumn(18).getInt64();
    j.resetMissingDone = st.getColumn(19).getInt64() != 0;
    return j;
}

// sql must select kScanJobColumns in order. No row leaves the optional empty.
Result<std::optional<ScanJobRecord>> loadScanJob(Conn& c, const std::string& sql, const SqlArgs& args) {
    std::optional<ScanJobRecord> out;
    auto found = oneRow(c, sql, args, "load scan job", [&](SQLite::Statement& st) { out = scanScanJob(st); });
    if (!found) return fail(found.error());
    return out;
}

Result<std::optional<ScanJobRecord>> loadLatestBackgroundTaskJob(Conn& c) {
    // "1 = 1" fills loadWhere's required WHERE clause, giving the newest job of any kind and
    // library.
    return loadWhere(c, "1 = 1", kNewestFirst, {});
}

Result<std::optional<ScanJobRecord>> loadLatestTaskJobByKindAndLibrary(Conn& c, std::string_view kind,
                                                                       std::string_view libraryPath) {
    std::string k = normalizeTaskKind(kind);
    // Persons jobs are picked by id alone, meaning the most recently created one. Other kinds are
    // picked by the latest update.
    std::string_view order = k == kTaskKindPersons ? std::string_view("id DESC") : kNewestFirst;
    return loadWhere(c, "task_kind = ? AND library_path = ?", order, {k, normalizeLibraryRootPath(libraryPath)});
}

Result<std::optional<ScanJobRecord>> loadLatestFailedTaskJobByKindAndLibrary(Conn& c, std::string_view kind,
                                                                             std::string_view libraryPath) {
    return loadWhere(c, "task_kind = ? AND library_path = ? AND status = 'failed'", kNewestFirst,
                     {normalizeTaskKind(kind), normalizeLibraryRootPath(libraryPath)});
}

Result<std::optional<ScanJobRecord>> loadLatestTaskJobByLibrary(Conn& c, std::string_view libraryPath) {
    return loadWhere(c, "library_path = ?", kNewestFirst, {normalizeLibraryRootPath(libraryPath)});
}

Result<std::optional<ScanJobRecord>> loadLatestRunningTaskJobByLibrary(Conn& c, std::string_view libraryPath) {
    // "Running" here means pending or running; paused jobs are not matched.
    return loadWhere(c, "library_path = ? AND status IN ('pending', 'running')", kNewestFirst,
                     {normalizeLibraryRootPath(libraryPath)});
}

Result<std::optional<ScanJobRecord>> loadLatestPausedTaskJobByKindAndLibrary(Conn& c, std::string_view kind,
                                                                             std::string_view libraryPath) {
    return loadWhere(c, "task_kind = ? AND library_path = ? AND status = 'paused'", kNewestFirst,
                     {normalizeTaskKind(kind), normalizeLibraryRootPath(libraryPath)});
}

Result<std::optional<ScanJobRecord>> loadLatestRunningTaskJobByKindAndLibrary(Conn& c, std::string_view kind,
                                                                              std::string_view libraryPath) {
    return loadWhere(c, "task_kind = ? AND library_path = ? AND status IN ('pending', 'running')", kNewestFirst,
                     {normalizeTaskKind(kind), normalizeLibraryRootPath(libraryPath)});
}

Result<std::optional<ScanJobRecord>> loadLatestRunningTaskJobByKind(Conn& c, std::string_view kind) {
    return loadWhere(c, "task_kind = ? AND status IN ('pending', 'running')", kNewestFirst, {normalizeTaskKind(kind)});
}

Result<std::optional<ScanJobRecord>> loadLatestFailedAutoScanJob(Conn& c, std::string_view libraryPath) {
    // The path is bound exactly as passed, without normalizeLibraryRootPath, so it must already be
    // in stored form. Ties are resolved by id only.
    return loadWhere(c, "library_path = ? AND task_kind = 'scan' AND trigger_source = 'auto' AND status = 'failed'",
                     "id DESC", {std::string(libraryPath)});
}

Result<std::optional<ScanJobRecord>> loadFirstTaskJobWhere(Conn& c, std::string_view condition,
                                                           std::string_view order, const SqlArgs& args) {
    // The table is aliased j, so condition and order may refer to j columns. Both are spliced into
    // the SQL, so they must be fixed text, with values kept in args.
    return loadScanJob(c, fmt::format("SELECT {} FROM scan_jobs j WHERE {} ORDER BY {} LIMIT 1", kScanJobColumns,
                                      condition, order),
                       args);
}

Result<std::vector<ScanJobRecord>> listResumableTaskJobs(Conn& c) {
    // Jobs left pending or running, newest update first, with no limit on the count.
    return listJobs(c,
                    fmt::format("SELECT {} FROM scan_jobs WHERE status IN ('pending', 'running') ORDER BY {}",
                                kScanJobColumns, kNewestFirst),
                    "resumable scan jobs");
}

Result<std::vector<ScanJobRecord>> listTaskJobsWhere(Conn& c, std::string_view condition, std::string_view order,
                                                     std::string_view what) {
    // condition and order are spliced into the SQL with no bound values, so neither may carry
    // caller data or placeholders.
    return listJobs(c, fmt::format("SELECT {} FROM scan_jobs j WHERE {} ORDER BY {}", kScanJobColumns, condition, order),
                    what);
}

// Writes the six counters under fixed camelCase keys, always present even when 0.
void TaskCounters::putJSON(json::object& o) const {
    o["progressCurrent"] = progressCurrent;
    o["progressTotal"] = progressTotal;
    o["scannedVideos"] = scannedVideos;
    o["updatedVideos"] = updatedVideos;
    o["thumbnailImages"] = thumbnailImages;
    o["failedVideos"] = failedVideos;
}

}  // namespace selvane::store
