/*
 * Checks which libraries the task runtime picks for automatic scans at a given time and that a
 * tick starts a scan for each. A library is due once auto_scan_minutes have passed since
 * last_scanned_at; zero minutes turns it off, and an unset or unparseable scan time makes it due
 * at once. A failed automatic scan job makes the library wait a full interval from that job's
 * finish, while a failed manual job does not. Due libraries come most overdue first, then by path,
 * and libraries with a tracked job are passed over.
 */
#include <gtest/gtest.h>

#include "scan/task_fixture.hpp"

namespace selvane::scan {
namespace {

using selvane::store::testing::q;

class AutoScan : public task_test::TaskRuntimeTest {
protected:
    // Seeds one library; last_scanned_at is left unset when the string is empty, and otherwise
    // quoted as given.
    void lib(const std::string& root, int64_t minutes, const std::string& lastScannedAt) {
        selvane::store::testing::Values v{{"auto_scan_minutes", std::to_string(minutes)}};
        if (!lastScannedAt.empty()) v["last_scanned_at"] = q(lastScannedAt);
        library(root, 1, v);
    }
    std::vector<std::string> dueAt(const std::string& now) {
        // The time is assumed to parse; an error from the query fails the test and yields an empty
        // list.
        auto due = rt->nextAutoScanLibraryPaths(*Time::parse(now));
        EXPECT_TRUE(due) << due.error().message();
        return due ? *due : std::vector<std::string>{};
    }
};

TEST_F(AutoScan, DueTimesFollowIntervalAndLastScan) {
    runtime();
    lib("/five", 5, "2024-05-01T10:00:00Z");
    lib("/off", 0, "2020-01-01T00:00:00Z");
    lib("/never", 10, "");
    lib("/unreadable", 10, "yesterday");
    struct Case {
        std::string now;
        std::vector<std::string> due;
    };
    // /five is due from exactly 10:00 + 5 min = 10:05:00, not a second before; /off never appears
    // however old its last scan is.
    for (const auto& tc : std::vector<Case>{
             {"2024-05-01T10:04:59Z", {"/never", "/unreadable"}},
             {"2024-05-01T10:05:00Z", {"/five", "/never", "/unreadable"}},
             {"2024-05-01T11:00:00Z", {"/five", "/never", "/unreadable"}},
         }) {
        EXPECT_EQ(dueAt(tc.now), tc.due) << tc.now;
    }
}

TEST_F(AutoScan, AFailedAutomaticScanWaitsItsFullInterval) {
    runtime();
    lib("/failing", 10, "2024-05-01T08:00:00Z");
    lib("/manual-failed", 10, "2024-05-01T08:00:00Z");
    exec("INSERT INTO scan_jobs (task_kind, trigger_source, library_path, status, created_at, started_at, updated_at,"
         " finished_at, message) VALUES"
         " ('scan', 'auto', '/failing', 'failed', '2024-05-01T09:55:00Z', '2024-05-01T09:55:00Z',"
         " '2024-05-01T09:56:00Z', '2024-05-01T09:56:00Z', '扫描失败'),"
         " ('scan', 'manual', '/manual-failed', 'failed', '2024-05-01T09:55:00Z', '2024-05-01T09:55:00Z',"
         " '2024-05-01T09:56:00Z', '2024-05-01T09:56:00Z', '扫描失败')");
    struct Case {
        std::string now;
        std::vector<std::string> due;
    };
    // /failing's auto job finished at 09:56, so it waits until 09:56 + 10 min = 10:06:00 although
    // its 08:00 scan alone would have made it due at 08:10; the failed manual job leaves
    // /manual-failed due on its last scan.
    for (const auto& tc : std::vector<Case>{
             {"2024-05-01T10:00:00Z", {"/manual-failed"}},
             {"2024-05-01T10:05:59Z", {"/manual-failed"}},
             {"2024-05-01T10:06:00Z", {"/manual-failed", "/failing"}},
         }) {
        EXPECT_EQ(dueAt(tc.now), tc.due) << tc.now;
    }
}

TEST_F(AutoScan, MostOverdueFirstThenRootPathOrder) {
    runtime();
    lib("/b", 5, "2024-05-01T10:00:00Z");
    lib("/a", 5, "2024-05-01T10:00:00Z");
    lib("/c", 10, "2024-05-01T09:00:00Z");
    // /c has been due since 09:10 (170 min overdue) and /a and /b since 10:05 (115 min), so /c
    // leads and the tie goes by path.
    EXPECT_EQ(dueAt("2024-05-01T12:00:00Z"), (std::vector<std::string>{"/c", "/a", "/b"}));
}

TEST_F(AutoScan, LibraryWithATrackedJobIsPassedOverAndAnOrphanNoLongerBlocks) {
    auto& tasks = runtime();
    lib("/busy", 5, "");
    lib("/orphaned", 5, "");
    lib("/paused", 5, "");
    // /busy gets a scan tracked by the runtime, /orphaned only a running job row, and /paused a
    // paused persons job.
    ASSERT_TRUE(tasks.startScan("/busy"));
    int64_t orphan = jobRow("/orphaned", "scan", "running", "2024-01-01T00:00:00Z");
    jobRow("/paused", "persons", "paused", "2024-01-01T00:00:00Z");
    EXPECT_EQ(dueAt("2024-05-01T10:00:00Z"), (std::vector<std::string>{"/orphaned", "/paused"}));
    // Working out the due list marks the orphaned running job as failed.
    EXPECT_EQ(col(orphan, "status"), "failed");
}

TEST_F(AutoScan, TickStartsAnAutomaticScanOfEveryDueLibrary) {
    auto& tasks = runtime();
    lib("/a", 5, "");
    lib("/b", 10, "2024-05-01T09:00:00Z");
    lib("/c", 10, "2024-05-01T09:59:00Z");
    // /a was never scanned and /b was due at 09:10, but /c is not due until 10:09.
    tasks.runAutoScanTick(*Time::parse("2024-05-01T10:00:00Z"));
    EXPECT_EQ(one("SELECT group_concat(library_path || ':' || trigger_source, ',') FROM "
                  "(SELECT * FROM scan_jobs ORDER BY library_path)"),
              "/a:auto,/b:auto");
    // The next tick finds both busy and starts nothing more, logging nothing.
    tasks.runAutoScanTick(*Time::parse("2024-05-01T10:00:30Z"));
    // Both libraries are still busy, so the second tick adds no job.
    EXPECT_EQ(one("SELECT COUNT(*) FROM scan_jobs"), "2");
}

}  // namespace
}  // namespace selvane::scan
