// Media timings. Heartbeat intake: beats are offered to the real queue at
// 2,000 a second for 10 seconds while four readers page through the grid of
// a 2,000-video library; it reports beats dropped and how long the writer
// took to drain, then the p99 of single heartbeat writes under the same
// readers (the writer's deadline is 1.5 s). GIF: the server's GIF run set
// against the same FFmpeg argument list run straight from a shell, median
// of three, as a ratio.
#include <fmt/format.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "bench_util.hpp"
#include "core/process.hpp"
#include "library/heartbeat_queue.hpp"
#include "media/ffmpeg_commands.hpp"
#include "store/playback_store.hpp"
#include "store/schema.hpp"
#include "store/video_store.hpp"

using namespace selvane;
using namespace selvane::bench;
using namespace selvane::store;

namespace {

// The library holds 2,000 videos, so the intake loop offers kRate * kSeconds = 20,000 beats, and
// each video receives ten of them.
constexpr int kVideos = 2000;
constexpr int kRate = 2000;
constexpr int kSeconds = 10;

// Any setup or write failure ends the run through fatal, tagged with this bench's name.
[[noreturn]] void die(const Error& e) { fatal("media_bench", e); }

// The index is formatted as twelve upper-case hex digits, so code(255) is "VID-0000000000FF"; fill
// and both heartbeat phases build codes this way, so the codes match the stored rows.
std::string code(int i) { return fmt::format("VID-{:012X}", i); }

// All 2,000 video rows go in inside one transaction, with the stable id zero-padded to 64 digits
// (i = 7 gives 63 zeros then 7).
void fill(Db& db) {
    auto c = db.conn();
    if (!c) die(c.error());
    auto st = withTx(*c, [&](Conn& tx) -> Status {
        return sqlGuard("fill", [&] {
            tx.sql().exec("INSERT INTO libraries (root_path, created_at, updated_at) VALUES ('/lib', 'c', 'u')");
            SQLite::Statement v(tx.sql(),
                                "INSERT INTO videos (stable_id, unique_code, file_name, current_path, library_path, "
                                "file_size, file_created_at, mod_time, duration_seconds, thumbnail_dir, created_at, "
                                "updated_at, last_seen_at) VALUES (?, ?, ?, ?, '/lib', 100, 'c', 'm', 60, 'd', "
                                "'2024-01-01T00:00:00Z', '2024-01-01T00:00:00Z', '2024-01-01T00:00:00Z')");
            // One prepared statement is reused, and reset after each exec lets the next row be
            // bound into it.
            for (int i = 1; i <= kVideos; ++i) {
                v.bind(1, fmt::format("{:064}", i));
                v.bind(2, code(i));
                v.bind(3, fmt::format("v{}.mp4", i));
                v.bind(4, fmt::format("/lib/v{}.mp4", i));
                v.exec();
                v.reset();
            }
        });
    });
    // If the transaction fails, the bench stops before any timing starts.
    if (!st) die(st.error());
}

// Grid readers until stop is set.
std::vector<std::thread> startReaders(Db& db, std::atomic<bool>& stop, std::atomic<int64_t>& pages) {
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t) {
        readers.emplace_back([&, t] {
            videoListFilter f;
            f.libraryPath = "/lib";
            // The four readers start 40 rows apart (offsets 0, 40, 80 and 120), so at any moment
            // they tend to read different pages.
            int64_t offset = t * 40;
            while (!stop) {
                auto c = db.conn();
                // When no connection is available, that pass is skipped and the loop tries again
                // straight away.
                if (!c) continue;
                // Only listings that succeed are counted as pages read.
                if (listVideos(*c, f, 40, offset)) ++pages;
                // The offset wraps around the library, so 1,960 + 40 becomes 0.
                offset = (offset + 40) % kVideos;
            }
        });
    }
    return readers;
}

// This sums the stored heartbeat counts. It returns -1 with no connection and 0 if the query
// fails, and either value keeps the drain wait below polling.
int64_t storedBeats(Db& db) {
    auto c = db.conn();
    if (!c) return -1;
    int64_t n = 0;
    (void)sqlGuard("count", [&] {
        n = c->sql().execAndGet("SELECT COALESCE(SUM(heartbeat_count), 0) FROM video_playback_history").getInt64();
    });
    return n;
}

void heartbeatIntake() {
    WorkDir dir("selvane-media-bench");
    auto db = openDatabase((dir.path / "library.db").string());
    if (!db) die(db.error());
    fill(**db);
    std::atomic<bool> stop{false};
    std::atomic<int64_t> pages{0};
    auto readers = startReaders(**db, stop, pages);

    // The queue starts after the readers, so every offer meets the grid load.
    library::PlaybackHeartbeatQueue queue(**db);
    queue.startPlaybackHeartbeatWriter();
    int64_t accepted = 0, dropped = 0;
    auto t0 = Clock::now();
    for (int i = 0; i < kRate * kSeconds; ++i) {
        // Offer i is due i * 500 µs after t0. If the loop falls behind, sleep_until returns at
        // once and offers go out back to back until the schedule is met again.
        auto due = t0 + std::chrono::microseconds(int64_t(i) * 1'000'000 / kRate);
        std::this_thread::sleep_until(due);
        // The video code cycles through 1 to 2,000, and the second argument is true only for the
        // first 2,000 offers.
        if (queue.enqueuePlaybackHeartbeat(code(i % kVideos + 1), i < kVideos, Time::now(), 1, i)) ++accepted;
        else ++dropped;
    }
    // When the loop keeps pace, this comes out close to 10,000 ms.
    double offerMs = msSince(t0);
    auto t1 = Clock::now();
    while (storedBeats(**db) < accepted && msSince(t1) < 60'000) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    double drainMs = msSince(t1);
    // The queue's writer is stopped before the single-write phase, so those writes compete only
    // with the readers.
    queue.stopPlaybackHeartbeatWriter();
    int64_t stored = storedBeats(**db);

    // Single writes under the same readers, as the writer makes them.
    std::vector<double> writes;
    for (int i = 0; i < 2000; ++i) {
        auto w0 = Clock::now();
        // Each write gets its own context carrying the writer's deadline, and that context is
        // cancelled when it leaves scope.
        auto [ctx, cancel] = scoped(Context::withTimeout(Context::background(), library::kPlaybackHeartbeatWriteDeadline));
        auto st = recordVideoPlaybackHeartbeatContext(ctx, **db, code(i % kVideos + 1), Time::now(), false, 1, 1);
        // A write that fails or passes its deadline aborts the bench rather than being timed.
        if (!st) die(st.error());
        writes.push_back(msSince(w0));
    }
    // The readers run through both phases and are stopped only here.
    stop = true;
    for (auto& r : readers) r.join();
    fmt::print("heartbeat intake: {} offered in {:.0f} ms, {} accepted, {} dropped, {} stored, drained {:.0f} ms "
               "after the last offer; {} grid pages read\n",
               kRate * kSeconds, offerMs, accepted, dropped, stored, drainMs, pages.load());
    // A percentile of 1.0 is the slowest write.
    fmt::print("heartbeat write under grid reads: p50 {:.2f} ms, p99 {:.2f} ms, max {:.2f} ms (limit 1500 ms)\n",
               median(writes), percentile(writes, 0.99), percentile(writes, 1.0));
    (*db)->close();
}

// A 12 s, 1280x720, 30 fps test clip is made first. Each of three rounds then times the server's
// GIF call and a shell run of the same gifArgs, both writing to the same output.
void gifRatio() {
    WorkDir dir("selvane-gif-bench");
    std::string video = (dir.path / "in.mp4").string();
    Command make = newBackgroundCommand("ffmpeg", {"-loglevel", "error", "-y", "-f", "lavfi", "-i",
                                                   "testsrc=duration=12:size=1280x720:rate=30", "-pix_fmt",
                                                   "yuv420p", video});
    if (auto st = make.run(); !st) die(st.error());
    std::string out = (dir.path / "g.gif").string();
    std::vector<double> server, direct;
    for (int i = 0; i < 3; ++i) {
        auto t0 = Clock::now();
        auto made = media::generateVideoGIF(Context::background(), "ffmpeg", video, out, 2, 8);
        if (!made) die(made.error());
        server.push_back(msSince(t0));
        std::string cmd = "ffmpeg";
        // Each argument is wrapped in single quotes after the ffmpeg name.
        for (const auto& a : media::gifArgs(video, out, 2, 8)) cmd += " '" + a + "'";
        t0 = Clock::now();
        // Any non-zero exit from the shell run aborts the bench.
        if (std::system(cmd.c_str()) != 0) die(Error("direct ffmpeg run failed"));
        direct.push_back(msSince(t0));
    }
    // The ratio is taken from the two medians, so a value above 1 means the server path was
    // slower.
    fmt::print("GIF 8 s of 1280x720: server {:.0f} ms, direct {:.0f} ms, ratio {:.2f}\n", median(server),
               median(direct), median(server) / median(direct));
}

}  // namespace

// The heartbeat intake runs first, then the GIF comparison, each in its own work directory.
int main() {
    heartbeatIntake();
    gifRatio();
    return 0;
}
