/*
 * Checks what restoreScanState does at startup. The newest unfinished scan_jobs row of a library
 * is resumed on its runner. Older unfinished rows of that library are closed as failed, and paused
 * rows are left as stored. A persons job that failed on a locked database and has a checkpoint is
 * reopened under its own id. The runtime's current status then comes from the restored row or the
 * newest row. The runners come from the fixture, and ran() lists the job ids each one was given.
 */
#include <gtest/gtest.h>

#include "scan/task_fixture.hpp"

namespace selvane::scan {
namespace {

using selvane::store::testing::q;

class TaskRestore : public task_test::TaskRuntimeTest {};

// The running persons row (day 1) loses to the newer scan row (day 2) of the same library. Only
// the scan runner gets a job, and the paused /other row is not resumed.
TEST_F(TaskRestore, NewestUnfinishedRowOfALibraryResumesAndTheOthersAreSuperseded) {
    int64_t persons = jobRow("/lib", "persons", "running", "2024-01-01T00:00:00Z");
    int64_t scan = jobRow("/lib", "scan", "running", "2024-01-02T00:00:00Z",
                          {{"message", q("正在扫描视频库并生成缩略图")}});
    int64_t paused = jobRow("/other", "persons", "paused", "2024-01-03T00:00:00Z");
    auto& tasks = runtime();
    ASSERT_TRUE(tasks.restoreScanState());
    scanRunner.awaitRuns(1);
    EXPECT_EQ(scanRunner.ran(), (std::vector<int64_t>{scan}));
    EXPECT_TRUE(personsRunner.ran().empty());
    EXPECT_TRUE(tasks.isTaskJobTracked(*loadScanJobByID(scan)));
    // One concatenated column checks four things at once: the status, the superseded message, the
    // error text and that finished_at was set.
    EXPECT_EQ(col(persons, "status || '|' || message || '|' || error_text || '|' || (finished_at IS NOT NULL)"),
              "failed|任务恢复已跳过：同视频库存在更新的未完成任务|skip restoring superseded task for the same "
              "library|1");
    EXPECT_EQ(col(paused, "status"), "paused");
    // The restored row keeps its message; the status shows the restore text.
    EXPECT_EQ(col(scan, "message"), "正在扫描视频库并生成缩略图");
    ScanStatus status = tasks.currentStatus();
    EXPECT_TRUE(status.running);
    EXPECT_EQ(status.libraryPath, "/lib");
    EXPECT_EQ(status.message, "正在恢复上次未完成的扫描任务");
    EXPECT_TRUE(logged(fmt::format("resuming interrupted scan job {} for /lib", scan)));
}

// Both failed persons rows carry a locked-database error and a checkpoint. On /other, the older
// running scan row still wins over the newer failed persons row, so only /lib's row is reopened.
TEST_F(TaskRestore, BusyFailedPersonsJobIsReopenedUnderItsOwnIdUnlessAnActiveRowWins) {
    int64_t busy = jobRow("/lib", "persons", "failed", "2024-01-05T00:00:00Z",
                          {{"error_text", q("save checkpoint: database is locked")}});
    int64_t losing = jobRow("/other", "persons", "failed", "2024-01-06T00:00:00Z",
                            {{"error_text", q("database is locked")}});
    int64_t active = jobRow("/other", "scan", "running", "2024-01-01T00:00:00Z");
    for (int64_t id : {busy, losing}) {
        // With a checkpoint for both rows, the only difference between them is whether their
        // library has an active row.
        insert("persons_job_checkpoints", {{"job_id", std::to_string(id)}, {"library_path", q("/x")}});
    }
    auto& tasks = runtime();
    ASSERT_TRUE(tasks.restoreScanState());
    personsRunner.awaitRuns(1);
    EXPECT_EQ(personsRunner.ran(), (std::vector<int64_t>{busy}));
    // The reopened row is running with the busy-resume message, and both error_text and
    // finished_at are cleared ("11").
    EXPECT_EQ(col(busy, "status || '|' || message || '|' || (error_text IS NULL) || (finished_at IS NULL)"),
              "running|检测到 SQLite busy 中断，正在从断点恢复人脸分类任务|11");
    EXPECT_EQ(col(losing, "error_text"), "skip restoring superseded task for the same library");
    scanRunner.awaitRuns(1);
    EXPECT_EQ(scanRunner.ran(), (std::vector<int64_t>{active}));
}

// With an empty table, the status keeps its initial message, has no library and is not running.
TEST_F(TaskRestore, WithoutRowsTheStatusStaysTheInitialOne) {
    auto& tasks = runtime();
    ASSERT_TRUE(tasks.restoreScanState());
    ScanStatus s = tasks.currentStatus();
    EXPECT_FALSE(s.running);
    EXPECT_EQ(s.message, "等待添加视频库");
    EXPECT_TRUE(s.libraryPath.empty());
}

// With no active rows, the status copies the newest row by updated_at, even though it is failed
// and of another kind.
TEST_F(TaskRestore, WithoutActiveRowsTheNewestRowIsTheStatus) {
    jobRow("/a", "scan", "completed", "2024-01-01T00:00:00Z", {{"message", q("旧")}});
    jobRow("/b", "name_categories", "failed", "2024-01-02T00:00:00Z", {{"message", q("新")}});
    auto& tasks = runtime();
    ASSERT_TRUE(tasks.restoreScanState());
    EXPECT_EQ(tasks.currentStatus().libraryPath, "/b");
    EXPECT_EQ(tasks.currentStatus().message, "新");
    EXPECT_FALSE(tasks.currentStatus().running);
}

// name_categories has no runner here, so its running row is neither resumed nor marked superseded,
// and no run is tracked for it.
TEST_F(TaskRestore, ARowOfAKindWithoutRunnerIsLeftAsStored) {
    int64_t categories = jobRow("/lib", "name_categories", "running", "2024-01-02T00:00:00Z");
    auto& tasks = runtime();
    ASSERT_TRUE(tasks.restoreScanState());
    EXPECT_EQ(col(categories, "status"), "running");
    EXPECT_FALSE(tasks.isTaskJobTracked(*loadScanJobByID(categories)));
}

}  // namespace
}  // namespace selvane::scan
