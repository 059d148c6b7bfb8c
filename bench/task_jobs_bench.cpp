// Task job store costs, independent of the task list route: creating and
// completing 10,000 job rows one by one (as runners do), the filtered job list
// of one library at 50,000 rows (page 1 and page 50), its count, and the
// newest 100 jobs of all libraries. Last, a day of auto-scan ticks over a
// library whose scans always fail before their walk, counted in rows.
#include <fmt/format.h>

#include <chrono>
#include <string>
#include <vector>

#include "bench_util.hpp"
#include "scan/library_scan.hpp"
#include "scan/task_runtime.hpp"
#include "store/schema.hpp"
#include "store/task_job_lists.hpp"
#include "store/task_job_store.hpp"

using namespace selvane;
using namespace selvane::bench;

namespace {

// These rows go into their own database, kept apart from the listing rows.
constexpr int kCreated = 10000;
// fill() puts half of these, 25,000 rows, in '/media/big'.
constexpr int kListed = 50000;
constexpr int kLibraries = 10;
constexpr int kPageSize = 20;
// timeMedian runs kRuns + 1 times and keeps the last kRuns samples.
constexpr int kRuns = 30;

[[noreturn]] void die(const Error& e) { fatal("task_jobs_bench", e); }

// Each job is created and then updated as a separate call, with no surrounding transaction, so
// every call pays its own commit. Each call is timed alone, and the total also covers the
// bookkeeping between calls.
void createAndComplete(store::Db& db) {
    auto c = db.conn();
    if (!c) die(c.error());
    std::vector<double> create, complete;
    auto t0 = Clock::now();
    for (int i = 0; i < kCreated; ++i) {
        auto t1 = Clock::now();
        // The library path cycles through ten paths by i % 10.
        auto job = store::createScanJob(*c, fmt::format("/media/created-{}", i % kLibraries), "manual", Time::now());
        create.push_back(msSince(t1));
        if (!job) die(job.error());
        job->status = "completed";
        job->message = "扫描完成";
        job->scannedVideos = i;
        job->updatedAt = Time::now();
        job->finishedAt = job->updatedAt;
        auto t2 = Clock::now();
        // Completing a job goes through the Db, not the connection used to create it.
        if (auto s = store::updateScanJob(db, *job); !s) die(s.error());
        complete.push_back(msSince(t2));
    }
    double total = msSince(t0);
    // Per-job microseconds are the total ms times 1,000 over 10,000 jobs, so 2,500 ms gives 250
    // us.
    fmt::print("create + complete {} job rows: {:.0f} ms in all, {:.1f} us per job; create median {:.3f} ms, "
               "p99 {:.3f} ms; complete median {:.3f} ms, p99 {:.3f} ms\n",
               kCreated, total, total * 1000.0 / kCreated, median(create), percentile(create, 0.99),
               median(complete), percentile(complete, 0.99));
}

// All 50,000 rows are inserted in one transaction through one reused statement.
void fill(store::Db& db) {
    auto c = db.conn();
    if (!c) die(c.error());
    auto r = store::withTx(*c, [&](store::Conn& tx) -> Status {
        return store::sqlGuard("fill", [&] {
            SQLite::Statement q(tx.sql(),
                                "INSERT INTO scan_jobs (task_kind, trigger_source, library_path, status, created_at, "
                                "started_at, updated_at, finished_at, message) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)");
            // By i % 4, half of the rows are scans, a quarter are persons jobs and a quarter are
            // name_categories jobs.
            const char* kinds[] = {"scan", "scan", "persons", "name_categories"};
            // By i % 5, three fifths are completed. Because 2 and 5 share no factor, the even rows
            // of '/media/big' still cover all five entries: 15,000 completed, 5,000 failed and
            // 5,000 paused.
            const char* statuses[] = {"completed", "completed", "failed", "completed", "paused"};
            for (int i = 0; i < kListed; ++i) {
                // Half of the rows belong to one library, the rest spread over the others.
                std::string lib = i % 2 == 0 ? "/media/big" : fmt::format("/media/lib-{}", i % kLibraries);
                std::string t = Time::fromUnix(1700000000 + i).rfc3339Nano();
                q.reset();
                q.bind(1, kinds[i % 4]);
                // Every third row is auto-triggered, so that the automatic job queries have rows
                // to find.
                q.bind(2, i % 3 == 0 ? "auto" : "manual");
                q.bind(3, lib);
                q.bind(4, statuses[i % 5]);
                q.bind(5, t);
                q.bind(6, t);
                q.bind(7, t);
                q.bind(8, t);
                q.bind(9, "done");
                q.exec();
            }
        });
    });
    if (!r) die(r.error());
}

template <class F>
double timeMedian(F&& fn) {
    std::vector<double> v;
    for (int i = 0; i < kRuns + 1; ++i) {
        auto t0 = Clock::now();
        fn();
        double ms = msSince(t0);
        if (i > 0) v.push_back(ms);  // the first run warms the page cache
    }
    return median(v);
}

// Page p reads offset (p - 1) * 20, so page 50 starts at row 980 of the filtered list.
void lists(store::Db& db) {
    fill(db);
    auto c = db.conn();
    if (!c) die(c.error());
    size_t rows = 0;
    for (const char* tab : {"all", "completed"}) {
        for (int page : {1, 50}) {
            double ms = timeMedian([&] {
                auto l = store::listScanJobsByLibraryAndFilter(*c, "/media/big", "", tab, kPageSize,
                                                               (page - 1) * kPageSize);
                if (!l) die(l.error());
                rows = l->size();
            });
            fmt::print("listScanJobsByLibraryAndFilter at {} rows, tab {}, page {} of {}: median {:.3f} ms ({} rows)\n",
                       kListed, tab, page, kPageSize, ms, rows);
        }
        // The count is taken per tab, next to the pages of the same tab.
        int64_t n = 0;
        double ms = timeMedian([&] {
            auto r = store::countScanJobsByLibraryAndFilter(*c, "/media/big", "", tab);
            if (!r) die(r.error());
            n = *r;
        });
        fmt::print("countScanJobsByLibraryAndFilter, tab {}: median {:.3f} ms ({} jobs)\n", tab, ms, n);
    }
    double ms = timeMedian([&] {
        auto l = store::listScanJobs(*c, 100);
        if (!l) die(l.error());
        rows = l->size();
    });
    fmt::print("listScanJobs (newest 100 of all libraries): median {:.3f} ms ({} rows)\n", ms, rows);
    for (int page : {1, 50}) {
        double t = timeMedian([&] {
            // These pages hold 10 rows each, so page 50 starts at offset 490.
            auto l = store::listLibraryAutoScanJobs(*c, "/media/big", 10, (page - 1) * 10);
            if (!l) die(l.error());
            rows = l->size();
        });
        fmt::print("listLibraryAutoScanJobs, page {} of 10: median {:.3f} ms ({} rows)\n", page, t, rows);
    }
}

// A library with a 5-minute interval whose scans fail before their walk keeps
// its last scan time, so every tick finds it due again.
void alwaysFailingAutoScanDay(store::Db& db) {
    {
        auto c = db.conn();
        if (!c) die(c.error());
        // The library has a 5-minute auto-scan interval and belongs to user 1.
        auto s = store::sqlGuard("add library", [&] {
            c->sql().exec("INSERT INTO libraries (root_path, user_id, created_at, updated_at, auto_scan_minutes) "
                          "VALUES ('/media/failing', 1, '2024-01-01T00:00:00Z', '2024-01-01T00:00:00Z', 5)");
        });
        if (!s) die(s.error());
    }
    scan::TaskRuntime tasks(db);
    // Without a tool lookup every scan fails before its walk, as without FFmpeg.
    tasks.setRunner(store::kTaskKindScan, scan::makeLibraryScanRunner({}));
    // Ticks come every 30 s from 30 s to 24 h, which makes 86,400 / 30 = 2,880 ticks.
    const auto tick = std::chrono::seconds(30);
    // Each tick is given a simulated time, so the day runs as fast as the ticks finish instead of
    // taking real time.
    Time now = *Time::parse("2024-05-01T00:00:00Z");
    int ticks = 0;
    auto t0 = Clock::now();
    for (auto elapsed = tick; elapsed <= std::chrono::hours(24); elapsed += tick) {
        tasks.runAutoScanTick(now.add(elapsed));
        // Waiting here lets each tick's scan finish and write its row before the next tick decides
        // whether the library is due.
        tasks.waitForRunners();
        ++ticks;
    }
    double ms = msSince(t0);
    auto c = db.conn();
    if (!c) die(c.error());
    // Counting the library's automatic job rows shows how many failed scans the day left behind.
    auto failed = store::countLibraryAutoScanJobs(*c, "/media/failing");
    if (!failed) die(failed.error());
    fmt::print("always-failing library, 5-minute interval, {} ticks of 30 s (one day): {} failed automatic scan "
               "rows ({:.0f} ms)\n",
               ticks, *failed, ms);
}

}  // namespace

// Each phase gets its own database file, so the rows of one phase never affect the timings of
// another.
int main() {
    WorkDir work("selvane-task-jobs-bench");
    auto open = [&](const std::string& name) {
        auto db = store::openDatabase((work.path / name).string());
        if (!db) die(db.error());
        return *db;
    };
    auto created = open("created.db");
    createAndComplete(*created);
    created->close();

    auto listed = open("listed.db");
    lists(*listed);
    listed->close();

    auto failing = open("failing.db");
    alwaysFailingAutoScanDay(*failing);
    failing->close();
    return 0;
}
