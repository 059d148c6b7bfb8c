// Merge timing: a merge of ten one-second clips through the server's merge
// job (the encoder queue, the job rows, temporary names and renames) set
// against the same FFmpeg argument lists run straight from a shell, median
// of three each, as a ratio. The job's own work beyond FFmpeg should stay
// small next to the encodes.
#include <fmt/format.h>
#include <stdlib.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "bench_util.hpp"
#include "core/fs_paths.hpp"
#include "core/process.hpp"
#include "media/encoder_queue.hpp"
#include "media/ffmpeg_commands.hpp"
#include "media/merge_video_jobs.hpp"
#include "store/schema.hpp"

using namespace selvane;
using namespace selvane::bench;

namespace {

// Ten one-second clips are merged in each of three runs per path.
constexpr int kClips = 10;
constexpr int kRuns = 3;

[[noreturn]] void die(const Error& e) { fatal("merge_bench", e); }

// Each argument is quoted and joined after the binary, so {"-i", "a b"} becomes "ffmpeg '-i' 'a
// b'".
std::string shellQuoted(const std::string& ffmpeg, const std::vector<std::string>& args) {
    std::string cmd = ffmpeg;
    for (const auto& a : args) cmd += " '" + a + "'";
    return cmd;
}

}  // namespace

int main() {
    WorkDir dir("selvane-merge-bench");
    std::string data = (dir.path / "data").string();
    std::string thumbs = data + "/thumbnails";
    // Clip files are placed under thumbnails/clips/s, so their relative paths resolve against the
    // thumbsDir that the merge services are given.
    if (auto st = mkdirAll(thumbs + "/clips/s", 0755); !st) die(st.error());
    auto db = store::openDatabase(data + "/library.db");
    if (!db) die(db.error());
    std::vector<media::mergeVideoClipRequest> selection;
    std::vector<std::string> clipFiles;
    {
        // The connection is kept inside this block, so it is released before the merge jobs use
        // the database.
        auto c = (*db)->conn();
        if (!c) die(c.error());
        c->sql().exec("INSERT INTO libraries (root_path, created_at, updated_at) VALUES ('/lib', 'c', 'u')");
        for (int i = 1; i <= kClips; ++i) {
            std::string rel = fmt::format("clips/s/clip-{}.mp4", i);
            std::string file = thumbs + "/" + rel;
            // Each clip is a 1 s, 854x480, 25 fps test pattern made by FFmpeg.
            Command make = newBackgroundCommand(
                "ffmpeg", {"-loglevel", "error", "-y", "-f", "lavfi", "-i",
                           fmt::format("testsrc=duration=1:size=854x480:rate=25"), "-pix_fmt", "yuv420p", file});
            if (auto st = make.run(); !st) die(wrap("make clip", st.error()));
            std::string code = fmt::format("VID-{:012X}", i);
            // Video row i carries id i and the same code that the selection uses, and the clip row
            // below points back to it by that id.
            c->sql().exec(fmt::format(
                "INSERT INTO videos (id, stable_id, unique_code, file_name, current_path, library_path, file_size, "
                "file_created_at, mod_time, duration_seconds, thumbnail_dir, created_at, updated_at, last_seen_at) "
                "VALUES ({0}, 's{0}', '{1}', 'v{0}.mp4', '/lib/v{0}.mp4', '/lib', 100, 'c', 'm', 10, 'd', "
                "'2024-01-01T00:00:00Z', '2024-01-01T00:00:00Z', '2024-01-01T00:00:00Z')",
                i, code));
            c->sql().exec(fmt::format(
                "INSERT INTO video_clips (video_id, start_second, end_second, duration_seconds, relative_path, "
                "created_at, updated_at) VALUES ({}, 0, 1, 1, '{}', '2024-01-01T00:00:00Z', '2024-01-01T00:00:00Z')",
                i, rel));
            // The selection names each clip by its "/thumbnails/" path, while clipFiles keeps the
            // absolute file path, in the same order, for the direct runs.
            selection.push_back({code, "/thumbnails/" + rel});
            clipFiles.push_back(file);
        }
    }

    // The encoder queue uses the default slot count and is shared with the jobs object.
    auto encoders = std::make_shared<media::EncoderQueue>(media::EncoderQueue::defaultSlots());
    media::MergeServices services;
    services.dataDir = data;
    services.thumbsDir = thumbs;
    // The path lookup always answers "ffmpeg", whatever name it is asked for.
    services.lookPath = [](std::string_view) -> Result<std::string> { return std::string("ffmpeg"); };
    media::MergeVideoJobs jobs(**db, services, encoders);

    std::vector<double> server, direct;
    for (int run = 0; run < kRuns; ++run) {
        auto t0 = Clock::now();
        auto reply = jobs.startMergeVideos("/lib", selection);
        // Any reply status other than 202 aborts before polling starts.
        if (reply.status != 202) die(Error("start merge: " + reply.error));
        // The job is polled every 5 ms until it completes or fails. A failed job aborts the bench,
        // and an absent job keeps the loop polling.
        for (;;) {
            auto st = jobs.getMergeVideoJob("/lib");
            if (st && (st->status == "completed" || st->status == "failed")) {
                if (st->status == "failed") die(Error("merge: " + st->error));
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        // The server time covers the queueing, the job rows and up to 5 ms of polling delay on top
        // of the encodes.
        server.push_back(msSince(t0));

        // Each run gets its own directory, so segments and outputs from earlier runs are never
        // reused.
        std::string work = (dir.path / fmt::format("direct-{}", run)).string();
        if (auto st = mkdirAll(work, 0755); !st) die(st.error());
        t0 = Clock::now();
        std::vector<std::string> segments;
        // The segments are encoded one after another and named segment-001 to segment-010.
        for (int i = 0; i < kClips; ++i) {
            std::string seg = fmt::format("{}/segment-{:03}.mp4", work, i + 1);
            if (std::system(shellQuoted("ffmpeg", media::mergeSegmentArgs(clipFiles[size_t(i)], seg)).c_str()) != 0)
                die(Error("direct segment run failed"));
            segments.push_back(seg);
        }
        std::string list = work + "/concat.txt";
        // The concat list text comes from the same builder the server uses and is written to a
        // file for FFmpeg's concat step.
        FILE* f = fopen(list.c_str(), "w");
        std::string text = media::buildFFmpegConcatList(segments);
        fwrite(text.data(), 1, text.size(), f);
        fclose(f);
        // The direct time runs from the first segment encode to the end of the concat.
        if (std::system(shellQuoted("ffmpeg", media::concatArgs(list, work + "/merged.mp4")).c_str()) != 0)
            die(Error("direct concat run failed"));
        direct.push_back(msSince(t0));
    }
    double s = median(server), d = median(direct);
    fmt::print("merge of {} clips: server {:.0f} ms, direct FFmpeg {:.0f} ms, ratio {:.3f} (median of {})\n", kClips,
               s, d, s / d, kRuns);
    // The jobs are stopped before the encoder queue they submit to, and both stop before the
    // database is closed.
    jobs.stop();
    encoders->stop();
    (*db)->close();
    return 0;
}
