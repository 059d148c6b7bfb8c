// Fixture for the task runtime tests: a fresh database, a runtime with
// millisecond waits, a fake runner that holds its job until released (or
// cancelled, unless told to ignore that), and the log lines written meanwhile.
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "core/log.hpp"
#include "persons/persons_hooks.hpp"
#include "scan/task_runtime.hpp"
#include "store/database_fixture.hpp"

namespace task_test {

using selvane::Time;
using selvane::scan::TaskRun;
using selvane::scan::TaskRunner;
using selvane::scan::TaskRuntime;
using selvane::scan::TaskRuntimeOptions;
using selvane::store::ScanJobRecord;

// Runs jobs the way a real runner ends them: completed when released,
// written stopped when its run is cancelled.
class FakeRunner {
public:
    // When true, a cancelled run keeps waiting until release(), like a runner that ignores a stop.
    bool ignoreCancel = false;

    // The lambda captures this, so the FakeRunner must outlive every run; TaskRuntimeTest's
    // TearDown releases and waits first. Each run records its job id, waits for release or
    // cancellation, then writes the job stopped or completed and untracks it.
    TaskRunner runner() {
        return [this](TaskRuntime& rt, const TaskRun& run, ScanJobRecord job) {
            // The hook takes mu_ before notifying, so the wake-up cannot slip between the
            // predicate check and the wait.
            uint64_t hook = run.ctx.onDone([this] {
                std::lock_guard g(mu_);
                cv_.notify_all();
            });
            std::unique_lock g(mu_);
            ran_.push_back(job.id);
            cv_.notify_all();
            cv_.wait(g, [&] { return released_ || (!ignoreCancel && run.ctx.done()); });
            // If both happened, release wins and the job completes.
            bool stopped = !released_;
            // mu_ is released before the runtime calls, so release() and awaitRuns() are not held
            // up by the database writes.
            g.unlock();
            run.ctx.removeOnDone(hook);
            if (stopped) {
                (void)rt.markTaskJobStopped(job);
            } else {
                job.status = "completed";
                job.updatedAt = Time::now();
                job.finishedAt = job.updatedAt;
                (void)selvane::store::updateScanJob(rt.db(), job);
            }
            // Untracked only after the row is written, so a waiter sees the final status.
            rt.untrackTaskJob(run);
        };
    }
    // released_ is never reset, so every later run of this runner completes at once.
    void release() {
        std::lock_guard g(mu_);
        released_ = true;
        cv_.notify_all();
    }
    // Blocks until n runs have begun.
    void awaitRuns(size_t n) {
        std::unique_lock g(mu_);
        cv_.wait(g, [&] { return ran_.size() >= n; });
    }
    std::vector<int64_t> ran() {
        std::lock_guard g(mu_);
        return ran_;
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<int64_t> ran_;
    bool released_ = false;
};

// Gives each test a database, a log-line collector and a runtime built on demand with both fake
// runners installed.
class TaskRuntimeTest : public selvane::store::testing::DatabaseTest {
protected:
    void SetUp() override {
        DatabaseTest::SetUp();
        // Lines from any thread are appended under logMu. The observer is removed only after the
        // runtime is gone, so late lines are kept.
        removeObserver = selvane::addLogObserver([this](const std::string& l) {
            std::lock_guard g(logMu);
            logs.push_back(l);
        });
    }
    void TearDown() override {
        // Releasing both runners lets any held job finish, so waitForRunners cannot block.
        scanRunner.release();
        personsRunner.release();
        if (rt) rt->waitForRunners();
        rt.reset();
        removeObserver();
        DatabaseTest::TearDown();
    }

    // stopWait and a zero busyResumeDelay always override the caller's values. A caller's list
    // function is kept if one is given. Calling it again replaces the earlier runtime.
    TaskRuntime& runtime(TaskRuntimeOptions opts = {}) {
        opts.stopWait = stopWait;
        opts.busyResumeDelay = std::chrono::milliseconds(0);
        // The persons folder's list, as app hands it to the restore.
        if (!opts.listRecoverableBusyPersonsJobs)
            opts.listRecoverableBusyPersonsJobs = selvane::persons::listRecoverableBusyPersonsJobs;
        rt = std::make_unique<TaskRuntime>(*db, std::move(opts));
        rt->setRunner("scan", scanRunner.runner());
        rt->setRunner("persons", personsRunner.runner());
        return *rt;
    }

    int64_t jobRow(const std::string& lib, const std::string& kind, const std::string& status,
                   const std::string& updatedAt, selvane::store::testing::Values extra = {}) {
        // These four keys overwrite any same-named entries in extra. Values are quoted with q,
        // while other extra entries go in as given.
        extra["library_path"] = selvane::store::testing::q(lib);
        extra["task_kind"] = selvane::store::testing::q(kind);
        extra["status"] = selvane::store::testing::q(status);
        extra["updated_at"] = selvane::store::testing::q(updatedAt);
        // message defaults to "m" unless extra sets one.
        if (!extra.count("message")) extra["message"] = selvane::store::testing::q("m");
        return insert("scan_jobs", extra);
    }
    std::optional<ScanJobRecord> loadScanJobByID(int64_t id) {
        auto r = selvane::store::loadScanJob(
            c(), std::string("SELECT ") + selvane::store::kScanJobColumns + " FROM scan_jobs WHERE id = ?", {id});
        EXPECT_TRUE(r);
        // Empty if the query failed or no row has that id.
        return r ? *r : std::nullopt;
    }
    std::string col(int64_t id, const std::string& column) {
        // column is pasted into the SQL unquoted, so it may be a name or an expression.
        return one(fmt::format("SELECT {} FROM scan_jobs WHERE id = {}", column, id));
    }
    bool logged(const std::string& line) {
        std::lock_guard g(logMu);
        // Only an exact whole-line match counts.
        return std::find(logs.begin(), logs.end(), line) != logs.end();
    }

    // Set before runtime() to shorten how long a stop waits.
    std::chrono::milliseconds stopWait{30000};
    FakeRunner scanRunner;
    FakeRunner personsRunner;
    std::unique_ptr<TaskRuntime> rt;
    std::mutex logMu;
    std::vector<std::string> logs;
    std::function<void()> removeObserver;
};

}  // namespace task_test
