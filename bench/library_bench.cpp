// The library listing (counts, sizes and covers of every library) on 20
// libraries, one holding 50,000 videos, against the same aggregate statement
// run by the sqlite3 tool on the same file.
#include <fmt/format.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_util.hpp"
#include "store/library_store.hpp"
#include "store/schema.hpp"

using namespace selvane;
namespace fs = std::filesystem;
using namespace selvane::bench;

namespace {

constexpr int kLibraries = 20;
constexpr int kBigVideos = 50000;
constexpr int kSmallVideos = 200;
constexpr int kRuns = 30;

[[noreturn]] void die(const Error& e) { fatal("library_bench", e); }

void fill(store::Db& db) {
    auto c = db.conn();
    if (!c) die(c.error());
    auto r = store::withTx(*c, [&](store::Conn& tx) -> Status {
        return store::sqlGuard("fill", [&] {
            SQLite::Statement lib(tx.sql(),
                                  "INSERT INTO libraries (root_path, user_id, created_at, updated_at, thumbnail_path,"
                                  " is_pinned, pinned_at) VALUES (?, ?, ?, ?, ?, ?, ?)");
            SQLite::Statement v(tx.sql(),
                                "INSERT INTO videos (stable_id, unique_code, file_name, current_path, library_path, "
                                "file_size, mod_time, duration_seconds, thumbnail_dir, created_at, updated_at, "
                                "last_seen_at, missing) VALUES (?, ?, ?, ?, ?, ?, 'm', 60, ?, 'c', ?, 's', ?)");
            SQLite::Statement t(tx.sql(),
                                "INSERT INTO thumbnails (video_id, slot, capture_second, relative_path, created_at, "
                                "updated_at) VALUES (?, ?, ?, ?, 'c', 'u')");
            SQLite::Statement quarantine(tx.sql(),
                                         "INSERT INTO video_quarantines (library_path, current_path, created_at,"
                                         " updated_at, last_seen_at) VALUES (?, ?, 'c', 'u', 's')");
            int serial = 0;
            for (int l = 0; l < kLibraries; ++l) {
                std::string root = fmt::format("/media/library-{:02}", l);
                lib.reset();
                lib.bind(1, root);
                lib.bind(2, int64_t{1 + l % 3});
                lib.bind(3, fmt::format("2024-01-{:02}T00:00:00Z", l + 1));
                lib.bind(4, fmt::format("2024-02-{:02}T00:00:00Z", l + 1));
                lib.bind(5, l % 5 == 4 ? fmt::format("covers/{}.jpg", l) : std::string());
                lib.bind(6, l % 7 == 0 ? 1 : 0);
                lib.bind(7, fmt::format("2024-03-{:02}T00:00:00Z", l + 1));
                lib.exec();
                int count = l == 0 ? kBigVideos : kSmallVideos;
                for (int i = 0; i < count; ++i) {
                    ++serial;
                    std::string stable = fmt::format("{:064x}", serial);
                    std::string path = fmt::format("{}/dir-{}/video-{}.mp4", root, i % 50, i);
                    v.reset();
                    v.bind(1, stable);
                    v.bind(2, fmt::format("VID-{:012X}", serial));
                    v.bind(3, fmt::format("video-{}.mp4", i));
                    v.bind(4, path);
                    v.bind(5, root);
                    v.bind(6, int64_t{1000000} + i);
                    v.bind(7, stable);
                    v.bind(8, fmt::format("2024-04-01T00:00:{:02}.{:06}Z", i % 60, i));
                    v.bind(9, i % 100 == 99 ? 1 : 0);
                    v.exec();
                    int64_t id = tx.sql().getLastInsertRowid();
                    for (int slot = 1; slot <= 3; ++slot) {
                        t.reset();
                        t.bind(1, id);
                        t.bind(2, slot);
                        t.bind(3, slot * 5.0);
                        t.bind(4, fmt::format("{}/{}.jpg", stable, slot));
                        t.exec();
                    }
                    if (i % 500 == 1) {
                        quarantine.reset();
                        quarantine.bind(1, root);
                        quarantine.bind(2, path);
                        quarantine.exec();
                    }
                }
            }
        });
    });
    if (!r) die(r.error());
}

// Per-statement wall time reported by the sqlite3 tool's timer.
std::vector<double> cliTimes(const std::string& dbPath, const std::string& sql, const fs::path& dir) {
    fs::path script = dir / "listing.sql";
    {
        std::ofstream out(script);
        out << ".output /dev/null\n.timer on\n";
        for (int i = 0; i < kRuns; ++i) out << sql << ";\n";
    }
    return sqliteToolTimes(dbPath, script);
}

}  // namespace

int main() {
    WorkDir work("selvane-library-bench");
    const fs::path& dir = work.path;
    std::string path = (dir / "library.db").string();

    auto db = store::openDatabase(path);
    if (!db) die(db.error());
    auto t0 = Clock::now();
    fill(**db);
    fmt::print("fixture: {} libraries, {} videos in the largest, written in {:.0f} ms\n", kLibraries, kBigVideos,
               msSince(t0));

    std::vector<double> listing;
    size_t listed = 0;
    int64_t bigCount = 0;
    auto c = (*db)->conn();
    if (!c) die(c.error());
    for (int i = 0; i < kRuns + 1; ++i) {
        auto t1 = Clock::now();
        auto libs = store::listLibrariesWithFilter(*c, "", {});
        double ms = msSince(t1);
        if (!libs) die(libs.error());
        if (i == 0) continue;  // warm the page cache
        listing.push_back(ms);
        listed = libs->size();
        for (const auto& l : *libs)
            if (l.rootPath == "/media/library-00") bigCount = l.videoCount;
    }
    fmt::print("listLibrariesWithFilter: median {:.2f} ms per call over {} calls ({} libraries, {} present videos "
               "in the largest)\n",
               median(listing), listing.size(), listed, bigCount);

    auto cli = cliTimes(path, store::libraryListingSQL(""), dir);
    if (cli.empty()) {
        fmt::print("sqlite3 tool: not available, no comparison\n");
    } else {
        fmt::print("sqlite3 tool, same aggregate statement: median {:.2f} ms per call over {} calls\n", median(cli),
                   cli.size());
    }

    (*db)->close();
    return 0;
}
