// The persons job runner and its starts: a persons task job drives the full
// rebuild, mirrors every progress step into its row and the current status,
// and ends completed, paused, stopped, failed, or, for a busy database,
// running again two seconds later under the same id.
#include <fmt/format.h>

#include "core/library_paths.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "persons/checkpoint_store.hpp"
#include "persons/person_publish.hpp"
#include "persons/persons_pipeline.hpp"
#include "store/task_job_store.hpp"

namespace selvane::persons {

using store::ScanJobRecord;

namespace {

// Builds the job row from the unchanged base record and the live status. The TaskCounters part is
// copied wholesale through the base-class slice, followed by status, kind, mode, message and
// error. A final write stamps updatedAt and finishedAt with live.finishedAt; any other write
// stamps now and clears finishedAt. A failed update is only logged with the job id, so the task
// carries on.
void writeRow(store::Db& db, const ScanJobRecord& base, const scan::ScanStatus& live, std::string_view status,
              bool final, const std::string& logFormat) {
    ScanJobRecord row = base;
    static_cast<store::TaskCounters&>(row) = static_cast<const store::TaskCounters&>(live);
    row.status = std::string(status);
    row.taskKind = std::string(store::kTaskKindPersons);
    row.taskMode = live.taskMode;
    row.message = live.message;
    row.error = live.error;
    if (final) {
        row.updatedAt = live.finishedAt;
        row.finishedAt = live.finishedAt;
    } else {
        row.updatedAt = Time::now();
        row.finishedAt.reset();
    }
    if (auto s = store::updateScanJob(db, row); !s) logf(fmt::runtime(logFormat), base.id, s.error().message());
}

}  // namespace

scan::TaskRunner PersonsPipeline::runner() {
    // The runner captures this, so the pipeline must outlive every task it starts.
    return [this](scan::TaskRuntime& rt, const scan::TaskRun& run, ScanJobRecord job) {
        rebuildPersonsTask(rt, run, std::move(job));
    };
}

void PersonsPipeline::rebuildPersonsTask(scan::TaskRuntime& rt, const scan::TaskRun& run, ScanJobRecord job) {
    bool untracked = false;
    scan::ScanStatus live = scan::snapshot(job);
    live.running = true;
    live.taskKind = std::string(store::kTaskKindPersons);
    live.taskMode = std::string(store::kTaskModeVideo);
    rt.setStatus(live);
    live.message = "正在按视频抽帧并重建人脸分类";
    writeRow(db(), job, live, store::kStatusRunning, false, "update persons rebuild job {}: {}");
    rt.setStatus(live);

    // Each progress call writes the row and the status. A total of 0 leaves current and total as
    // they were, and scanned is only updated when it or current is positive. Zero thumbs and a
    // blank message keep the earlier values.
    auto progress = [&](int64_t current, int64_t total, int64_t scanned, int64_t thumbs, const std::string& msg) {
        if (total > 0) {
            live.progressCurrent = current;
            live.progressTotal = total;
        }
        if (scanned > 0 || current > 0) live.scannedVideos = scanned;
        if (thumbs > 0) live.thumbnailImages = thumbs;
        if (!isBlank(msg)) live.message = msg;
        writeRow(db(), job, live, store::kStatusRunning, false, "update persons rebuild job {}: {}");
        rt.setStatus(live);
    };
    auto result = rebuildLibraryPersonsWithContext(run.ctx, job.id, job.libraryPath, progress,
                                                   [&] { return rt.isTaskPauseRequested(job); });
    live.running = false;
    live.finishedAt = Time::now();
    // Only a trimmed trigger source equal to the auto trigger starts the name categories rebuild
    // after the run.
    bool autoTrigger = trim(job.triggerSource) == store::kTriggerAuto;
    auto followUp = [&] {
        // The job is untracked before the next rebuild starts, and the untracked flag stops the
        // untrack at the end from running a second time. A missing dependency or a failed start is
        // only logged.
        rt.untrackTaskJob(run);
        untracked = true;
        Status s = deps_.startNameCategoriesRebuild ? deps_.startNameCategoriesRebuild(job.libraryPath)
                                                    : Status(fail("name categories rebuild is not available"));
        if (!s)
            logf("start name categories rebuild after auto persons task for {}: {}", job.libraryPath,
                 s.error().message());
    };
    if (result) {
        live.scannedVideos = result->videos;
        live.thumbnailImages = result->images;
        live.updatedVideos = result->persons;
        // On success the progress shows videos of videos, and updatedVideos carries the person
        // count.
        live.progressCurrent = live.progressTotal = result->videos;
        live.message = fmt::format("人脸分类重建完成，共处理 {} 个视频，提取 {} 张人脸，归类为 {} 个人物",
                                   result->videos, result->faces, result->persons);
        live.error.clear();
        writeRow(db(), job, live, store::kStatusCompleted, true, "update final persons rebuild job {}: {}");
        rt.setStatus(live);
        if (autoTrigger) followUp();
    } else if (result.error().is(scan::kErrTaskPaused)) {
        auto cp = loadPersonCheckpoint(db(), job.id);
        // A checkpoint that fails to load is only logged, and a missing one changes nothing;
        // either way the job is still written as paused.
        if (!cp) {
            logf("load paused persons checkpoint for job {}: {}", job.id, cp.error().message());
        } else if (*cp) {
            // Counts distinct processed videos: a sorted copy goes through compactSortedStrings,
            // and its size becomes both scanned and current progress.
            live.scannedVideos = live.progressCurrent = static_cast<int64_t>(
                compactSortedStrings([&] {
                    auto v = (*cp)->processedVideos;
                    std::sort(v.begin(), v.end());
                    return v;
                }()).size());
            // An empty target list keeps the progress total reported so far.
            if (!(*cp)->state.targetVideos.empty())
                live.progressTotal = static_cast<int64_t>((*cp)->state.targetVideos.size());
        }
        live.finishedAt = Time::now();
        live.message = scan::taskPausedMessage(store::kTaskKindPersons);
        live.error.clear();
        writeRow(db(), job, live, store::kStatusPaused, true, "update paused persons rebuild job {}: {}");
        rt.setStatus(live);
    } else if (store::isSQLiteBusyOrLockedError(result.error())) {
        // A busy or locked database is not terminal. The row is written as running and non-final
        // with a zero finish time, and the job is untracked before it is handed to
        // resumeTaskJobAfterBusy.
        live.running = true;
        live.finishedAt = Time();
        live.message = "数据库暂时忙，正在自动恢复人脸分类任务";
        live.error.clear();
        writeRow(db(), job, live, store::kStatusRunning, false, "update busy persons rebuild job {}: {}");
        rt.setStatus(live);
        rt.untrackTaskJob(run);
        untracked = true;
        logf("auto-resuming persons rebuild job {} for {} after sqlite busy: {}", job.id, job.libraryPath,
             result.error().message());
        rt.resumeTaskJobAfterBusy(job);
    } else {
        // A stop gets the stopped message and error; any other failure keeps the error's text.
        bool stopped = scan::isTaskStopError(result.error());
        if (stopped) {
            live.message = scan::taskStoppedMessage(store::kTaskKindPersons);
            live.error = scan::taskStoppedError(store::kTaskKindPersons);
        } else {
            live.message = "人脸分类重建失败";
            live.error = result.error().message();
        }
        writeRow(db(), job, live, store::kStatusFailed, true, "update final persons rebuild job {}: {}");
        rt.setStatus(live);
        // A failed auto run still starts the name categories rebuild; a stopped one does not.
        if (autoTrigger && !stopped) followUp();
    }
    // Reached on every branch and skipped only where the job was already untracked.
    if (!untracked) rt.untrackTaskJob(run);
}

Result<std::optional<ScanJobRecord>> PersonsPipeline::loadRecoverableBusyPersonsJob(const std::string& path) {
    auto c = db().conn();
    if (!c) return fail(c.error());
    auto row = store::loadLatestFailedTaskJobByKindAndLibrary(*c, store::kTaskKindPersons, path);
    if (!row) return fail(row.error());
    if (!*row) return std::optional<ScanJobRecord>();
    // The stored error text is wrapped in an Error so that the same busy-or-locked test used by
    // the runner applies.
    if (!store::isSQLiteBusyOrLockedError(Error((*row)->error))) return std::optional<ScanJobRecord>();
    auto cp = loadPersonCheckpoint(db(), (*row)->id);
    if (!cp) return fail(cp.error());
    // A busy job without a checkpoint cannot be resumed and gives an empty result.
    if (!*cp) return std::optional<ScanJobRecord>();
    return row;
}

Result<std::optional<ScanJobRecord>> PersonsPipeline::loadLatestRecoverablePersonsJob(const std::string& path) {
    auto c = db().conn();
    if (!c) return fail(c.error());
    // Paused jobs qualify whatever their error. Failed ones qualify only when the lowercased error
    // names a deadline, a locked or busy database, or too many SQL variables. Every candidate
    // needs a checkpoint row, and the highest id wins.
    return store::loadFirstTaskJobWhere(
        *c,
        "task_kind = 'persons' AND library_path = ? AND (status = 'paused' "
        "OR (status = 'failed' AND (instr(lower(COALESCE(error_text, '')), 'context deadline exceeded') > 0 "
        "OR instr(lower(COALESCE(error_text, '')), 'database is locked') > 0 "
        "OR instr(lower(COALESCE(error_text, '')), 'sqlite_busy') > 0 "
        "OR instr(lower(COALESCE(error_text, '')), 'too many sql variables') > 0))) "
        "AND EXISTS (SELECT 1 FROM persons_job_checkpoints p WHERE p.job_id = j.id)",
        "id DESC, created_at DESC", {path});
}

Result<scan::ScanStatus> PersonsPipeline::startPersonsRebuildJob(std::string_view libraryPath,
                                                                 std::string_view trigger) {
    std::string path = normalizeLibraryRootPath(libraryPath);
    {
        auto c = db().conn();
        if (!c) return fail(c.error());
        auto exists = store::libraryExists(*c, path);
        if (!exists) return fail(exists.error());
        if (!*exists) return fail(fmt::format("视频库不存在: {}", path));
    }
    std::string trig(trigger);
    auto job = deps_.tasks->startTaskJob(
        path, store::kTaskKindPersons, [&](store::Conn& c, const std::string& p, const Time& now) -> Result<ScanJobRecord> {
            if (deps_.ensureFaceTaskReady)
                if (auto s = deps_.ensureFaceTaskReady(); !s) return fail(s.error());
            // A failed job that died of a busy database is resumed in place under its own id,
            // keeping its checkpoint, instead of wiping the state and creating a new job.
            auto busy = loadRecoverableBusyPersonsJob(p);
            if (!busy) return fail(busy.error());
            if (*busy) {
                ScanJobRecord r = **busy;
                r.status = std::string(store::kStatusRunning);
                r.message = "检测到 SQLite busy 中断，正在从断点恢复人脸分类任务";
                r.error.clear();
                r.updatedAt = Time::now();
                r.finishedAt.reset();
                if (auto s = store::updateScanJob(db(), r); !s) return fail(s.error());
                return r;
            }
            // Only a fresh run resets the library's rebuild state, and it does so before the new
            // job row is created with the trigger source.
            if (auto s = resetLibraryPersonsRebuildState(db(), thumbsDir(), p); !s) return fail(s.error());
            return store::createPersonsJobWithSource(c, p, trig, now);
        });
    if (!job) return fail(job.error());
    scan::ScanStatus s = scan::snapshot(*job);
    // The returned status is the job snapshot, marked running as a video-mode persons task.
    s.running = true;
    s.taskKind = std::string(store::kTaskKindPersons);
    s.taskMode = std::string(store::kTaskModeVideo);
    return s;
}

Result<scan::ScanStatus> PersonsPipeline::startPersonsRebuild(std::string_view libraryPath) {
    // With the manual trigger, the finished run does not start a name categories rebuild.
    return startPersonsRebuildJob(libraryPath, store::kTriggerManual);
}

Result<scan::ScanStatus> PersonsPipeline::startAutoPersonsRebuild(std::string_view libraryPath) {
    return startPersonsRebuildJob(libraryPath, store::kTriggerAuto);
}

Result<scan::ScanStatus> PersonsPipeline::resumePausedPersonsRebuild(std::string_view libraryPath) {
    std::string path = normalizeLibraryRootPath(libraryPath);
    {
        auto c = db().conn();
        if (!c) return fail(c.error());
        auto exists = store::libraryExists(*c, path);
        if (!exists) return fail(exists.error());
        if (!*exists) return fail(fmt::format("视频库不存在: {}", path));
    }
    auto job = deps_.tasks->startTaskJob(
        path, store::kTaskKindPersons, [&](store::Conn&, const std::string& p, const Time&) -> Result<ScanJobRecord> {
            // Unlike a start, nothing is reset here: a paused or recoverable failed job continues
            // from its checkpoint, and having no such job is an error.
            auto found = loadLatestRecoverablePersonsJob(p);
            if (!found) return fail(found.error());
            if (!*found) return fail("当前视频库没有可继续恢复的人脸分类任务");
            if (deps_.ensureFaceTaskReady)
                if (auto s = deps_.ensureFaceTaskReady(); !s) return fail(s.error());
            ScanJobRecord r = **found;
            // A job still carrying the generic failure message gets the resume-from-checkpoint
            // message; any other, such as a paused one, gets the resume-paused message.
            r.message = r.message == "人脸分类重建失败" ? "正在从断点恢复人脸分类任务" : "正在恢复已暂停的人脸分类任务";
            r.status = std::string(store::kStatusRunning);
            r.error.clear();
            r.updatedAt = Time::now();
            r.finishedAt.reset();
            if (auto s = store::updateScanJob(db(), r); !s) return fail(s.error());
            return r;
        });
    if (!job) return fail(job.error());
    scan::ScanStatus s = scan::snapshot(*job);
    s.running = true;
    s.taskKind = std::string(store::kTaskKindPersons);
    s.taskMode = std::string(store::kTaskModeVideo);
    return s;
}

}  // namespace selvane::persons
