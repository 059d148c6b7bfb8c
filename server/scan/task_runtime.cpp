// Tracking, blocking lookup, stop and pause, the current status and the
// starts of task jobs. See task_runtime.hpp for the locking rules.
#include "scan/task_runtime.hpp"

#include <fmt/format.h>

#include "core/library_paths.hpp"
#include "core/log.hpp"
#include "core/text.hpp"

namespace selvane::scan {

using store::ScanJobRecord;

TaskRuntime::TaskRuntime(store::Db& db, TaskRuntimeOptions options) : db_(db), options_(std::move(options)) {
    // Callers may leave `now` unset; it then falls back to the wall clock.
    if (!options_.now) options_.now = [] { return Time::now(); };
    // Shown until the first `setStatus`, which restore or a start performs.
    status_.message = "等待添加视频库";
}

TaskRuntime::~TaskRuntime() {
    // The auto-scan loop is stopped first so it cannot spawn new runners while the destructor
    // waits. Spawned threads are detached and capture `this`, so the runtime must outlive every
    // one of them.
    stopAutoScanLoop();
    waitForRunners();
}

void TaskRuntime::setRunner(std::string_view kind, TaskRunner runner) {
    std::unique_lock g(mu_);
    // The kind is normalized, so differently spelled kinds share one slot. A second registration
    // for a kind overwrites the first.
    runners_[store::normalizeTaskKind(kind)] = std::move(runner);
}

bool TaskRuntime::hasRunner(std::string_view kind) const { return static_cast<bool>(runnerFor(kind)); }

TaskRunner TaskRuntime::runnerFor(std::string_view kind) const {
    // A copy of the runner is returned, so callers can invoke it without holding `mu_`. An unknown
    // kind yields an empty `TaskRunner`, which tests false.
    std::shared_lock g(mu_);
    auto it = runners_.find(store::normalizeTaskKind(kind));
    return it == runners_.end() ? TaskRunner() : it->second;
}

Result<store::Conn> TaskRuntime::conn() { return db_.conn(); }

void TaskRuntime::spawn(std::function<void()> fn) {
    {
        std::lock_guard g(threadsMu_);
        // The count is raised before the thread exists, so `waitForRunners` cannot see zero
        // between `spawn` and the thread's start. The thread is detached, and this counter is the
        // only join.
        ++threads_;
    }
    std::thread([this, fn = std::move(fn)] {
        fn();
        std::lock_guard g(threadsMu_);
        --threads_;
        threadsCv_.notify_all();
    }).detach();
}

void TaskRuntime::waitForRunners() {
    std::unique_lock g(threadsMu_);
    threadsCv_.wait(g, [&] { return threads_ == 0; });
}

// ---- Tracking ---------------------------------------------------------------

TaskRun TaskRuntime::trackTaskJob(const ScanJobRecord& job) {
    // `runs_.start` can hand back an empty handle, for example when the library is held for
    // deletion. `track` then returns a run with serial 0, which nothing untracks.
    return track(job, runs_.start(normalizeLibraryRootPath(job.libraryPath)));
}

TaskRun TaskRuntime::track(const ScanJobRecord& job, KeyedRuns::Run handle) {
    TaskRun run;
    run.jobID = job.id;
    run.libraryPath = normalizeLibraryRootPath(job.libraryPath);
    // A job id of 0 or less, a blank library or an empty handle leaves the run untracked, with no
    // context and serial 0.
    if (job.id <= 0 || run.libraryPath.empty() || !handle) return run;
    run.ctx = handle.ctx();
    run.serial = handle.serial();
    KeyedRuns::Run replaced;
    {
        std::unique_lock g(mu_);
        // Each library has one active slot. A newer job takes over the slot, and any pause request
        // recorded for the library is dropped so it cannot carry over to the newcomer.
        auto& slot = active_[run.libraryPath];
        replaced = std::move(slot.run);
        slot = Active{job.id, std::move(handle)};
        pauses_.erase(run.libraryPath);
    }
    // A run replaced by a newer one of its library is no longer waited for.
    replaced.end();
    return run;
}

void TaskRuntime::untrackTaskJob(const TaskRun& run) {
    if (run.serial == 0) return;
    KeyedRuns::Run ended;
    {
        std::unique_lock g(mu_);
        auto it = active_.find(run.libraryPath);
        // Only the run that still owns the slot may remove it. A runner that was replaced and
        // finishes late therefore leaves its successor tracked.
        if (it == active_.end() || it->second.run.serial() != run.serial) return;
        ended = std::move(it->second.run);
        active_.erase(it);
        pauses_.erase(run.libraryPath);
    }
    // Raises the run's done signal.
    ended.end();
}

bool TaskRuntime::isTaskJobTracked(const ScanJobRecord& job) const {
    std::string path = normalizeLibraryRootPath(job.libraryPath);
    if (job.id <= 0 || path.empty()) return false;
    std::shared_lock g(mu_);
    auto it = active_.find(path);
    // A job counts as tracked only when this process's slot for its library holds exactly that job
    // id.
    return it != active_.end() && it->second.jobID == job.id;
}

Result<std::optional<ScanJobRecord>> TaskRuntime::loadBlockingTaskJobByLibrary(std::string_view libraryPath) {
    std::string path = normalizeLibraryRootPath(libraryPath);
    // The library's start lock makes the lookup and the marking of a stale row one step, so it
    // cannot interleave with a start.
    auto lock = startLocks_.lock(path);
    return blockingJobLocked(path);
}

Result<std::optional<ScanJobRecord>> TaskRuntime::blockingJobLocked(const std::string& libraryPath) {
    // The connection is released at the end of this block, before the write, because
    // `markTaskJobInterrupted` writes through `db_`.
    std::optional<ScanJobRecord> row;
    {
        auto c = conn();
        if (!c) return fail(c.error());
        auto r = store::loadLatestRunningTaskJobByLibrary(*c, libraryPath);
        if (!r) return fail(r.error());
        row = std::move(*r);
    }
    if (!row) return std::optional<ScanJobRecord>();
    // A running row that this process does not track is left over from a previous process. It is
    // closed as interrupted and reported as no blocker, so a new start may proceed.
    if (isTaskJobTracked(*row)) return row;
    if (auto s = markTaskJobInterrupted(*row); !s) return fail(s.error());
    logf("mark interrupted task job {} for {} as failed because it is not active in the current process", row->id,
         row->libraryPath);
    return std::optional<ScanJobRecord>();
}

Status TaskRuntime::markTaskJobInterrupted(ScanJobRecord job) {
    Time now = Time::now();
    job.status = store::kStatusFailed;
    job.message = "任务已中断，请重新开始";
    job.error = "unfinished task is not active in current process";
    // The current path is cleared because a closed job no longer works on any file.
    job.currentPath.clear();
    job.updatedAt = now;
    job.finishedAt = now;
    return store::updateScanJob(db_, job);
}

Status TaskRuntime::markTaskJobStopped(ScanJobRecord job) {
    Time now = Time::now();
    job.status = store::kStatusFailed;
    // Message and error texts come from the job's kind, so a stopped persons job reads differently
    // from a stopped scan.
    job.message = taskStoppedMessage(job.taskKind);
    job.error = taskStoppedError(job.taskKind);
    job.currentPath.clear();
    job.updatedAt = now;
    job.finishedAt = now;
    return store::updateScanJob(db_, job);
}

std::optional<Context> TaskRuntime::cancelTrackedTaskJob(const ScanJobRecord& job) {
    std::string path = normalizeLibraryRootPath(job.libraryPath);
    uint64_t serial = 0;
    Context done;
    {
        std::shared_lock g(mu_);
        auto it = active_.find(path);
        if (job.id <= 0 || it == active_.end() || it->second.jobID != job.id) return std::nullopt;
        // The serial and done context are copied under a shared lock. The cancel itself runs
        // outside `mu_`, and the caller waits on `done`.
        serial = it->second.run.serial();
        done = it->second.run.done();
    }
    runs_.cancel(serial);
    return done;
}

std::optional<Context> TaskRuntime::requestPauseTaskJob(const ScanJobRecord& job) {
    std::string path = normalizeLibraryRootPath(job.libraryPath);
    std::unique_lock g(mu_);
    auto it = active_.find(path);
    if (job.id <= 0 || it == active_.end() || it->second.jobID != job.id) return std::nullopt;
    // This only records the request, keyed by library. The runner learns of it through
    // `isTaskPauseRequested`; nothing here interrupts the runner.
    pauses_[path] = job.id;
    return it->second.run.done();
}

bool TaskRuntime::isTaskPauseRequested(const ScanJobRecord& job) const {
    std::string path = normalizeLibraryRootPath(job.libraryPath);
    std::shared_lock g(mu_);
    auto it = pauses_.find(path);
    // The job id must match, so a pause recorded for an earlier job of the same library does not
    // apply to a later one.
    return job.id > 0 && it != pauses_.end() && it->second == job.id;
}

Status TaskRuntime::stopTaskJobByLibrary(std::string_view libraryPath) {
    auto job = loadBlockingTaskJobByLibrary(libraryPath);
    if (!job) return fail(job.error());
    // The lookup may already have closed an untracked row as interrupted; in that case there is
    // nothing left to stop.
    if (!*job) return ok();
    if (auto done = cancelTrackedTaskJob(**job)) {
        return waitForStoppedTask(done, fmt::format("library task for {}", normalizeLibraryRootPath(libraryPath)),
                                  options_.stopWait);
    }
    // This is reached only when the run ended between the lookup and the cancel. The row is then
    // closed as stopped here.
    return markTaskJobStopped(**job);
}

Status TaskRuntime::pausePersonsTaskJobByLibrary(std::string_view libraryPath) {
    std::string path = normalizeLibraryRootPath(libraryPath);
    std::optional<ScanJobRecord> row;
    {
        auto c = conn();
        if (!c) return fail(c.error());
        auto r = store::loadLatestRunningTaskJobByKindAndLibrary(*c, store::kTaskKindPersons, path);
        if (!r) return fail(r.error());
        row = std::move(*r);
    }
    if (!row) return ok();
    auto done = requestPauseTaskJob(*row);
    // A running persons row that this process does not track cannot be paused and returns an
    // error.
    if (!done) return fail("当前视频库没有可暂停的人脸分类任务");
    return waitForStoppedTask(done, fmt::format("persons task for {} to pause", path), options_.stopWait);
}

Result<bool> TaskRuntime::hasPausedPersonsTaskForLibrary(std::string_view libraryPath) {
    auto c = conn();
    if (!c) return fail(c.error());
    auto paused = store::loadLatestPausedTaskJobByKindAndLibrary(*c, store::kTaskKindPersons, libraryPath);
    if (!paused) return fail(paused.error());
    if (!*paused) return false;
    auto latest = store::loadLatestTaskJobByKindAndLibrary(*c, store::kTaskKindPersons, libraryPath);
    if (!latest) return fail(latest.error());
    // A paused persons job counts only while it is still the library's newest persons job. A later
    // persons run supersedes it.
    return *latest && (*latest)->id == (*paused)->id;
}

Status waitForStoppedTask(const std::optional<Context>& done, std::string_view label,
                          std::chrono::milliseconds timeout) {
    // No done context means nothing was running, so there is nothing to wait for.
    if (!done) return ok();
    if (done->waitFor(timeout)) return ok();
    return fail(fmt::format("wait for {} to stop: timeout after {}", label, shortDuration(timeout)));
}

std::string shortDuration(std::chrono::milliseconds d) {
    int64_t ms = d.count();
    // Durations under one second print whole milliseconds, e.g. 500 → "500ms".
    if (ms < 1000) return fmt::format("{}ms", ms);
    auto seconds = [](int64_t msPart) {
        // Seconds keep up to three decimals with trailing zeros and the point stripped: 1500 →
        // "1.5s", 2000 → "2s", 0 → "0s".
        std::string s = fmt::format("{}.{:03}", msPart / 1000, msPart % 1000);
        while (s.back() == '0') s.pop_back();
        if (s.back() == '.') s.pop_back();
        return s + "s";
    };
    if (ms < 60000) return seconds(ms);
    int64_t minutes = ms / 60000;
    // For example, 61500 → "1m1.5s" and 60000 → "1m0s".
    if (minutes < 60) return fmt::format("{}m{}", minutes, seconds(ms % 60000));
    // For example, 3723000 ms is 62 minutes plus 3000 ms, which prints as "1h2m3s".
    return fmt::format("{}h{}m{}", minutes / 60, minutes % 60, seconds(ms % 60000));
}

// ---- Current status -----------------------------------------------------------

void TaskRuntime::setStatus(ScanStatus status) {
    // `statusMu_` guards only the status; it is separate from `mu_`, which guards the runs.
    std::unique_lock g(statusMu_);
    status_ = std::move(status);
}

void TaskRuntime::clearStatusForLibrary(std::string_view libraryPath) {
    std::string path = normalizeLibraryRootPath(libraryPath);
    if (path.empty()) return;
    std::unique_lock g(statusMu_);
    // The status is reset only when it belongs to the given library; otherwise another library's
    // status is kept.
    if (normalizeLibraryRootPath(status_.libraryPath) == path) status_ = ScanStatus{};
}

ScanStatus TaskRuntime::currentStatus() const {
    std::shared_lock g(statusMu_);
    return status_;
}

Result<ScanStatus> TaskRuntime::currentStatusForLibrary(std::string_view libraryPath) {
    std::string path = normalizeLibraryRootPath(libraryPath);
    ScanStatus current = currentStatus();
    // A blank path returns whatever status is current. A different library falls back to its
    // newest stored row, or to an empty status when it has none.
    if (path.empty() || normalizeLibraryRootPath(current.libraryPath) == path) return current;
    auto c = conn();
    if (!c) return fail(c.error());
    auto row = store::loadLatestTaskJobByLibrary(*c, path);
    if (!row) return fail(row.error());
    if (!*row) return ScanStatus{};
    return snapshot(**row);
}

Result<ScanStatus> TaskRuntime::currentStatusForTaskKindAndLibrary(std::string_view kind,
                                                                   std::string_view libraryPath) {
    std::string path = normalizeLibraryRootPath(libraryPath);
    std::string k = store::normalizeTaskKind(kind);
    if (path.empty()) return ScanStatus{};
    ScanStatus current = currentStatus();
    // The in-memory status is reused only when both library and kind match. Otherwise the newest
    // stored row of that kind and library is read.
    if (normalizeLibraryRootPath(current.libraryPath) == path && store::normalizeTaskKind(current.taskKind) == k) {
        return current;
    }
    std::optional<ScanJobRecord> row;
    {
        auto c = conn();
        if (!c) return fail(c.error());
        auto r = store::loadLatestTaskJobByKindAndLibrary(*c, k, path);
        if (!r) return fail(r.error());
        row = std::move(*r);
    }
    if (!row) return ScanStatus{};
    // A paused persons row may trail its checkpoint, so the repair runs before the snapshot.
    if (auto s = repairPausedPersonsJobProgressFromCheckpoint(*row); !s) return fail(s.error());
    return snapshot(*row);
}

Result<std::map<std::string, ScanStatus>> TaskRuntime::currentStatusesForLibraries(
    const std::vector<store::LibraryRecord>& libraries) {
    std::map<std::string, ScanStatus> out;
    for (const auto& lib : libraries) {
        std::string root = normalizeLibraryRootPath(lib.rootPath);
        if (root.empty()) continue;
        auto s = currentStatusForLibrary(root);
        if (!s) return fail(s.error());
        // Idle statuses with no message and no times are omitted. The first failing library aborts
        // the whole map.
        if (!s->running && isBlank(s->message) && s->startedAt.isZero() && s->finishedAt.isZero()) continue;
        out[root] = std::move(*s);
    }
    return out;
}

Status TaskRuntime::repairPausedPersonsJobProgressFromCheckpoint(ScanJobRecord& job) {
    if (trim(job.taskKind) != store::kTaskKindPersons || job.status != store::kStatusPaused) return ok();
    if (!options_.loadPersonCheckpointCounts) return ok();
    auto cp = options_.loadPersonCheckpointCounts(job.id);
    if (!cp) return fail(cp.error());
    if (!*cp) return ok();
    int64_t processed = (*cp)->processedVideos;
    int64_t targets = (*cp)->targetVideos;
    // If the row already matches the checkpoint, nothing is written. For example, with checkpoint
    // 40 of 100 and a row at 35/100, current and scanned progress become 40 and the total stays
    // 100. A target of 0 leaves the total untouched.
    if (job.progressCurrent == processed && job.scannedVideos == processed &&
        (targets == 0 || targets == job.progressTotal)) {
        return ok();
    }
    job.progressCurrent = processed;
    job.scannedVideos = processed;
    if (targets > 0) job.progressTotal = targets;
    return store::updateScanJob(db_, job);
}

// ---- Starts ---------------------------------------------------------------------

ScanJobRecord TaskRuntime::launch(const ScanJobRecord& job, const TaskRunner& runner, bool publish,
                                  KeyedRuns::Run handle) {
    // Restore and busy-resume pass false and publish no status of their own here.
    if (publish) {
        ScanStatus s = snapshot(job);
        s.running = true;
        s.taskKind = store::normalizeTaskKind(job.taskKind);
        setStatus(std::move(s));
    }
    // The job is tracked before its thread starts, so it is already active when the runner begins.
    // It is untracked after the runner returns, which ends the run and wakes any stop or pause
    // waiters.
    TaskRun run = track(job, std::move(handle));
    spawn([this, run, job, runner] {
        runner(*this, run, job);
        untrackTaskJob(run);
    });
    return job;
}

Result<ScanJobRecord> TaskRuntime::startTaskJob(std::string_view libraryPath, std::string_view kind,
                                                const TaskJobCreator& create) {
    std::string path = normalizeLibraryRootPath(libraryPath);
    // A kind without a runner fails before the start lock is taken or any row is written.
    TaskRunner runner = runnerFor(kind);
    if (!runner) return fail(fmt::format("no runner for {} task jobs", store::normalizeTaskKind(kind)));
    // The start lock is held until `launch` returns. The blocking check, job creation and tracking
    // therefore form one step per library.
    auto lock = startLocks_.lock(path);
    // A library held for its deletion answers like a busy one, before any
    // row is written; a start that registered first is stopped by the
    // deletion, which takes this lock after it.
    KeyedRuns::Run handle = runs_.start(path);
    if (!handle) return fail(Error(taskConflictMessage(kind), &kErrTaskConflict));
    auto blocking = blockingJobLocked(path);
    if (!blocking) return fail(blocking.error());
    // The conflict message names the kind of the blocking job, not the kind being started.
    if (*blocking) return fail(Error(taskConflictMessage((*blocking)->taskKind), &kErrTaskConflict));
    ScanJobRecord job;
    {
        auto c = conn();
        if (!c) return fail(c.error());
        auto created = create(*c, path, Time::now());
        if (!created) return fail(created.error());
        job = std::move(*created);
    }
    return launch(job, runner, true, std::move(handle));
}

Result<ScanJobRecord> TaskRuntime::startScanWithSource(std::string_view libraryPath,
                                                       std::string_view triggerSource) {
    // The trigger source is copied into an owned string before the lambda captures it.
    std::string source(triggerSource);
    return startTaskJob(libraryPath, store::kTaskKindScan,
                        [source](store::Conn& c, const std::string& path, const Time& now) {
                            return store::createScanJob(c, path, source, now);
                        });
}

Result<ScanJobRecord> TaskRuntime::startScan(std::string_view libraryPath) {
    return startScanWithSource(libraryPath, store::kTriggerManual);
}

void TaskRuntime::resumeTaskJobAfterBusy(ScanJobRecord job) {
    if (job.id <= 0) return;
    spawn([this, job] {
        // The counted thread first sleeps `busyResumeDelay`. It then re-checks everything under
        // the start lock and gives up, with a log line, on any failed check.
        std::this_thread::sleep_for(options_.busyResumeDelay);
        std::string path = normalizeLibraryRootPath(job.libraryPath);
        TaskRunner runner = runnerFor(job.taskKind);
        if (!runner || path.empty()) return;
        auto lock = startLocks_.lock(path);
        {
            std::shared_lock g(mu_);
            // A library already running another job is left alone.
            if (active_.count(path)) {
                logf("skip resuming task job {} for {}: the library runs another job", job.id, path);
                return;
            }
        }
        KeyedRuns::Run handle = runs_.start(path);
        if (!handle) {
            logf("skip resuming task job {} for {}: the library is being deleted", job.id, path);
            return;
        }
        auto c = conn();
        if (!c) {
            logf("skip resuming task job {} for {}: {}", job.id, path, c.error().message());
            return;
        }
        auto newest = store::loadLatestRunningTaskJobByLibrary(*c, path);
        if (!newest) {
            logf("skip resuming task job {} for {}: {}", job.id, path, newest.error().message());
            return;
        }
        // The job is relaunched only if it is still the library's newest running row; a newer row
        // has superseded it.
        if (!*newest || (*newest)->id != job.id) {
            logf("skip resuming task job {} for {}: the job is no longer the library's active one", job.id, path);
            return;
        }
        // No status is published. The handle taken above becomes the relaunched run's handle.
        launch(job, runner, false, std::move(handle));
    });
}

}  // namespace selvane::scan
