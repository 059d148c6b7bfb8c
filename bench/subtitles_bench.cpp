// Subtitle costs: the subtitle page's three lists and the task list's tab
// counts and first page over 10,000 subtitle jobs of one library (each joined
// with its video); and writing the six track files of 20,000 segments.
#include <fmt/format.h>

#include <string>
#include <vector>

#include "bench_util.hpp"
#include "store/row_reader.hpp"
#include "store/schema.hpp"
#include "store/subtitle_job_entries.hpp"
#include "subtitles/subtitle_tracks.hpp"

using namespace selvane;
using namespace selvane::bench;

namespace {

// One video and one subtitle job per index, all in library '/media/big', so every list and count
// below scans the same 10,000 jobs.
constexpr int kJobs = 10000;
// tracks() groups these 100 to a chunk, which gives 200 chunks of 300 seconds each.
constexpr int kSegments = 20000;
// timed() runs each measurement kRuns + 1 times and keeps only the last kRuns samples.
constexpr int kRuns = 20;

[[noreturn]] void die(const Error& e) { fatal("subtitles_bench", e); }

// Two prepared statements are reused for all rows, and each job names its video by unique_code, so
// every job has a video to join with.
void fill(store::Db& db) {
    auto c = db.conn();
    if (!c) die(c.error());
    // The 20,000 inserts commit as one transaction instead of one commit per row.
    auto r = store::withTx(*c, [&](store::Conn& tx) -> Status {
        return store::sqlGuard("fill", [&] {
            SQLite::Statement v(tx.sql(),
                                "INSERT INTO videos (stable_id, unique_code, file_name, current_path, library_path, "
                                "file_size, mod_time, duration_seconds, thumbnail_dir, created_at, updated_at, "
                                "last_seen_at) VALUES (?, ?, ?, ?, '/media/big', 1, ?, 60, 't', ?, ?, ?)");
            SQLite::Statement s(tx.sql(),
                                "INSERT INTO subtitle_jobs (video_unique_code, library_path, status, model_name, "
                                "source_vtt_relative_path, created_at, started_at, updated_at, message) "
                                "VALUES (?, '/media/big', ?, 'medium', ?, ?, ?, ?, 'm')");
            // Indexed by i % 4, this gives 5,000 completed, 2,500 failed and 2,500 running jobs.
            const char* statuses[] = {"completed", "failed", "completed", "running"};
            for (int i = 0; i < kJobs; ++i) {
                // Rows are one second apart from a fixed start, so ordering by time follows i.
                std::string t = Time::fromUnix(1700000000 + i).rfc3339Nano();
                // The unique code is i in 12 upper-case hex digits, so i = 255 gives
                // "VID-0000000000FF"; stable_id below is i in 64 lower-case hex digits.
                std::string code = fmt::format("VID-{:012X}", i);
                // reset() must come before rebinding, or the statement cannot run again.
                v.reset();
                v.bind(1, fmt::format("{:064x}", i));
                v.bind(2, code);
                v.bind(3, fmt::format("v{}.mp4", i));
                v.bind(4, fmt::format("/media/big/v{}.mp4", i));
                // Parameters 5 to 8 are mod_time, created_at, updated_at and last_seen_at, and all
                // four get t.
                for (int k = 5; k <= 8; k++) v.bind(k, t);
                v.exec();
                s.reset();
                s.bind(1, code);
                s.bind(2, statuses[i % 4]);
                // Only i % 4 == 0 gets a VTT path; the completed jobs at i % 4 == 2 bind an empty
                // string, as the failed and running jobs do.
                s.bind(3, i % 4 == 0 ? fmt::format("subtitles/{:064x}/source.vtt", i) : std::string());
                // Parameters 4 to 6 are created_at, started_at and updated_at.
                for (int k = 4; k <= 6; k++) s.bind(k, t);
                s.exec();
            }
        });
    });
    if (!r) die(r.error());
}

// fn must return a row count; only the count from the last run is printed, next to the median and
// p90 of the kept samples.
template <class F>
void timed(const std::string& label, F&& fn) {
    std::vector<double> v;
    size_t n = 0;
    for (int i = 0; i < kRuns + 1; ++i) {
        auto t0 = Clock::now();
        n = fn();
        double ms = msSince(t0);
        if (i > 0) v.push_back(ms);
    }
    fmt::print("{}: median {:.3f} ms, p90 {:.3f} ms ({} rows)\n", label, median(v), percentile(v, 0.9), n);
}

void lists(store::Db& db) {
    auto c = db.conn();
    if (!c) die(c.error());
    // n is the total number of rows the three status lists return for one run.
    timed(fmt::format("subtitle page lists (running, completed, failed) at {} jobs", kJobs), [&] {
        size_t n = 0;
        for (const char* status : {"running", "completed", "failed"}) {
            auto l = store::listSubtitleJobsByLibrary(*c, "/media/big", status);
            if (!l) die(l.error());
            n += l->size();
        }
        return n;
    });
    // The "all" tab is counted next to the three status tabs, and the printed figure is the sum of
    // the four counts.
    timed(fmt::format("task list tab counts (all, running, completed, failed) at {} jobs", kJobs), [&] {
        size_t n = 0;
        for (const char* tab : {"all", "running", "completed", "failed"}) {
            auto k = store::countSubtitleJobsByLibraryAndStatus(*c, "/media/big", tab);
            if (!k) die(k.error());
            n += static_cast<size_t>(*k);
        }
        return n;
    });
    timed(fmt::format("task list page of 20 at {} jobs", kJobs), [&] {
        // Limit 20 and offset 0 give the first page of the "all" tab.
        auto l = store::listSubtitleJobsByLibraryAndStatus(*c, "/media/big", "all", 20, 0);
        if (!l) die(l.error());
        return l->size();
    });
    timed(fmt::format("newest 200 jobs of every library at {} jobs", kJobs), [&] {
        // This query is not limited to one library and is capped at 200 rows.
        auto l = store::listSubtitleJobs(*c, 200);
        if (!l) die(l.error());
        return l->size();
    });
}

// Segment i falls in chunk i / 100 and starts (i % 100) * 2.5 s into it; for example, i = 250 is
// in chunk 2 (600 s) and runs from 725 s to 727 s.
void tracks(const std::filesystem::path& dir) {
    std::vector<subtitles::SubtitleChunkResult> chunks;
    for (int i = 0; i < kSegments; ++i) {
        // A new chunk opens every 100 segments; its second value is the start read back on the
        // next line.
        if (i % 100 == 0) chunks.push_back({i / 100, i / 100 * 300.0, i / 100 * 300.0 + 300, {}, {}, {}});
        double start = chunks.back().start + (i % 100) * 2.5;
        chunks.back().sourceSegments.push_back({start, start + 2, fmt::format("Line number {} of the talk.", i)});
        chunks.back().chineseSegments.push_back({start, start + 2, fmt::format("第 {} 句台词。", i)});
        chunks.back().englishSegments.push_back({start, start, fmt::format("Line {}", i)});
    }
    timed(fmt::format("write 3 x 2 track files of {} segments each", kSegments), [&] {
        // Each run writes the same chunks into the same directory under the name "bench", and the
        // reported count is the fixed segment total.
        auto paths = subtitles::writeSubtitleTracks(dir.string(), "bench", chunks);
        if (!paths) die(paths.error());
        return static_cast<size_t>(kSegments);
    });
}

}  // namespace

int main() {
    WorkDir work("selvane-subtitles-bench");
    auto db = store::openDatabase((work.path / "library.db").string());
    if (!db) die(db.error());
    // The subtitle tables are created separately from openDatabase, and fill() needs them.
    if (auto s = store::ensureSubtitleSchema(**db); !s) die(s.error());
    fill(**db);
    lists(**db);
    tracks(work.path);
    (*db)->close();
    return 0;
}
