// Video store timings on a library of 50,000 videos with ten thumbnails each,
// 2,000 tags and 100,000 daily statistics rows: grid pages per sort, search,
// tag filters, random grid, thumbnail wall, and the heartbeat write beside
// eight readers. Each is set against the same main SQL run once by the
// sqlite3 tool (its own ".timer" figure), printed as a ratio.
#include <fmt/format.h>
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include "bench_util.hpp"
#include "store/playback_store.hpp"
#include "store/schema.hpp"
#include "store/video_store.hpp"

using namespace selvane;
using namespace selvane::store;
namespace fs = std::filesystem;
using namespace selvane::bench;

namespace {

// Shared by fill and by the fixture summary in main. Tag ids run from 1 to kGroups *
// kTagsPerGroup, and group g owns the block (g - 1) * 100 + 1 through g * 100.
constexpr int kVideos = 50000;
constexpr int kGroups = 20;
constexpr int kTagsPerGroup = 100;  // 2,000 tags

// Every failure, whether in the fixture or in a timed call, goes through fatal under the
// benchmark's name. Because this is noreturn, no code after a failed check runs.
[[noreturn]] void die(const Error& e) { fatal("video_bench", e); }

// Builds the whole fixture in one transaction on a leased connection: one library, kGroups tag
// groups of kTagsPerGroup tags, then per video one row, ten thumbnails, up to three tag links and
// two daily rows. Statements are prepared once, then reset and rebound for each row. Any SQLite
// exception inside sqlGuard becomes the Status that withTx sees, and a failed Status ends the
// program.
void fill(Db& db) {
    auto c = db.conn();
    if (!c) die(c.error());
    auto r = withTx(*c, [&](Conn& tx) -> Status {
        return sqlGuard("fill", [&] {
            tx.sql().exec("INSERT INTO libraries (root_path, created_at, updated_at) VALUES ('/lib', 'c', 'u')");
            SQLite::Statement v(tx.sql(),
                                "INSERT INTO videos (id, stable_id, unique_code, file_name, current_path, library_path, "
                                "file_size, file_created_at, mod_time, duration_seconds, bit_rate, width, height, "
                                "thumbnail_dir, created_at, updated_at, last_seen_at) VALUES (?, ?, ?, ?, ?, '/lib', ?, "
                                "?, ?, ?, ?, 1920, ?, ?, ?, ?, ?)");
            SQLite::Statement t(tx.sql(),
                                "INSERT INTO thumbnails (video_id, slot, capture_second, relative_path, created_at, "
                                "updated_at) VALUES (?, ?, ?, ?, 'c', 'u')");
            // Tags get explicit ids so the per-video tag link below can compute a tag inside its
            // group without reading any back.
            for (int g = 1; g <= kGroups; ++g) {
                tx.sql().exec(fmt::format("INSERT INTO tag_groups (id, library_path, name, sort_index, created_at, "
                                          "updated_at) VALUES ({0}, '/lib', 'group {0}', {0}, 'c', 'u')",
                                          g));
                for (int k = 1; k <= kTagsPerGroup; ++k) {
                    int id = (g - 1) * kTagsPerGroup + k;
                    tx.sql().exec(fmt::format("INSERT INTO tags (id, group_id, name, sort_index, created_at, updated_at) "
                                              "VALUES ({}, {}, 'tag {}', {}, 'c', 'u')",
                                              id, g, id, k));
                }
            }
            SQLite::Statement vt(tx.sql(),
                                 "INSERT OR IGNORE INTO video_tags (video_unique_code, group_id, tag_id, created_at, updated_at) "
                                 "VALUES (?, ?, ?, 'c', 'u')");
            // Every daily row carries the same play totals; only the video code and the day vary.
            SQLite::Statement d(tx.sql(),
                                "INSERT INTO video_playback_daily_stats (video_unique_code, library_path, played_on, "
                                "total_play_seconds, heartbeat_count, play_session_count, first_played_at, "
                                "last_played_at, created_at, updated_at) VALUES (?, '/lib', ?, 30, 3, 1, "
                                "'2024-01-01T00:00:00Z', '2024-01-01T00:01:00Z', 'c', 'u')");
            // Fixed seed for a shift-and-xor generator, so every run fills the same pseudo-random
            // data. rnd updates x in place and returns its new value.
            uint64_t x = 88172645463325252ULL;
            auto rnd = [&] {
                x ^= x << 13;
                x ^= x >> 7;
                x ^= x << 17;
                return x;
            };
            for (int i = 1; i <= kVideos; ++i) {
                // stable_id is i as 64 hex digits and unique_code is i as 12 upper-case hex
                // digits, so i = 255 gives VID-0000000000FF. The stable id is also the thumbnail
                // directory.
                std::string stable = fmt::format("{:064x}", i);
                std::string code = fmt::format("VID-{:012X}", i);
                // Names come from a million values, so across 50,000 videos they can repeat and a
                // sort by name can meet ties.
                std::string name = fmt::format("video-{}.mp4", rnd() % 1000000);
                // Timestamps fall in the years 2010 to 2024 on days 1 to 28, so every month is
                // valid, at whole hours. The same value fills file_created_at, mod_time,
                // created_at, updated_at and last_seen_at.
                std::string when = fmt::format("20{:02d}-{:02d}-{:02d}T{:02d}:00:00Z", 10 + rnd() % 15, 1 + rnd() % 12,
                                               1 + rnd() % 28, rnd() % 24);
                v.reset();
                v.bind(1, i);
                v.bind(2, stable);
                v.bind(3, code);
                v.bind(4, name);
                v.bind(5, "/lib/" + code + "/" + name);
                v.bind(6, static_cast<int64_t>(rnd() % 4000000000ULL));
                v.bind(7, when);
                v.bind(8, when);
                v.bind(9, static_cast<double>(rnd() % 10800));
                v.bind(10, static_cast<int64_t>(rnd() % 20000000));
                // Height is one of four values; width is the fixed 1920 written in the statement.
                v.bind(11, static_cast<int64_t>(std::vector<int>{480, 720, 1080, 2160}[rnd() % 4]));
                v.bind(12, stable);
                v.bind(13, when);
                v.bind(14, when);
                v.bind(15, when);
                v.exec();
                for (int slot = 1; slot <= 10; ++slot) {
                    t.reset();
                    t.bind(1, i);
                    t.bind(2, slot);
                    // Slot n is captured at n * 5 seconds and stored as <stable>/<n>.jpg, which
                    // gives 500,000 thumbnail rows.
                    t.bind(3, slot * 5.0);
                    t.bind(4, fmt::format("{}/{}.jpg", stable, slot));
                    t.exec();
                }
                for (int g = 1; g <= 3; ++g) {  // three tagged groups per video
                    int group = 1 + static_cast<int>(rnd() % kGroups);
                    vt.reset();
                    vt.bind(1, code);
                    vt.bind(2, group);
                    // The tag is picked inside the drawn group. For example, group 3 with rnd() %
                    // 100 = 41 gives (3 - 1) * 100 + 1 + 41 = 242, inside group 3's range 201 to
                    // 300.
                    vt.bind(3, (group - 1) * kTagsPerGroup + 1 + static_cast<int>(rnd() % kTagsPerGroup));
                    vt.exec();  // same group twice is ignored: one tag per group
                }
                for (int day = 0; day < 2; ++day) {  // 100,000 daily rows
                    d.reset();
                    d.bind(1, code);
                    // The day is 1 + day + i % 27, so it is at most 28. Video 30 gets 2024-03-04
                    // and 2024-03-05; the two days always differ, so each video has two distinct
                    // rows.
                    d.bind(2, fmt::format("2024-03-{:02d}", 1 + day + (i % 27)));
                    d.exec();
                }
            }
        });
    });
    if (!r) die(r.error());
}

// SQL with the arguments written in, for the sqlite3 tool.
std::string inlineArgs(const BuiltQuery& q) {
    // Replaces each ? in turn with the next argument. Strings go in single quotes with embedded
    // quotes doubled, so it's becomes 'it''s', and other types are printed by fmt. A ? found after
    // the arguments run out is copied unchanged.
    std::string out;
    size_t arg = 0;
    for (char ch : q.sql) {
        if (ch == '?' && arg < q.args.size()) {
            std::visit([&](const auto& v) {
                using T = std::decay_t<decltype(v)>;
                if constexpr (std::is_same_v<T, std::string>) {
                    std::string s = "'";
                    for (char k : v) s += k == '\'' ? std::string("''") : std::string(1, k);
                    out += s + "'";
                } else {
                    out += fmt::format("{}", v);
                }
            }, q.args[arg++]);
        } else {
            out += ch;
        }
    }
    return out;
}

// The real time the sqlite3 tool reports for sql, in ms.
double sqliteToolMs(const std::string& dbPath, const std::string& sql) {
    // The script name carries the process id, so two benchmark processes running at once do not
    // write the same file.
    fs::path script = fs::temp_directory_path() / fmt::format("video-bench-{}.sql", getpid());
    FILE* f = fopen(script.c_str(), "w");
    // Turning the timer on first makes the tool report a timing for the statements, and a
    // semicolon is appended to end the last one.
    fmt::print(f, ".timer on\n{};\n", sql);
    fclose(f);
    double total = 0;
    // Every figure sqliteToolTimes returns is added up, so a script of several statements, such as
    // the heartbeat transaction, is compared as one total.
    for (double ms : sqliteToolTimes(dbPath, script)) total += ms;
    fs::remove(script);
    return total;
}

// One result line: the median and 99th percentile of the timed runs, plus the tool's figure for
// the same SQL, all in milliseconds.
struct Row {
    std::string name;
    double p50, p99, tool;
};

std::vector<Row> rows;

// Runs fn once untimed as a warm-up, then times each of runs calls with Clock and records the
// percentiles. The ratio is p50 over the tool figure: p50 3.00 ms against 1.50 ms prints 2.00. A
// tool figure of 0 prints a ratio of 0 instead of dividing.
void measure(const std::string& name, int runs, const std::function<void()>& fn, double toolMs) {
    std::vector<double> t;
    fn();  // warm
    for (int i = 0; i < runs; ++i) {
        auto t0 = Clock::now();
        fn();
        t.push_back(msSince(t0));
    }
    rows.push_back({name, percentile(t, 0.5), percentile(t, 0.99), toolMs});
    fmt::print("{:<44} p50 {:8.2f} ms  p99 {:8.2f} ms  sqlite3 {:8.2f} ms  ratio {:6.2f}\n", name, rows.back().p50,
               rows.back().p99, toolMs, toolMs > 0 ? rows.back().p50 / toolMs : 0.0);
}

}  // namespace

int main() {
    WorkDir work("selvane-video-bench");
    const fs::path& dir = work.path;
    std::string path = (dir / "library.db").string();
    auto db = openDatabase(path);
    if (!db) die(db.error());
    auto t0 = Clock::now();
    fill(**db);
    fmt::print("fixture: {} videos, {} thumbnails, {} tags, {} daily rows in {:.0f} ms\n", kVideos, kVideos * 10,
               kGroups * kTagsPerGroup, kVideos * 2, msSince(t0));
    // A single connection is leased for the single-threaded measurements. It sits in an optional
    // so that it can be released before the database closes at the end.
    auto leased = (*db)->conn();
    if (!leased) die(leased.error());
    std::optional<Conn> conn(std::move(*leased));
    Conn& c = *conn;

    // Times one grid page through listVideos against the same SELECT built by buildVideoQuery,
    // with a page size of 20 and the filter's sort. The tool figure is taken once, while the
    // arguments to measure are evaluated, before any timed run.
    auto gridRow = [&](const std::string& name, videoListFilter f, int64_t offset, int runs) {
        auto q = buildVideoQuery("SELECT unique_code, file_name, current_path, library_path, file_size, created_at, "
                                 "file_created_at, duration_seconds, bit_rate, updated_at FROM videos",
                                 " ORDER BY " + videoOrderClause(f.sort, f.sortDirection), 20, offset, f);
        measure(name, runs, [&] {
            auto r = listVideos(c, f, 20, offset);
            if (!r) die(r.error());
        }, sqliteToolMs(path, inlineArgs(q)));
    };

    videoListFilter base;
    base.libraryPath = "/lib";
    // Each sort is timed on the first page and on page 1000, at offset 20 * 999 = 19,980, where
    // almost 20,000 rows come before the page.
    for (const char* sort : {"added", "name", "size", "bitrate", "duration"}) {
        videoListFilter f = base;
        f.sort = sort;
        gridRow(fmt::format("grid page 1, sort {}", sort), f, 0, 30);
        gridRow(fmt::format("grid page 1000, sort {}", sort), f, 20 * 999, 30);
    }
    {
        videoListFilter f = base;
        f.searchQuery = "video-12345";
        gridRow("grid search \"video-12345\"", f, 0, 20);
        f = base;
        // Tag 5 lies in group 1, whose tags have ids 1 to 100.
        f.tagIDs = {5};
        gridRow("grid tag filter (one tag)", f, 0, 20);
        f = base;
        f.taggedGroupIDs = {2};
        f.untaggedGroupIDs = {3};
        gridRow("grid tag filter (tagged 2, untagged 3)", f, 0, 20);
    }
    {
        videoListFilter f = base;
        f.sort = "random";
        f.randomSeed = 42;
        auto q = buildVideoQuery("SELECT unique_code, file_name, current_path, library_path, file_size, created_at, "
                                 "file_created_at, duration_seconds, bit_rate, updated_at FROM videos",
                                 " ORDER BY created_at DESC, id DESC", 0, 0, f);
        measure("grid random seed 42, page 2", 10, [&] {
            // Offset 20 with limit 20 is the second page of the seeded order.
            auto r = listVideos(c, f, 20, 20);
            if (!r) die(r.error());
        }, sqliteToolMs(path, inlineArgs(q)));
    }
    const std::string wallSelect =
        "SELECT v.unique_code, v.file_name, v.current_path, v.library_path, v.updated_at, v.duration_seconds, t.slot, "
        "t.capture_second, t.relative_path FROM thumbnails t JOIN videos v ON v.id = t.video_id";
    {
        videoListFilter f = base;
        f.sort = "name";
        auto q = buildLibraryThumbnailQuery(wallSelect, " ORDER BY " + libraryThumbnailOrderClause("name", ""), 100, 0, f);
        measure("thumbnail wall page 1, sort name", 20, [&] {
            auto r = listLibraryThumbnails(c, f, 100, 0);
            if (!r) die(r.error());
        }, sqliteToolMs(path, inlineArgs(q)));
        f.sort = "random";
        f.randomSeed = 42;
        q = buildLibraryThumbnailQuery(wallSelect, " ORDER BY " + libraryThumbnailRandomOrderClause(42), 100, 0, f);
        measure("thumbnail wall page 1, random seed 42", 10, [&] {
            auto r = listLibraryThumbnails(c, f, 100, 0);
            if (!r) die(r.error());
        }, sqliteToolMs(path, inlineArgs(q)));
    }
    {
        // Eight readers, each on its own leased connection, page through the grid in a loop until
        // stop is set, so the heartbeat write is timed while reads are running.
        std::atomic<bool> stop{false};
        std::vector<std::thread> readers;
        for (int i = 0; i < 8; ++i) {
            readers.emplace_back([&, i] {
                auto rc = (*db)->conn();
                if (!rc) die(rc.error());
                videoListFilter f = base;
                // Odd readers sort by name and even ones by date added. Reader i starts at page i
                // and cycles through offsets 0 to 1,980; reader 3, for example, reads 60, 80, …
                // 1,980 and then 0.
                f.sort = i % 2 ? "name" : "added";
                int64_t page = i;
                while (!stop.load()) {
                    auto r = listVideos(*rc, f, 20, (page++ % 100) * 20);
                    if (!r) die(r.error());
                }
            });
        }
        // fill writes codes as VID- plus i in twelve upper-case hex digits, so this code is video
        // 0x457 = 1111, which exists.
        std::string code = "VID-000000000457";
        // A hand-written heartbeat for the tool. It takes the write lock up front with BEGIN
        // IMMEDIATE, looks up the video, then adds to the history row and to the 2030-01-01 stats
        // row on conflict.
        std::string tool =
            "BEGIN IMMEDIATE; SELECT library_path FROM videos WHERE unique_code = '" + code +
            "' AND missing = 0 LIMIT 1; INSERT INTO video_playback_history(video_unique_code, total_play_seconds, "
            "last_position_seconds, heartbeat_count, play_session_count, first_played_at, last_played_at, created_at, "
            "updated_at) VALUES ('" + code + "', 5, 1, 1, 0, 'x', 'x', 'x', 'x') ON CONFLICT(video_unique_code) DO "
            "UPDATE SET total_play_seconds = total_play_seconds + 5, heartbeat_count = heartbeat_count + 1; "
            "INSERT INTO video_playback_daily_stats(video_unique_code, library_path, played_on, total_play_seconds, "
            "heartbeat_count, play_session_count, first_played_at, last_played_at, created_at, updated_at) VALUES ('" +
            code + "', '/lib', '2030-01-01', 5, 1, 0, 'x', 'x', 'x', 'x') ON CONFLICT(video_unique_code, library_path, "
            "played_on) DO UPDATE SET total_play_seconds = total_play_seconds + 5; COMMIT";
        // Taken after the readers have started, so the tool also contends with them.
        double toolMs = sqliteToolMs(path, tool);
        measure("heartbeat write, 8 concurrent readers", 200, [&] {
            // Each heartbeat gets its own 1.5 s deadline, and cancel is called right after the
            // call, before the result is checked.
            auto [ctx, cancel] = Context::withTimeout(Context::background(), std::chrono::milliseconds(1500));
            auto r = recordVideoPlaybackHeartbeatContext(ctx, **db, code, Time::now(), false, 5, 10);
            cancel();
            if (!r) die(r.error());
        }, toolMs);
        // stop is set only after measure returns, so all 201 heartbeats (one warm-up and 200
        // timed) ran beside the readers. The joins finish before the block ends.
        stop = true;
        for (auto& t : readers) t.join();
    }

    // The leased connection is dropped first, so main holds no connection when the database
    // closes.
    conn.reset();
    (*db)->close();
    return 0;
}
