/*
 * Exercises the task runtime that lives in the process. It covers racing starts for one library,
 * rows left active with no run behind them, conflicts between kinds, stopping within a wait limit,
 * runs tracked by job and serial, pause requests for persons jobs, and resuming after a busy
 * database. The runtime and the scan and persons runners come from the fixture, and the runners
 * record the job ids they ran.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "scan/task_fixture.hpp"

namespace selvane::scan {
namespace {

using selvane::store::testing::q;
using task_test::TaskRuntimeTest;

// Builds a record with only the fields the tracking and pause calls read: id, kind and library.
store::ScanJobRecord record(int64_t id, const std::string& kind, const std::string& library) {
    store::ScanJobRecord job;
    job.id = id;
    job.taskKind = kind;
    job.libraryPath = library;
    return job;
}

// Fifty threads spin on go so that their starts really race. Exactly one must win, and the other
// 49 get the scan conflict text.
TEST_F(TaskRuntimeTest, FiftyConcurrentStartsForOneLibraryGiveExactlyOneJob) {
    auto& tasks = runtime();
    std::atomic<bool> go{false};
    std::atomic<int> started{0};
    std::vector<std::string> refusals(50);
    std::vector<std::thread> threads;
    for (int i = 0; i < 50; ++i) {
        threads.emplace_back([&, i] {
            while (!go) std::this_thread::yield();
            // Odd threads pass "/lib" and even ones " /lib/ ", so the race also checks that both
            // spellings name the same library.
            auto r = tasks.startScan(i % 2 ? "/lib" : " /lib/ ");
            if (r) ++started;
            else refusals[i] = r.error().message();
        });
    }
    go = true;
    for (auto& t : threads) t.join();
    EXPECT_EQ(started.load(), 1);
    int conflicts = 0;
    for (const auto& msg : refusals) conflicts += msg == "当前视频库正在扫描，请稍后再试";
    EXPECT_EQ(conflicts, 49);
    EXPECT_EQ(one("SELECT COUNT(*) FROM scan_jobs"), "1");
    EXPECT_EQ(one("SELECT status FROM scan_jobs"), "running");
    // No loser took the winner's fresh running row for an orphan and marked it interrupted.
    EXPECT_EQ(one("SELECT COUNT(*) FROM scan_jobs WHERE message = '任务已中断，请重新开始'"), "0");
}

// Rows active in the table but not tracked by this process are orphans. Start fails the newest one
// and still creates its own job.
TEST_F(TaskRuntimeTest, StartMarksAnUntrackedActiveRowInterruptedAndGoesAhead) {
    auto& tasks = runtime();
    int64_t orphan = jobRow("/lib", "persons", "running", "2024-01-02T00:00:00Z");
    int64_t older = jobRow("/lib", "scan", "pending", "2024-01-01T00:00:00Z");
    auto started = tasks.startScan("/lib");
    ASSERT_TRUE(started) << started.error().message();
    // The orphan becomes failed with the interrupted message and error text, and it gets a finish
    // time.
    EXPECT_EQ(col(orphan, "status || '|' || message || '|' || error_text || '|' || (finished_at IS NOT NULL)"),
              "failed|任务已中断，请重新开始|unfinished task is not active in current process|1");
    EXPECT_TRUE(logged(fmt::format(
        "mark interrupted task job {} for /lib as failed because it is not active in the current process", orphan)));
    // One call examines only the newest active row.
    EXPECT_EQ(col(older, "status"), "pending");
    EXPECT_TRUE(tasks.isTaskJobTracked(*started));
}

// A tracked persons job blocks a scan of the same library. The refusal names the blocking kind,
// not the kind being started.
TEST_F(TaskRuntimeTest, StartIsRefusedWithTheBlockingJobsConflictMessage) {
    auto& tasks = runtime();
    ASSERT_TRUE(tasks.startTaskJob("/lib", "persons", [](store::Conn& c, const std::string& p, const Time& now) {
        return store::createPersonsJob(c, p, now);
    }));
    auto second = tasks.startScan("/lib");
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message(), "当前视频库正在重建人脸分类，请稍后再试");
    // The automatic scan passes over a busy library on this kind.
    EXPECT_TRUE(second.error().is(kErrTaskConflict));
    EXPECT_EQ(tasks.currentStatus().taskKind, "persons");
    EXPECT_TRUE(tasks.currentStatus().running);
    // A conflict is per library: another library starts at once.
    EXPECT_TRUE(tasks.startScan("/other"));
}

// The runner never returns after cancel, so the stop gives up after the 20 ms stopWait. The error
// shows the normalised path and the shortDuration text.
TEST_F(TaskRuntimeTest, StopOfARunnerThatIgnoresCancellationTimesOut) {
    stopWait = std::chrono::milliseconds(20);
    scanRunner.ignoreCancel = true;
    auto& tasks = runtime();
    ASSERT_TRUE(tasks.startScan("/lib"));
    auto stopped = tasks.stopTaskJobByLibrary("/lib/");
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().message(), "wait for library task for /lib to stop: timeout after 20ms");
}

// Stop returns only after the runner has written its failed, stopped row and been untracked.
// Stopping a library with no task succeeds.
TEST_F(TaskRuntimeTest, StopWaitsForTheRunnerToWriteItsStoppedRow) {
    auto& tasks = runtime();
    auto job = tasks.startScan("/lib");
    ASSERT_TRUE(job);
    scanRunner.awaitRuns(1);
    ASSERT_TRUE(tasks.stopTaskJobByLibrary("/lib"));
    EXPECT_FALSE(tasks.isTaskJobTracked(*job));
    EXPECT_EQ(col(job->id, "status || '|' || message || '|' || error_text"),
              "failed|扫描已停止|video library scan stopped because the library is being deleted");
    EXPECT_TRUE(tasks.stopTaskJobByLibrary("/idle"));
}

// The cases are 30000 ms as "30s", a fraction as "1.5s", under a second in milliseconds, and over
// a minute as "2m0s".
TEST_F(TaskRuntimeTest, ShortDurationsPrintTheWayTheTimeoutErrorShowsThem) {
    struct Case {
        int64_t ms;
        std::string text;
    };
    for (const auto& tc : std::vector<Case>{{30000, "30s"}, {1500, "1.5s"}, {250, "250ms"}, {120000, "2m0s"}}) {
        EXPECT_EQ(shortDuration(std::chrono::milliseconds(tc.ms)), tc.text);
    }
}

// Tracking one job twice gives two runs. Untracking the older run later leaves the newer one
// tracked. Cancel reaches only the current run's context, and the returned done fires once that
// run is untracked.
TEST_F(TaskRuntimeTest, ALateUntrackOfAnOldRunKeepsTheNewerRunOfTheSameJob) {
    auto& tasks = runtime();
    store::ScanJobRecord job = record(7, "scan", "/lib");
    TaskRun first = tasks.trackTaskJob(job);
    TaskRun second = tasks.trackTaskJob(job);
    tasks.untrackTaskJob(first);
    EXPECT_TRUE(tasks.isTaskJobTracked(job));
    EXPECT_FALSE(second.ctx.done());
    auto done = tasks.cancelTrackedTaskJob(job);
    ASSERT_TRUE(done);
    EXPECT_TRUE(second.ctx.done());
    EXPECT_FALSE(first.ctx.done());
    tasks.untrackTaskJob(second);
    EXPECT_TRUE(done->done());
    EXPECT_FALSE(tasks.isTaskJobTracked(job));

    // A record with id 0 cannot be tracked, which shows as serial 0.
    TaskRun untrackable = tasks.trackTaskJob(record(0, "scan", "/lib"));
    EXPECT_EQ(untrackable.serial, 0u);
}

// A pause request is keyed to one job id: job 4 in the same library is neither paused nor
// pausable. Tracking job 5 again clears its request.
TEST_F(TaskRuntimeTest, PauseRequestsBelongToOneJobAndEndAtTheNextTrack) {
    auto& tasks = runtime();
    store::ScanJobRecord job = record(5, "persons", "/lib");
    store::ScanJobRecord older = record(4, "persons", "/lib");
    tasks.trackTaskJob(job);
    ASSERT_TRUE(tasks.requestPauseTaskJob(job));
    EXPECT_TRUE(tasks.isTaskPauseRequested(job));
    EXPECT_FALSE(tasks.isTaskPauseRequested(older));
    EXPECT_FALSE(tasks.requestPauseTaskJob(older));
    tasks.trackTaskJob(job);
    EXPECT_FALSE(tasks.isTaskPauseRequested(job));
}

// With no persons row, pausing is a no-op success. A running row that this process does not track
// is an error.
TEST_F(TaskRuntimeTest, PausingNeedsATrackedPersonsJob) {
    auto& tasks = runtime();
    EXPECT_TRUE(tasks.pausePersonsTaskJobByLibrary("/lib"));
    jobRow("/lib", "persons", "running", "2024-01-01T00:00:00Z");
    auto paused = tasks.pausePersonsTaskJobByLibrary("/lib");
    ASSERT_FALSE(paused);
    EXPECT_EQ(paused.error().message(), "当前视频库没有可暂停的人脸分类任务");
}

// The completed row is inserted later, so it has the higher id, though its updated_at is older.
// After it, the paused row no longer counts, so "newest" here does not follow updated_at.
TEST_F(TaskRuntimeTest, PausedPersonsTaskCountsOnlyWhenItIsTheNewestPersonsJob) {
    auto& tasks = runtime();
    int64_t paused = jobRow("/lib", "persons", "paused", "2024-01-02T00:00:00Z");
    EXPECT_TRUE(*tasks.hasPausedPersonsTaskForLibrary("/lib"));
    jobRow("/lib", "persons", "completed", "2024-01-01T00:00:00Z");
    EXPECT_FALSE(*tasks.hasPausedPersonsTaskForLibrary("/lib"));
    (void)paused;
}

// A busy resume runs the same job id again to completion. If a start has meanwhile marked the row
// interrupted and taken the library, the resume does not run it.
TEST_F(TaskRuntimeTest, BusyResumeRunsTheSameJobAgainUnlessAnotherJobTookTheLibrary) {
    auto& tasks = runtime();
    // Released up front, so the persons run can finish and waitForRunners returns.
    personsRunner.release();
    int64_t id = jobRow("/lib", "persons", "running", "2024-01-01T00:00:00Z");
    auto job = *loadScanJobByID(id);
    tasks.resumeTaskJobAfterBusy(job);
    tasks.waitForRunners();
    EXPECT_EQ(personsRunner.ran(), (std::vector<int64_t>{id}));
    EXPECT_EQ(col(id, "status"), "completed");

    // In the pause a start took the row for an orphan and began its own job.
    int64_t busy = jobRow("/other", "persons", "running", "2024-01-01T00:00:00Z");
    auto busyJob = *loadScanJobByID(busy);
    ASSERT_TRUE(tasks.startScan("/other"));
    tasks.resumeTaskJobAfterBusy(busyJob);
    scanRunner.release();
    tasks.waitForRunners();
    EXPECT_EQ(personsRunner.ran(), (std::vector<int64_t>{id}));
    EXPECT_EQ(col(busy, "message"), "任务已中断，请重新开始");
}

}  // namespace
}  // namespace selvane::scan
