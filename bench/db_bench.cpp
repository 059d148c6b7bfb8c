// Database open timings: a new file, and a warm start on a library of 50,000
// videos with ten thumbnails each, plus the file-row backfill that every
// start runs on that database; and what the kept wall's change log costs
// such writes (as a scan makes them): files written with and without its
// triggers.
#include <fmt/format.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <vector>

#include "bench_util.hpp"
#include "store/scanner_store.hpp"
#include "store/schema.hpp"
#include "store/schema_bootstrap.hpp"

using namespace selvane;
namespace fs = std::filesystem;
using namespace selvane::bench;

namespace {

// Prints the error under this program's name and exits with status 1.
[[noreturn]] void die(const Error& e) { fatal("db_bench", e); }

// Writes, in one transaction, one library at '/lib' and, per video, one videos row, one
// video_files row and ten thumbnails. Ids 1 to videos are set explicitly, so it expects a database
// without those ids or that library.
void fill(store::Db& db, int videos) {
    auto c = db.conn();
    if (!c) die(c.error());
    auto r = store::withTx(*c, [&](store::Conn& tx) -> Status {
        return store::sqlGuard("fill", [&] {
            tx.sql().exec("INSERT INTO libraries (root_path, created_at, updated_at) VALUES ('/lib', 'c', 'u')");
            SQLite::Statement v(
                tx.sql(),
                "INSERT INTO videos (id, stable_id, unique_code, file_name, current_path, library_path, "
                "file_size, file_created_at, mod_time, duration_seconds, thumbnail_dir, created_at, "
                "updated_at, last_seen_at) VALUES (?, ?, ?, ?, ?, '/lib', 1000, "
                "'2024-01-01T00:00:00Z', '2024-01-01T00:00:00Z', 60, ?, 'c', 'u', 's')");
            SQLite::Statement f(tx.sql(),
                                "INSERT INTO video_files (stable_id, video_unique_code, file_name, current_path, "
                                "library_path, file_size, file_created_at, mod_time, created_at, updated_at, "
                                "last_seen_at) VALUES (?, ?, ?, ?, '/lib', 1000, '2024-01-01T00:00:00Z', "
                                "'2024-01-01T00:00:00Z', 'c', 'u', 's')");
            SQLite::Statement t(tx.sql(),
                                "INSERT INTO thumbnails (video_id, slot, capture_second, relative_path, created_at, "
                                "updated_at) VALUES (?, ?, ?, ?, 'c', 'u')");
            for (int i = 1; i <= videos; ++i) {
                // The stable id also serves as the thumbnail folder and as the thumbnails' path
                // prefix: i = 10 gives 62 zeros followed by "0a".
                std::string stable = fmt::format("{:064x}", i);
                std::string code = fmt::format("VID-{:012X}", i);
                std::string name = fmt::format("video-{}.mp4", i);
                std::string path = "/lib/" + name;
                v.reset();
                v.bind(1, i);
                v.bind(2, stable);
                v.bind(3, code);
                v.bind(4, name);
                v.bind(5, path);
                v.bind(6, stable);
                v.exec();
                f.reset();
                f.bind(1, stable);
                f.bind(2, code);
                f.bind(3, name);
                f.bind(4, path);
                f.exec();
                for (int slot = 1; slot <= 10; ++slot) {
                    t.reset();
                    t.bind(1, i);
                    t.bind(2, slot);
                    // Capture seconds run 5, 10, and so on up to 50 across slots 1 to 10.
                    t.bind(3, slot * 5.0);
                    t.bind(4, fmt::format("{}/{}.jpg", stable, slot));
                    t.exec();
                }
            }
        });
    });
    if (!r) die(r.error());
}

}  // namespace

int main() {
    WorkDir work("selvane-db-bench");
    const fs::path& dir = work.path;

    std::vector<double> fresh;
    // Each timing covers creating a new file plus whatever setup openDatabase runs on it. Five
    // distinct files are used so that no run reopens an earlier one.
    for (int i = 0; i < 5; ++i) {
        std::string path = (dir / fmt::format("new-{}.db", i)).string();
        auto t0 = Clock::now();
        auto db = store::openDatabase(path);
        if (!db) die(db.error());
        // The sample is taken before close, so closing is not counted.
        fresh.push_back(msSince(t0));
        (*db)->close();
    }
    fmt::print("openDatabase, new file: median {:.1f} ms over {} runs\n", median(fresh), fresh.size());

    constexpr int kVideos = 50000;
    std::string big = (dir / "library.db").string();
    {
        // The 50,000-video fixture is written once and closed; the warm-start loop below reopens
        // this same file.
        auto db = store::openDatabase(big);
        if (!db) die(db.error());
        auto t0 = Clock::now();
        fill(**db, kVideos);
        fmt::print("fixture: {} videos, {} thumbnails written in {:.0f} ms\n", kVideos, kVideos * 10, msSince(t0));
        (*db)->close();
    }

    // 10,000 videos a file, with and without the triggers in turn, so a
    // busy machine weighs on both alike.
    constexpr int kScanWrites = 500;
    // Four sample lists are kept: fill time and per-write scan time, each with and without the
    // triggers.
    std::vector<double> withLog, withoutLog, scanWithLog, scanWithoutLog;
    // Six rounds alternate, each on its own new file: even rounds keep the change-log triggers and
    // odd rounds drop them, giving three samples per case.
    for (int round = 0; round < 6; ++round) {
        bool logged = round % 2 == 0;
        auto db = store::openDatabase((dir / fmt::format("log-{}.db", round)).string());
        if (!db) die(db.error());
        if (!logged) {
            auto c = (*db)->conn();
            if (!c) die(c.error());
            // Trigger names are gathered first and dropped only after the SELECT over
            // sqlite_master has finished stepping, so the schema does not change under a running
            // statement.
            auto dropped = store::sqlGuard("drop wall change triggers", [&] {
                std::vector<std::string> names;
                SQLite::Statement st(c->sql(),
                                     "SELECT name FROM sqlite_master WHERE type = 'trigger' AND name LIKE"
                                     " 'wall_changes_%'");
                while (st.executeStep()) names.push_back(st.getColumn(0).getString());
                for (const auto& n : names) c->sql().exec("DROP TRIGGER " + n);
            });
            if (!dropped) die(dropped.error());
        }
        auto t0 = Clock::now();
        // The fill is timed on a freshly opened file after any trigger drop, so the drop itself
        // falls outside the measurement.
        fill(**db, 10000);
        (logged ? withLog : withoutLog).push_back(msSince(t0));
        // Then a scan's writes: one transaction per new video with its thumbnails.
        {
            auto c = (*db)->conn();
            if (!c) die(c.error());
            auto t1 = Clock::now();
            // Makes 500 upserts of new videos with ten thumbnails each; the stored sample is the
            // mean time of one write.
            for (int i = 0; i < kScanWrites; ++i) {
                store::VideoUpsert v;
                // These ids and codes differ from fill's, so each upsert adds a new video instead
                // of changing a fixture row: i = 3 gives SCAN-00000003.
                v.stableID = fmt::format("scan-{:060x}", i);
                v.uniqueCode = fmt::format("SCAN-{:08}", i);
                v.fileName = fmt::format("scan-{}.mp4", i);
                v.currentPath = "/lib/" + v.fileName;
                v.libraryPath = "/lib";
                v.fileSize = 1000 + i;
                // All three times share one value, set one second apart per video starting from
                // Unix time 1,700,000,000.
                v.modTime = v.fileCreatedAt = v.lastSeenAt = Time::fromUnix(1700000000 + i);
                v.durationSeconds = 60;
                v.thumbnailDir = v.stableID;
                std::vector<store::thumbnailRecord> thumbs;
                for (int slot = 1; slot <= 10; ++slot)
                    thumbs.push_back({slot, slot * 5.0, fmt::format("t/{}.jpg", slot)});
                if (auto r = store::upsertVideoAndThumbnails(*c, thumbs, v); !r) die(r.error());
            }
            (logged ? scanWithLog : scanWithoutLog).push_back(msSince(t1) / kScanWrites);
        }
        (*db)->close();
    }
    // Each ratio divides by at least 1e-6 ms, so a zero median without the log cannot cause a
    // division by zero.
    fmt::print(
        "10,000 videos and 100,000 thumbnails written: median {:.0f} ms with the wall's change log, {:.0f} ms "
        "without (x{:.2f})\n",
        median(withLog), median(withoutLog), median(withLog) / std::max(median(withoutLog), 1e-6));
    fmt::print(
        "a scan's write of one video and ten thumbnails (its own transaction): median {:.2f} ms with the "
        "wall's change log, {:.2f} ms without (x{:.2f})\n",
        median(scanWithLog), median(scanWithoutLog), median(scanWithLog) / std::max(median(scanWithoutLog), 1e-6));

    std::vector<double> warm;
    std::vector<double> backfill;
    // The big file is reopened five times. Each open and the backfill after it are timed apart, so
    // the backfill is not counted in the warm start.
    for (int i = 0; i < 5; ++i) {
        auto t0 = Clock::now();
        auto db = store::openDatabase(big);
        if (!db) die(db.error());
        warm.push_back(msSince(t0));
        auto t1 = Clock::now();
        if (auto r = store::backfillVideoFilesFromVideos(**db); !r) die(r.error());
        backfill.push_back(msSince(t1));
        (*db)->close();
    }
    // The target is only printed: nothing checks the timings against it, and the exit status is 0
    // either way.
    fmt::print("openDatabase, warm start on {} videos: median {:.1f} ms, worst {:.1f} ms (target < 1000 ms)\n", kVideos,
               median(warm), *std::max_element(warm.begin(), warm.end()));
    fmt::print("file-row backfill on {} videos: median {:.1f} ms\n", kVideos, median(backfill));
    return 0;
}
