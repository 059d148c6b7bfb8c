// The in-memory side of task jobs (library scans, persons rebuilds,
// name-category rebuilds): which run of which job this process drives for
// each library, its cancel function, its done signal and a requested pause;
// the one current task status; the starts; the start-up restore; the
// auto-scan loop.
//
// One active job per library. Every start holds that library's start lock
// across the blocking-job check, the row's creation (or reopening), the
// status publish and the tracking, and the blocking lookup takes the same
// lock, so a row that a start has created but not yet tracked is never taken
// for an orphan. A start registers its run with the library's runs first,
// under that lock, so a library held for its deletion refuses it before any
// row is written. Each tracked run has its own serial: a late untrack of an
// old run never clears a newer run of the same library (or the same job).
//
// Each kind plugs in as one runner (setRunner). A runner gets a TaskRun whose
// context is cancelled by a stop, and untracks the run on every way out (the
// runtime untracks it once more when the runner returns; that is a no-op
// when the runner did). Shutdown does not cancel runners: their rows stay
// "running" and the next start restores them.
//
// Locks: mu_ guards the tracking maps, statusMu_ the current status; neither
// is held across a database call, a wait or a runner, and never both.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/context.hpp"
#include "core/error.hpp"
#include "core/keyed_runs.hpp"
#include "core/library_work.hpp"
#include "core/time.hpp"
#include "scan/task_status.hpp"
#include "store/db.hpp"
#include "store/library_store.hpp"
#include "store/task_job_store.hpp"

namespace selvane::scan {

class TaskRuntime;

// One run of a tracked job. serial 0: the job was not trackable (no id or a
// blank library) and ctx never ends.
struct TaskRun {
    int64_t jobID = 0;
    std::string libraryPath;
    uint64_t serial = 0;
    Context ctx;
};

using TaskRunner = std::function<void(TaskRuntime&, const TaskRun&, store::ScanJobRecord)>;

// Creates or reopens the row of a start, under the library's start lock and
// after the blocking check; gets the normalised path and the current time.
using TaskJobCreator =
    std::function<Result<store::ScanJobRecord>(store::Conn&, const std::string& libraryPath, const Time& now)>;

// Processed and target video counts of a persons job's checkpoint.
struct PersonCheckpointCounts {
    int64_t processedVideos = 0;
    int64_t targetVideos = 0;
};

struct TaskRuntimeOptions {
    std::chrono::milliseconds stopWait{30000};        // stop and pause waits
    std::chrono::milliseconds busyResumeDelay{2000};  // persons busy recovery
    std::chrono::milliseconds autoScanTick{30000};
    std::function<Time()> now = [] { return Time::now(); };  // the auto-scan clock
    // The persons checkpoint of a job; unset until the persons pipeline plugs
    // it in (then nothing is repaired).
    std::function<Result<std::optional<PersonCheckpointCounts>>(int64_t jobID)> loadPersonCheckpointCounts;
    // The failed persons jobs the start-up restore takes up again (died of a
    // busy database, kept a checkpoint), newest first; unset: none.
    std::function<Result<std::vector<store::ScanJobRecord>>(store::Conn& c)> listRecoverableBusyPersonsJobs;
};

class TaskRuntime : public LibraryWork {
public:
    explicit TaskRuntime(store::Db& db, TaskRuntimeOptions options = {});
    // Stops the auto-scan loop and waits for the runners started here.
    ~TaskRuntime();
    TaskRuntime(const TaskRuntime&) = delete;
    TaskRuntime& operator=(const TaskRuntime&) = delete;

    store::Db& db() { return db_; }
    const TaskRuntimeOptions& options() const { return options_; }

    // The runner of a kind ("scan", "persons", "name_categories").
    void setRunner(std::string_view kind, TaskRunner runner);
    bool hasRunner(std::string_view kind) const;

    // ---- Tracking ----
    // Registers and tracks the run; untrackable (serial 0) while the
    // library is held. A run of the library tracked before it is replaced.
    TaskRun trackTaskJob(const store::ScanJobRecord& job);
    // Removes the library's entries when they belong to this run, then
    // raises its done signal.
    void untrackTaskJob(const TaskRun& run);
    bool isTaskJobTracked(const store::ScanJobRecord& job) const;
    // The library's newest pending or running row when this process runs it;
    // an untracked one is written failed ("任务已中断，请重新开始") and blocks nothing.
    Result<std::optional<store::ScanJobRecord>> loadBlockingTaskJobByLibrary(std::string_view libraryPath);
    Status markTaskJobInterrupted(store::ScanJobRecord job);
    Status markTaskJobStopped(store::ScanJobRecord job);
    // The job's done signal when it is the library's active job.
    std::optional<Context> cancelTrackedTaskJob(const store::ScanJobRecord& job);
    std::optional<Context> requestPauseTaskJob(const store::ScanJobRecord& job);
    bool isTaskPauseRequested(const store::ScanJobRecord& job) const;
    // Cancels the library's blocking job and waits for it to end.
    Status stopTaskJobByLibrary(std::string_view libraryPath);
    // Asks the library's running persons job to pause after its current video
    // and waits for it.
    Status pausePersonsTaskJobByLibrary(std::string_view libraryPath);
    Result<bool> hasPausedPersonsTaskForLibrary(std::string_view libraryPath);

    // ---- Current status ----
    void setStatus(ScanStatus status);
    ScanStatus currentStatus() const;
    // Resets the current status to the zero record when it belongs to the
    // library (its path, cleaned, equals the cleaned path).
    void clearStatusForLibrary(std::string_view libraryPath);
    Result<ScanStatus> currentStatusForLibrary(std::string_view libraryPath);
    Result<ScanStatus> currentStatusForTaskKindAndLibrary(std::string_view kind, std::string_view libraryPath);
    Result<std::map<std::string, ScanStatus>> currentStatusesForLibraries(
        const std::vector<store::LibraryRecord>& libraries);
    Status repairPausedPersonsJobProgressFromCheckpoint(store::ScanJobRecord& job);

    // ---- Starts ----
    // Blocking check, creation through `create`, status publish, tracking and
    // the kind's runner on a new thread. A busy library is refused with its
    // conflict message as the whole error text.
    Result<store::ScanJobRecord> startTaskJob(std::string_view libraryPath, std::string_view kind,
                                              const TaskJobCreator& create);
    Result<store::ScanJobRecord> startScanWithSource(std::string_view libraryPath, std::string_view triggerSource);
    Result<store::ScanJobRecord> startScan(std::string_view libraryPath);
    // Runs the job again under its own id after the busy delay, unless
    // meanwhile its library got another job or its row stopped being the
    // library's newest active one (a start took it for an orphan).
    void resumeTaskJobAfterBusy(store::ScanJobRecord job);

    // ---- Start-up restore ----
    Status restoreScanState();

    // ---- Auto-scan ----
    // Root paths of the libraries due at now, most overdue first.
    Result<std::vector<std::string>> nextAutoScanLibraryPaths(const Time& now);
    // When the library's newest failed automatic scan ended, if it has one.
    Result<std::optional<Time>> lastFailedAutoScanEnd(const std::string& rootPath);
    // One tick: starts an automatic scan of every due library.
    void runAutoScanTick(const Time& now);
    void startAutoScanLoop();
    void stopAutoScanLoop();

    // Blocks until every runner and delayed resume started here has ended.
    void waitForRunners();

    // The library's work: deletion holds and stops its task job, start-up
    // restores task jobs. A shutdown only ends the auto-scan loop: running
    // jobs keep their rows "running" and the next start restores them.
    Status stopLibrary(std::string_view libraryPath) override { return stopTaskJobByLibrary(libraryPath); }
    Status restoreInterrupted() override { return restoreScanState(); }
    void shutdown() override { stopAutoScanLoop(); }

protected:
    KeyedRuns& libraryRuns() override { return runs_; }

private:
    struct Active {
        int64_t jobID = 0;
        KeyedRuns::Run run;  // its context is the runner's, its done signal the stop's wait
    };

    Result<std::optional<store::ScanJobRecord>> blockingJobLocked(const std::string& libraryPath);
    TaskRunner runnerFor(std::string_view kind) const;
    TaskRun track(const store::ScanJobRecord& job, KeyedRuns::Run handle);
    store::ScanJobRecord launch(const store::ScanJobRecord& job, const TaskRunner& runner, bool publish,
                                KeyedRuns::Run handle);
    void spawn(std::function<void()> fn);
    Result<store::Conn> conn();

    store::Db& db_;
    TaskRuntimeOptions options_;

    // The runs by library, each with its cancel and done signal; a hold of
    // a library refuses its starts.
    KeyedRuns runs_;
    mutable std::shared_mutex mu_;
    std::map<std::string, TaskRunner> runners_;
    std::map<std::string, Active> active_;
    std::map<std::string, int64_t> pauses_;

    mutable std::shared_mutex statusMu_;
    ScanStatus status_;

    KeyedLocks startLocks_;

    std::mutex threadsMu_;
    std::condition_variable threadsCv_;
    int threads_ = 0;

    std::mutex autoScanMu_;
    std::thread autoScanThread_;
    CancelFunc autoScanStop_;
};

// Waits for a done signal up to timeout; none returns at once. Timeout:
// "wait for <label> to stop: timeout after <timeout>" (30 s print as "30s").
Status waitForStoppedTask(const std::optional<Context>& done, std::string_view label,
                          std::chrono::milliseconds timeout);
// A duration in its short form: "30s", "1.5s", "250ms", "2m0s".
std::string shortDuration(std::chrono::milliseconds d);

}  // namespace selvane::scan
