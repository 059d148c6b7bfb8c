// Duplicate finder and task list costs: a duplicate scan of 10,000 sparse
// 1 MiB video files (ten 64 KiB samples each, one index row each) against a
// reference script that reads and hashes the same samples; and the merged
// task list's page 1 and page 50 of one library with 50,000 job rows.
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "bench_util.hpp"
#include "scan/duplicate_scan.hpp"
#include "scan/task_list.hpp"
#include "store/schema.hpp"

using namespace selvane;
using namespace selvane::bench;

namespace {

// There are 10,000 files in folders of 500 (d00 to d19), and 50,000 job rows for the task list.
constexpr int kFiles = 10000;
constexpr int kJobs = 50000;
// Each task-list page is timed this many times, after one untimed warm-up call.
constexpr int kRuns = 30;

[[noreturn]] void die(const Error& e) { fatal("duplicates_bench", e); }

// Runs one statement on a pooled connection and ends the program on any failure.
void exec(store::Db& db, const std::string& sql) {
    auto c = db.conn();
    if (!c) die(c.error());
    if (auto r = store::sqlGuard("exec", [&] { c->sql().exec(sql); }); !r) die(r.error());
}

void duplicateScan(store::Db& db, const std::filesystem::path& root) {
    for (int i = 0; i < kFiles; ++i) {
        auto dir = root / fmt::format("d{:02}", i / 500);
        std::filesystem::create_directories(dir);
        // Sparse: the samples read zeros, except one distinct byte near the start.
        int fd = ::open((dir / fmt::format("v{:05}.mp4", i)).c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
        std::string tag = fmt::format("{}", i % 2000);
        (void)!::write(fd, tag.data(), tag.size());
        (void)!::ftruncate(fd, 1024 * 1024);
        ::close(fd);
    }
    // The scanned root is registered as a library for user 1 before the scan starts.
    exec(db, fmt::format("INSERT INTO libraries (root_path, user_id, created_at, updated_at) VALUES ('{}', 1, "
                         "'2024-01-01T00:00:00Z', '2024-01-01T00:00:00Z')",
                         root.string()));
    scan::DuplicateScans scans(db);
    // The timing spans both starting the scan and waitForRuns.
    auto t0 = Clock::now();
    if (auto s = scans.startDuplicateVideoScan(root.string()); !s) die(s.error());
    scans.waitForRuns();
    double ms = msSince(t0);
    auto st = scans.currentDuplicateVideoScanStatus(root.string());
    fmt::print("duplicate scan of {} files of 1 MiB: {:.0f} ms, {:.1f} us per file ({})\n", st.indexedVideos, ms,
               ms * 1000.0 / kFiles, st.message);

    // The reference script is found beside this source file through __FILE__. If python3 or the
    // script fails, rc is non-zero and no reference line is printed.
    std::string script = std::filesystem::path(__FILE__).parent_path() / "duplicate_reference.py";
    auto t1 = Clock::now();
    int rc = std::system(fmt::format("python3 '{}' '{}' > /dev/null", script, root.string()).c_str());
    double ref = msSince(t1);
    if (rc == 0) {
        fmt::print("reference (python3 hashlib sha256 over the same samples, no index): {:.0f} ms, {:.1f} us per "
                   "file\n",
                   ref, ref * 1000.0 / kFiles);
    }
}

void taskList(store::Db& db) {
    auto c = db.conn();
    if (!c) die(c.error());
    exec(db, "INSERT INTO libraries (root_path, user_id, created_at, updated_at) VALUES ('/media/big', 1, "
             "'2024-01-01T00:00:00Z', '2024-01-01T00:00:00Z')");
    auto r = store::withTx(*c, [&](store::Conn& tx) -> Status {
        return store::sqlGuard("fill", [&] {
            SQLite::Statement q(tx.sql(),
                                "INSERT INTO scan_jobs (task_kind, library_path, status, created_at, started_at, "
                                "updated_at, message) VALUES (?, ?, ?, ?, ?, ?, 'm')");
            const char* statuses[] = {"completed", "failed", "completed", "paused"};
            // Every third job is a 'persons' task and the rest are 'scan'. Statuses cycle through
            // completed, failed, completed and paused, and timestamps rise by one second per row.
            for (int i = 0; i < kJobs; ++i) {
                // The created, started and updated times all share this value.
                std::string t = Time::fromUnix(1700000000 + i).rfc3339Nano();
                q.reset();
                q.bind(1, i % 3 == 0 ? "persons" : "scan");
                q.bind(2, "/media/big");
                q.bind(3, statuses[i % 4]);
                q.bind(4, t);
                q.bind(5, t);
                q.bind(6, t);
                q.exec();
            }
        });
    });
    if (!r) die(r.error());
    scan::TaskListInputs inputs;
    inputs.userID = 1;
    // Page 1 and page 50 each get their own 31 calls, with the same query apart from the page.
    for (int page : {1, 50}) {
        scan::ScanJobsQuery query;
        query.libraryPath = "/media/big";
        query.page = std::to_string(page);
        query.paged = true;
        std::vector<double> v;
        size_t n = 0;
        // Call 0 is an untimed warm-up, and n keeps the entry count of the last call.
        for (int i = 0; i < kRuns + 1; ++i) {
            auto t0 = Clock::now();
            auto reply = scan::buildScanJobsResponse(*c, query, inputs);
            double ms = msSince(t0);
            if (!reply) die(reply.error());
            n = reply->jobs.size();
            if (i > 0) v.push_back(ms);
        }
        // With 30 samples, p90 is sorted index 27.
        fmt::print("/api/scan-jobs page {} of 20 at {} job rows: median {:.3f} ms, p90 {:.3f} ms ({} entries)\n", page,
                   kJobs, median(v), percentile(v, 0.9), n);
    }
}

}  // namespace

int main() {
    WorkDir work("selvane-dups-bench");
    auto db = store::openDatabase((work.path / "library.db").string());
    if (!db) die(db.error());
    // Both benchmarks share this one database, which gets the subtitle schema before either runs.
    if (auto s = store::ensureSubtitleSchema(**db); !s) die(s.error());
    duplicateScan(**db, work.path / "videos");
    taskList(**db);
    (*db)->close();
    return 0;
}
