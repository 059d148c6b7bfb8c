// The library listing (counts, sizes and covers of every library) on 20
// libraries, one holding 50,000 videos with ten thumbnails each, against the
// plain statement that checks every video for quarantine, run by the sqlite3
// tool on the same file; then the library pages through their route handlers
// (query parsing, every read of the page, JSON encoding; no socket), each
// first right after a write to a video of the paged library and of another
// by another process (walls only) and through another connection of the
// pool (what is kept between requests must follow the change: the kept wall
// reads the changed rows again), then after one to a library only (only the
// listing is read again),
// then again, against the store's count and page calls alone: the grid and
// the thumbnail wall in every sort, p50 and p99, and the folder tree of a
// library with 2,000 folders.
#include <fmt/format.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "accounts/request_user.hpp"
#include "app/app.hpp"
#include "bench_util.hpp"
#include "http/request.hpp"
#include "library/folder_browser.hpp"
#include "library/folder_browser_routes.hpp"
#include "library/library_state_routes.hpp"
#include "store/folder_browser_rows.hpp"
#include "store/library_store.hpp"
#include "store/schema.hpp"
#include "store/video_store.hpp"

using namespace selvane;
namespace fs = std::filesystem;
using namespace selvane::bench;

namespace {

constexpr int kLibraries = 20;
constexpr int kBigVideos = 50000;
constexpr int kSmallVideos = 200;
constexpr int kFolderVideos = 4000;  // library-01: 2,000 folders below 40 top folders
constexpr int kThumbnailsPerVideo = 10;
constexpr int kRuns = 30;
constexpr int kPageRuns = 25;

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
                                "last_seen_at, missing, bit_rate, file_created_at) VALUES (?, ?, ?, ?, ?, ?, 'm', ?, ?,"
                                " ?, ?, 's', ?, ?, ?)");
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
                int count = l == 0 ? kBigVideos : l == 1 ? kFolderVideos : kSmallVideos;
                for (int i = 0; i < count; ++i) {
                    ++serial;
                    std::string stable = fmt::format("{:064x}", serial);
                    std::string path = l == 1 ? fmt::format("{}/top-{:02}/folder-{:04}/video-{}.mp4", root,
                                                            (i % 2000) / 50, i % 2000, i)
                                              : fmt::format("{}/dir-{}/video-{}.mp4", root, i % 50, i);
                    // Spread keys, with ties, so every sort has work to do.
                    uint32_t h = static_cast<uint32_t>(i) * 2654435761u;
                    v.reset();
                    v.bind(1, stable);
                    v.bind(2, fmt::format("VID-{:012X}", serial));
                    v.bind(3, fmt::format("Video-{}.mp4", h % 40000));
                    v.bind(4, path);
                    v.bind(5, root);
                    v.bind(6, int64_t{1000000} + (h % 100000));
                    v.bind(7, double(h % 7200));
                    v.bind(8, stable);
                    v.bind(9, fmt::format("2024-03-{:02}T00:00:{:02}Z", 1 + h % 28, h % 60));
                    v.bind(10, fmt::format("2024-04-01T00:00:{:02}.{:06}Z", i % 60, i));
                    v.bind(11, i % 100 == 99 ? 1 : 0);
                    v.bind(12, int64_t(h % 9000000));
                    if (i % 3 == 0) {
                        v.bind(13, std::string());
                    } else {
                        v.bind(13, fmt::format("2023-{:02}-{:02}T10:00:00Z", 1 + h % 12, 1 + h % 28));
                    }
                    v.exec();
                    int64_t id = tx.sql().getLastInsertRowid();
                    for (int slot = 1; slot <= kThumbnailsPerVideo; ++slot) {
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

http::RecordedResponse callRoute(app::App& app, void (*h)(app::App&, http::Request&, http::ResponseWriter&),
                                 const std::string& target, int64_t userID) {
    auto r = http::Request::make("GET", target, "");
    auto session = std::make_shared<accounts::AuthSessionRecord>();
    session->userID = userID;
    r.session = session;
    http::RecordedResponse w;
    h(app, r, w);
    if (w.status() != 200) die(Error(fmt::format("{}: status {}: {}", target, w.status(), w.body.substr(0, 200))));
    return w;
}

std::string codesOf(const json::value& body, const char* listKey) {
    std::string out;
    for (const auto& item : body.as_object().at(listKey).as_array()) {
        const auto& o = item.as_object();
        out += std::string(o.at("uniqueCode").as_string());
        if (o.contains("thumbnailSlot")) out += "#" + std::to_string(o.at("thumbnailSlot").to_number<int64_t>());
        out += ",";
    }
    return out;
}

// A committed write, after which no kept result may be used as it is.
// A write to a library row (the listing is read again) or, with videos set,
// to a video of another library and to one of the paged library too (the
// kept wall reads those rows again and moves the video in its orders). The
// write goes through another connection of the pool than the next lease
// gets, as a request's write usually does.
constexpr const char* kVideoTouchSQL =
    "UPDATE videos SET bit_rate = {0} WHERE id = (SELECT MAX(id) FROM videos);"
    "UPDATE videos SET bit_rate = {1} WHERE id = (SELECT MAX(id) FROM videos WHERE library_path = '/media/library-00')";

int touches = 0;

void touch(const store::DbPtr& db, bool videos = false) {
    // Released last, so the next lease gets it: the reader is not the writer.
    auto reader = db->conn();
    auto c = db->conn();
    if (!reader) die(reader.error());
    if (!c) die(c.error());
    auto s = store::sqlGuard("touch", [&] {
        int n = ++touches;
        c->sql().exec(fmt::format("UPDATE libraries SET auto_scan_minutes = {} WHERE root_path = '/media/library-19'",
                                  n % 2));
        if (videos) c->sql().exec(fmt::format(kVideoTouchSQL, n, n % 2 ? 0 : 9000000));
    });
    if (!s) die(s.error());
}

// The same video write by another process's connection.
void touchOutside(const std::string& path) {
    int n = ++touches;
    SQLite::Database d(path, SQLite::OPEN_READWRITE);
    d.exec("PRAGMA busy_timeout = 5000");
    d.exec(fmt::format(kVideoTouchSQL, n, n % 2 ? 0 : 9000000));
}

void printPair(const std::string& what, const std::vector<double>& route, const std::vector<double>& cold,
               const std::vector<double>& coldVideos, const std::vector<double>& coldOutside,
               const std::vector<double>& alone) {
    bool over = median(route) >= 50 || median(cold) >= 50 || median(coldVideos) >= 50 ||
                (!coldOutside.empty() && median(coldOutside) >= 50);
    std::string outside = coldOutside.empty() ? std::string()
                                              : fmt::format(" | after another process's p50 {:6.2f} p99 {:6.2f}",
                                                            median(coldOutside), percentile(coldOutside, 0.99));
    fmt::print("{:<26} route p50 {:6.2f} p99 {:6.2f} | after a library write p50 {:6.2f} | after a video write p50 "
               "{:6.2f} p99 {:6.2f}{} | store alone p50 {:6.2f} p99 {:6.2f} | overhead x{:.2f}{}\n",
               what, median(route), percentile(route, 0.99), median(cold), median(coldVideos),
               percentile(coldVideos, 0.99), outside, median(alone), percentile(alone, 0.99),
               median(route) / std::max(median(alone), 1e-6), over ? "  (over the 50 ms target)" : "");
}

// Page 1 of the grid and of the wall in every sort, through the route and
// through the store's calls alone; the route's codes must be the store's.
void pages(const store::DbPtr& db) {
    app::App app;
    app.db = db;
    const std::string lib = "/media/library-00";
    for (bool wall : {false, true}) {
        for (std::string sort : {"added", "name", "size", "bitrate", "duration", "random"}) {
            for (std::string direction : sort == "random" ? std::vector<std::string>{""}
                                                          : std::vector<std::string>{"asc", "desc"}) {
                std::vector<double> route, cold, coldVideos, coldOutside, alone;
                for (int i = 0; i < kPageRuns + 1; ++i) {
                    int64_t seed = store::pickRandomSeed();
                    std::string target = fmt::format("{}?libraryPath={}&sort={}&direction={}&randomSeed={}",
                                                     wall ? "/api/library/thumbnails/state" : "/api/library", lib,
                                                     sort, direction, seed);
                    // First the page as read after a write to a video, then after
                    // one to a library, then again.
                    auto handler = wall ? library::handleLibraryThumbnailsState : library::handleLibraryState;
                    double coldOutsideMs = 0;
                    if (wall) {
                        touchOutside(db->path());
                        auto t4 = Clock::now();
                        callRoute(app, handler, target, 1);
                        coldOutsideMs = msSince(t4);
                    }
                    touch(db, true);
                    auto t3 = Clock::now();
                    callRoute(app, handler, target, 1);
                    double coldVideosMs = msSince(t3);
                    touch(db);
                    auto t2 = Clock::now();
                    callRoute(app, handler, target, 1);
                    double coldMs = msSince(t2);
                    auto t0 = Clock::now();
                    auto w = callRoute(app, wall ? library::handleLibraryThumbnailsState : library::handleLibraryState,
                                       target, 1);
                    double routeMs = msSince(t0);

                    store::videoListFilter f;
                    f.libraryPath = lib;
                    f.sort = sort;
                    f.sortDirection = store::normalizeVideoSortDirection(direction, sort);
                    f.randomSeed = seed;
                    auto t1 = Clock::now();
                    auto c = db->conn();
                    if (!c) die(c.error());
                    std::string codes;
                    int64_t total = 0;
                    if (wall) {
                        auto n = store::countLibraryThumbnails(*c, f);
                        auto rows = store::listLibraryThumbnails(*c, f, 100, 0);
                        if (!n || !rows) die(!n ? n.error() : rows.error());
                        total = *n;
                        for (const auto& r : *rows) codes += r.uniqueCode + "#" + std::to_string(r.thumbnailSlot) + ",";
                    } else {
                        auto n = store::countVideos(*c, f);
                        auto rows = store::listVideos(*c, f, 20, 0);
                        if (!n || !rows) die(!n ? n.error() : rows.error());
                        total = *n;
                        if (*rows)
                            for (const auto& r : **rows) codes += r.uniqueCode + ",";
                    }
                    double aloneMs = msSince(t1);
                    auto body = w.jsonBody();
                    int64_t routeTotal =
                        body.as_object().at(wall ? "thumbnailTotalCount" : "videoTotalCount").to_number<int64_t>();
                    if (routeTotal != total || codesOf(body, wall ? "thumbnails" : "videos") != codes) {
                        die(Error(fmt::format("{} {} {}: the route's page differs from the store's", wall, sort,
                                              direction)));
                    }
                    if (i == 0) continue;
                    route.push_back(routeMs);
                    cold.push_back(coldMs);
                    coldVideos.push_back(coldVideosMs);
                    if (wall) coldOutside.push_back(coldOutsideMs);
                    alone.push_back(aloneMs);
                }
                printPair(fmt::format("{} {} {}", wall ? "wall" : "grid", sort, direction), route, cold, coldVideos,
                          coldOutside, alone);
            }
        }
    }

    // The folder tree of library-01 (user 2).
    std::vector<double> route, cold, alone;
    int64_t folders = 0;
    for (int i = 0; i < kPageRuns + 1; ++i) {
        touch(db);  // the tree is read anew each time; the touch keeps both passes alike
        auto t2 = Clock::now();
        callRoute(app, library::handleLibraryFoldersState, "/api/library/folders/state?libraryPath=/media/library-01",
                  2);
        double coldMs = msSince(t2);
        auto t0 = Clock::now();
        auto w = callRoute(app, library::handleLibraryFoldersState,
                           "/api/library/folders/state?libraryPath=/media/library-01", 2);
        double routeMs = msSince(t0);
        auto t1 = Clock::now();
        auto c = db->conn();
        if (!c) die(c.error());
        auto tree = library::loadFilteredFolderBrowserTree(*c, "/media/library-01", "");
        if (!tree) die(tree.error());
        folders = library::countVisibleFolderBrowserNodes(tree->get());
        double aloneMs = msSince(t1);
        if (i == 0) continue;
        route.push_back(routeMs);
        cold.push_back(coldMs);
        alone.push_back(aloneMs);
    }
    printPair(fmt::format("folder tree ({} folders)", folders), route, cold, cold, {}, alone);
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
    // Opening again runs the start-up backfill of the file rows, which the
    // folder tree reads.
    (*db)->close();
    db = store::openDatabase(path);
    if (!db) die(db.error());
    fmt::print("fixture: {} libraries, {} videos in the largest, written in {:.0f} ms\n", kLibraries, kBigVideos,
               msSince(t0));

    // Each call after a write, so nothing kept is used; its counts and sizes
    // checked against the plain statement that checks every video for
    // quarantine.
    const std::string plain =
        "SELECT l.root_path, COUNT(v.id), COALESCE(SUM(v.file_size), 0) FROM libraries l"
        " LEFT JOIN videos v ON v.library_path = l.root_path AND v.missing = 0 AND NOT EXISTS (SELECT 1 FROM"
        " video_quarantines q WHERE q.library_path = v.library_path AND q.current_path = v.current_path)"
        " GROUP BY l.id";
    std::vector<double> listing;
    size_t listed = 0;
    int64_t bigCount = 0;
    for (int i = 0; i < kRuns + 1; ++i) {
        touch(*db);
        auto c = (*db)->conn();
        if (!c) die(c.error());
        auto t1 = Clock::now();
        auto libs = store::listLibrariesWithFilter(*c, "", {});
        double ms = msSince(t1);
        if (!libs) die(libs.error());
        if (i == 0) {
            std::map<std::string, std::pair<int64_t, int64_t>> want;
            auto s = store::sqlGuard("plain listing", [&] {
                SQLite::Statement st(c->sql(), plain);
                while (st.executeStep())
                    want[st.getColumn(0).getString()] = {st.getColumn(1).getInt64(), st.getColumn(2).getInt64()};
            });
            if (!s) die(s.error());
            for (const auto& l : *libs) {
                if (want[l.rootPath] != std::pair(l.videoCount, l.totalBytes))
                    die(Error(fmt::format("{}: the listing's totals differ from the plain statement's", l.rootPath)));
            }
            continue;  // warm the page cache
        }
        listing.push_back(ms);
        listed = libs->size();
        for (const auto& l : *libs)
            if (l.rootPath == "/media/library-00") bigCount = l.videoCount;
    }
    fmt::print("listLibrariesWithFilter after a write: median {:.2f} ms per call over {} calls ({} libraries, {} "
               "present videos in the largest)\n",
               median(listing), listing.size(), listed, bigCount);

    auto cli = cliTimes(path, store::libraryListingSQL(""), dir);
    auto cliPlain = cliTimes(path, plain, dir);
    if (cli.empty() || cliPlain.empty()) {
        fmt::print("sqlite3 tool: not available, no comparison\n");
    } else {
        fmt::print("sqlite3 tool: the listing's statement median {:.2f} ms, the plain per-video statement {:.2f} ms\n",
                   median(cli), median(cliPlain));
    }

    pages(*db);
    (*db)->close();
    return 0;
}
