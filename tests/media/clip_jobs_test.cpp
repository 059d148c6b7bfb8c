// Clip jobs over a real database and stand-in encoders: shell scripts in
// place of FFmpeg that finish at once, fail, or run until killed, so the
// rows, the encoder bound, the start lock, library deletion, shutdown and
// the restore can be driven exactly.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "core/assets.hpp"
#include "media/asset_paths.hpp"
#include "media/clip_jobs.hpp"
#include "store/database_fixture.hpp"
#include "store/video_clip_job_store.hpp"
#include "store/video_store.hpp"

namespace selvane::media {
namespace {

namespace fs = std::filesystem;
using store::testing::q;

// Each script writes to its last argument and notes that path in LOG.
constexpr const char* kQuickEncoder = R"(#!/bin/sh
for a; do out="$a"; done
echo "$out" >> "LOG"
printf 'clip' > "$out"
)";
// Starts its output, notes its pid, then runs until killed.
constexpr const char* kSlowEncoder = R"(#!/bin/sh
for a; do out="$a"; done
echo "$out" >> "LOG"
printf 'part' > "$out"
echo $$ > "LOG.$$"
exec sleep 600
)";
// Unlike the other two scripts, this one writes nothing to LOG, so encoderOutputs stays empty. Its
// half-written output and the word it prints let the failure test check that no partial file is
// left and that the printed text ends up in the stored error.
constexpr const char* kFailingEncoder = R"(#!/bin/sh
for a; do out="$a"; done
printf 'half' > "$out"
echo boom
exit 1
)";

// Waits (bounded, never asserted on) until pred holds.
bool eventually(const std::function<bool()>& pred) {
    // 3000 tries of 10 ms give a bound of about 30 s; the final pred() after the loop still counts
    // a condition that turned true during the last sleep.
    for (int i = 0; i < 3000; ++i) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return pred();
}

// Every test gets its own temp dir with thumbs/ and videos/ under it. make() builds a fresh
// EncoderQueue and ClipJobs over the fixture database, and lookPath hands out the script written
// by useEncoder.
class ClipJobsTest : public store::testing::DatabaseTest {
protected:
    // The quick script is installed here, so a test that never calls useEncoder gets runs that
    // finish at once.
    void SetUp() override {
        DatabaseTest::SetUp();
        thumbs = tmp + "/thumbs";
        videos = tmp + "/videos";
        fs::create_directories(thumbs);
        fs::create_directories(videos);
        useEncoder(kQuickEncoder);
    }
    // releaseQueue comes first so jobs parked by blockQueue can return before the queue is
    // stopped. jobs is reset before the database teardown because ClipJobs was built on *db.
    void TearDown() override {
        releaseQueue();
        if (jobs) jobs->stop();
        if (encoders) encoders->stop();
        jobs.reset();
        DatabaseTest::TearDown();
    }

    void useEncoder(const char* script) {
        encoder = tmp + "/ffmpeg";
        fs::remove(encoder);
        std::string text = script;
        // Every LOG in the script becomes tmp/encoder.log, so the slow script's pid files land
        // beside it as encoder.log.<pid>, which are the names runningEncoders counts.
        for (size_t at; (at = text.find("LOG")) != std::string::npos;) text.replace(at, 3, tmp + "/encoder.log");
        std::ofstream(encoder) << text;
        ::chmod(encoder.c_str(), 0755);
    }

    // Any earlier ClipJobs and queue are stopped first, so a test can call make twice, as the
    // shutdown test does, and get a fresh queue with `slots` encoder slots each time.
    ClipJobs& make(size_t slots = 2, bool withFFmpeg = true) {
        if (jobs) jobs->stop();
        if (encoders) encoders->stop();
        encoders = std::make_shared<EncoderQueue>(slots);
        ClipServices s;
        s.thumbsDir = thumbs;
        // lookPath resolves only the name "ffmpeg", and only when withFFmpeg is set; every other
        // lookup fails, which drives the missing-FFmpeg errors in the start and restore tests.
        s.lookPath = [this, withFFmpeg](std::string_view name) -> Result<std::string> {
            if (name == "ffmpeg" && withFFmpeg) return encoder;
            return fail("not found");
        };
        jobs = std::make_unique<ClipJobs>(*db, s, encoders);
        return *jobs;
    }

    // Occupies every slot of the queue until releaseQueue.
    void blockQueue() {
        // One parked job per slot fills the queue; the wait on running() == slots() makes sure
        // anything submitted later stays in the waiting list.
        for (size_t i = 0; i < encoders->slots(); ++i) {
            encoders->submit([this] {
                std::unique_lock lk(blockMu);
                blockCv.wait(lk, [this] { return !blocked; });
            });
        }
        ASSERT_TRUE(eventually([&] { return encoders->running() == encoders->slots(); }));
    }
    // blocked never goes back to true, so the queue can be blocked once per test; notify_all under
    // the lock wakes every parked job.
    void releaseQueue() {
        std::lock_guard lk(blockMu);
        blocked = false;
        blockCv.notify_all();
    }

    // A present 60 s video with a file on disk in lib.
    std::string addPlayable(const std::string& code, const std::string& lib = "") {
        // An empty lib puts the file in the fixture's videos dir; any other lib dir is created on
        // demand.
        std::string dir = lib.empty() ? videos : lib;
        fs::create_directories(dir);
        std::ofstream(dir + "/" + code + ".mp4") << "video";
        addVideo(code, code + ".mp4", dir);
        return code;
    }
    std::optional<store::videoCaptureTarget> target(const std::string& code) {
        // EXPECT rather than ASSERT: a missing target is reported, and start then passes nullptr
        // on.
        auto t = store::getVideoCaptureTarget(c(), code);
        EXPECT_TRUE(t) << code;
        return t ? *t : std::nullopt;
    }
    Result<VideoClipStart> start(const std::string& code, double from, double to) {
        auto t = target(code);
        return jobs->startVideoClipGeneration(t ? &*t : nullptr, from, to);
    }
    std::string row(const std::string& code) {
        // Builds "status|message|error|current/total", so an empty error shows as "||", as in
        // "completed|...||100/100".
        return one("SELECT status || '|' || message || '|' || error_text || '|' || progress_current || '/' || "
                   "progress_total FROM video_clip_jobs WHERE video_unique_code = " +
                   q(code));
    }
    std::string status(const std::string& code) {
        return one("SELECT status FROM video_clip_jobs WHERE video_unique_code = " + q(code));
    }
    std::string output(const std::string& code) {
        return one("SELECT output_relative_path FROM video_clip_jobs WHERE video_unique_code = " + q(code));
    }
    std::string clipRows(const std::string& code) {
        // COUNT with COALESCE makes a video with no clip rows read "0:" rather than a null.
        return one("SELECT COUNT(*) || ':' || COALESCE(MAX(relative_path), '') FROM video_clips c JOIN videos v ON "
                   "v.id = c.video_id WHERE v.unique_code = " +
                   q(code));
    }
    std::vector<std::string> filesUnder(const std::string& dir) {
        std::vector<std::string> out;
        std::error_code ec;
        // The error_code overload means a missing dir gives an empty list instead of throwing;
        // sorted relative paths let tests compare against a single expected name.
        for (const auto& e : fs::recursive_directory_iterator(dir, ec)) {
            if (e.is_regular_file()) out.push_back(fs::relative(e.path(), dir).string());
        }
        std::sort(out.begin(), out.end());
        return out;
    }
    // Pid files are never removed here, even when the script is killed, so this counts slow runs
    // that have started, not ones still alive.
    size_t runningEncoders() {
        size_t n = 0;
        for (const auto& e : fs::directory_iterator(tmp)) {
            if (e.path().filename().string().starts_with("encoder.log.")) ++n;
        }
        return n;
    }
    std::string encoderOutputs() {
        std::ifstream in(tmp + "/encoder.log");
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    bool settled(const std::string& code) {
        auto s = status(code);
        return s == "completed" || s == "failed";
    }
    // Writes a job row directly through the store as a previous process might have left it: range
    // 1–3 s, progress 20/100, library videos, with the given status and output path.
    store::videoClipJobRecord interrupted(const std::string& code, std::string_view state, const std::string& rel) {
        store::videoClipJobRecord j;
        j.videoCode = code;
        j.libraryPath = videos;
        j.status = state;
        j.message = "后台正在生成短视频。";
        j.outputRelativePath = rel;
        j.startSecond = 1;
        j.endSecond = 3;
        j.durationSeconds = 2;
        j.progressCurrent = 20;
        j.progressTotal = 100;
        j.createdAt = j.startedAt = j.updatedAt = Time::parseOrZero("2024-03-01T00:00:00Z");
        EXPECT_TRUE(store::upsertVideoClipJob(c(), j));
        return j;
    }
    void writeFile(const std::string& path, const std::string& data) {
        fs::create_directories(fs::path(path).parent_path());
        std::ofstream(path) << data;
    }

    // tmpDir is declared before tmp, so tmp is initialised from an existing directory.
    selvane::testing::TempDir tmpDir{"selvane-clips"};
    std::string tmp = tmpDir.path;
    std::string thumbs, videos, encoder;
    std::shared_ptr<EncoderQueue> encoders;
    std::unique_ptr<ClipJobs> jobs;
    std::mutex blockMu;
    std::condition_variable blockCv;
    // Starts true so the jobs submitted by blockQueue park until releaseQueue.
    bool blocked = true;
};

TEST(ClipJobState, ShownStateFollowsTheRow) {
    struct Case {
        const char* name;
        std::optional<std::string> status;  // nullopt: no row
        std::string message;
        bool fileExists;
        std::string wantStatus, wantMessage, wantError;
        int64_t wantCurrent, wantTotal;
        bool keepsRange;
    };
    // Each case maps one stored row to the shown state. " running " is trimmed, a completed row
    // whose file is gone shows as missing, and an unknown status shows as missing yet keeps its
    // range and creation time.
    const Case cases[] = {
        {"no row", std::nullopt, "", false, "missing", "当前视频还没有短视频任务。", "", 0, 100, false},
        {"pending", "pending", "", false, "pending", "已提交短视频任务，准备在后台处理。", "", 20, 100, true},
        {"running keeps its message", " running ", "正在保存短视频记录。", false, "running", "正在保存短视频记录。", "",
         20, 100, true},
        {"completed with file", "completed", "", true, "completed", "短视频已生成完成。", "", 100, 100, true},
        {"completed without file", "completed", "", false, "missing", "当前视频还没有短视频任务。", "", 0, 100, false},
        {"failed", "failed", "", false, "failed", "短视频生成失败。", "boom", 20, 100, true},
        {"unknown status", "paused", "x", true, "missing", "当前视频还没有短视频任务。", "", 0, 100, true},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        std::optional<store::videoClipJobRecord> job;
        // A nullopt status passes no record at all, the "no row" case.
        if (tc.status) {
            job.emplace();
            job->status = *tc.status;
            job->message = tc.message;
            // A stored error shows only on a failed job; an unknown status drops it.
            job->error = (*tc.status == "failed" || *tc.status == "paused") ? "boom" : "";
            job->startSecond = 2;
            job->endSecond = 5;
            job->durationSeconds = 3;
            job->progressCurrent = 20;
            job->progressTotal = 0;  // shown as 100
            job->createdAt = Time::parseOrZero("2024-03-01T00:00:00Z");
        }
        auto s = buildVideoClipJobState(job, tc.fileExists);
        EXPECT_EQ(s.status, tc.wantStatus);
        EXPECT_EQ(s.message, tc.wantMessage);
        EXPECT_EQ(s.error, tc.wantError);
        EXPECT_EQ(s.progressCurrent, tc.wantCurrent);
        EXPECT_EQ(s.progressTotal, tc.wantTotal);
        // Range and creation time are either carried through from the record or zeroed, per
        // keepsRange.
        EXPECT_EQ(s.startSecond, tc.keepsRange ? 2 : 0);
        EXPECT_EQ(s.createdAt.isZero(), !tc.keepsRange);
    }

    // A clip from 0 s shows no start in the job but start 0 in the clip.
    store::videoClipJobRecord fromZero;
    fromZero.status = "completed";
    // Backslashes in the stored path come out as forward slashes in the clip URL.
    fromZero.outputRelativePath = "clips\\s\\c.mp4";
    fromZero.endSecond = 4;
    fromZero.durationSeconds = 4;
    fromZero.width = 1280;
    fromZero.updatedAt = Time::parseOrZero("2024-03-02T00:00:00Z");
    // The job JSON leaves out a zero startSecond and an unset finishedAt, and prints the zero time
    // for createdAt.
    auto job = buildVideoClipJobState(fromZero, true).toJSON();
    EXPECT_FALSE(job.contains("startSecond"));
    EXPECT_FALSE(job.contains("finishedAt"));
    EXPECT_EQ(job.at("createdAt").as_string(), "0001-01-01T00:00:00Z");
    // The clip takes its createdAt from updatedAt, keeps start 0 and width 1280, and leaves out
    // the zero height.
    auto clip = buildVideoClipRecordFromJob(fromZero);
    ASSERT_TRUE(clip);
    auto clipJSON = clip->toJSON();
    EXPECT_EQ(clipJSON.at("url").as_string(), "/thumbnails/clips/s/c.mp4");
    EXPECT_EQ(clipJSON.at("startSecond").as_double(), 0);
    EXPECT_EQ(clipJSON.at("width").as_int64(), 1280);
    EXPECT_FALSE(clipJSON.contains("height"));
    EXPECT_EQ(clipJSON.at("createdAt").as_string(), "2024-03-02T00:00:00Z");
}

TEST_F(ClipJobsTest, OutputPathStaysInsideTheThumbnailsDirectory) {
    fs::create_directories(tmp + "/outside");
    writeFile(tmp + "/outside/x.mp4", "secret");
    // The link sits inside thumbs but points outside, so "link/x.mp4" must be refused even though
    // its text stays inside.
    fs::create_symlink(tmp + "/outside", thumbs + "/link");
    writeFile(thumbs + "/clips/s/x.mp4", "clip");
    struct Case {
        std::string rel;
        bool resolves;
        bool exists;
    };
    // Accepted: forward or back slashes, and a not-yet-created subdirectory (which resolves but
    // does not exist). Refused: empty, any climb out with "..", absolute paths and paths through
    // the link.
    const Case cases[] = {
        {"clips/s/x.mp4", true, true},
        {"clips\\s\\x.mp4", true, true},
        {"clips/new/deeper/x.mp4", true, false},
        {"", false, false},
        {"../outside/x.mp4", false, false},
        {"clips/../../outside/x.mp4", false, false},
        {tmp + "/outside/x.mp4", false, false},
        {"link/x.mp4", false, false},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.rel);
        auto path = videoClipJobOutputPath(thumbs, tc.rel);
        EXPECT_EQ(bool(path), tc.resolves) << (path ? *path : path.error().message());
        EXPECT_EQ(videoClipJobOutputExists(thumbs, tc.rel), tc.exists);
    }
    // The token goes between the clip stem and ".tmp.mp4": "clip-1-2-3" plus "9-1-0" gives
    // "clip-1-2-3.9-1-0.tmp.mp4".
    EXPECT_EQ(videoClipTempPath("/t/clips/s/clip-1-2-3.mp4", "9-1-0"), "/t/clips/s/clip-1-2-3.9-1-0.tmp.mp4");
}

TEST_F(ClipJobsTest, StartCutsUnderATemporaryNameThenRecordsTheClip) {
    make();
    auto code = addPlayable("VID-000000000001");
    // An end of 20.0004 s is stored as 20, and the file name carries start and end in
    // milliseconds, 10000 and 20000.
    auto started = start(code, 10, 20.0004);
    ASSERT_TRUE(started) << started.error().message();
    EXPECT_TRUE(started->started);
    EXPECT_EQ(started->state.job.status, "pending");
    EXPECT_EQ(started->state.job.endSecond, 20);
    EXPECT_FALSE(started->state.clip);
    ASSERT_TRUE(eventually([&] { return settled(code); }));

    EXPECT_EQ(row(code), "completed|短视频已生成完成。||100/100");
    std::string rel = output(code);
    EXPECT_TRUE(rel.starts_with("clips/stable-" + code + "/clip-10000-20000-")) << rel;
    EXPECT_EQ(clipRows(code), "1:" + rel);
    // Width 1280 is recorded and height 0.
    EXPECT_EQ(one("SELECT width || 'x' || height FROM video_clips"), "1280x0");
    // FFmpeg wrote the temporary name; only the renamed clip is left.
    std::string written = encoderOutputs();
    // rel minus ".mp4" plus "." is the temporary name's prefix; the log line must be that prefix,
    // a token and ".tmp.mp4".
    std::string stem = thumbs + "/" + rel.substr(0, rel.size() - 4) + ".";
    EXPECT_TRUE(written.starts_with(stem) && written.ends_with(".tmp.mp4\n")) << written;
    EXPECT_EQ(filesUnder(thumbs), std::vector<std::string>{rel});

    auto state = jobs->buildVideoClipState(code);
    ASSERT_TRUE(state);
    EXPECT_EQ(state->job.status, "completed");
    ASSERT_TRUE(state->clip);
    EXPECT_EQ(state->clip->url, "/thumbnails/" + rel);

    // A completed row is replaced by the next start; a clip whose file went
    // shows as missing.
    fs::remove(thumbs + "/" + rel);
    state = jobs->buildVideoClipState(code);
    ASSERT_TRUE(state);
    EXPECT_EQ(state->job.status, "missing");
    EXPECT_FALSE(state->clip);
}

TEST_F(ClipJobsTest, StartErrors) {
    // No FFmpeg is found, yet the folder and gone cases still report the source error, so the
    // source file is checked before the encoder lookup. A directory at the video's path counts as
    // unusable just like a missing file.
    make(2, false);
    auto code = addPlayable("VID-000000000001");
    auto folder = addPlayable("VID-000000000002");
    fs::remove(videos + "/" + folder + ".mp4");
    fs::create_directories(videos + "/" + folder + ".mp4");
    auto gone = addPlayable("VID-000000000003");
    fs::remove(videos + "/" + gone + ".mp4");

    EXPECT_EQ(jobs->startVideoClipGeneration(nullptr, 1, 2).error().message(), "没有找到对应的视频");
    EXPECT_EQ(start(folder, 1, 2).error().message(), "原始视频文件不可用");
    EXPECT_EQ(start(gone, 1, 2).error().message(), "原始视频文件不可用");
    EXPECT_EQ(start(code, 1, 2).error().message(), missingFFmpegMessage("生成短视频"));
    // No failed start leaves a job row behind.
    EXPECT_EQ(one("SELECT COUNT(*) FROM video_clip_jobs"), "0");
}

TEST_F(ClipJobsTest, ConcurrentStartsOfOneVideoGiveOneJob) {
    useEncoder(kSlowEncoder);
    // The slow script keeps the first run going, so every other caller finds a pending or running
    // job instead of starting one.
    make(4);
    auto code = addPlayable("VID-000000000001");
    auto t = target(code);
    std::atomic<int> started{0}, answered{0};
    std::vector<std::thread> threads;
    // Eight threads ask at once with different ranges; exactly one starts, and the other seven get
    // started == false with the existing job's state.
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&, i] {
            auto got = jobs->startVideoClipGeneration(&*t, i, i + 5);
            if (got && got->started) ++started;
            if (got && !got->started && (got->state.job.status == "pending" || got->state.job.status == "running"))
                ++answered;
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(started.load(), 1);
    EXPECT_EQ(answered.load(), 7);
    ASSERT_TRUE(eventually([&] { return runningEncoders() == 1; }));
    EXPECT_EQ(jobs->activeRuns(), 1u);
}

TEST_F(ClipJobsTest, RunsWaitForAFreeEncoderSlot) {
    useEncoder(kSlowEncoder);
    make(2);
    std::vector<std::string> codes;
    // Five starts on two slots: two scripts run, three runs wait in the queue, and their rows stay
    // pending.
    for (int i = 1; i <= 5; ++i) {
        codes.push_back(addPlayable(fmt::format("VID-{:012}", i)));
        ASSERT_TRUE(start(codes.back(), 1, 3));
    }
    ASSERT_TRUE(eventually([&] { return runningEncoders() == 2; }));
    EXPECT_EQ(encoders->running(), 2u);
    EXPECT_EQ(encoders->waiting(), 3u);
    int pending = 0;
    for (const auto& code : codes) pending += status(code) == "pending";
    EXPECT_EQ(pending, 3);
}

TEST_F(ClipJobsTest, FailingEncoderLeavesTheJobFailedWithoutAFile) {
    useEncoder(kFailingEncoder);
    make();
    auto code = addPlayable("VID-000000000001");
    ASSERT_TRUE(start(code, 1, 3));
    ASSERT_TRUE(eventually([&] { return settled(code); }));
    std::string r = row(code);
    // The error text is the operation prefix plus the script's printed output in parentheses, and
    // progress stays at the 20/100 it had reached.
    EXPECT_TRUE(r.starts_with("failed|短视频生成失败。|ffmpeg 生成短视频失败: ")) << r;
    EXPECT_TRUE(r.ends_with("(boom)|20/100")) << r;
    EXPECT_EQ(clipRows(code), "0:");
    // The half-written temporary file is removed, so nothing is left under thumbs.
    EXPECT_TRUE(filesUnder(thumbs).empty());
    EXPECT_NE(one("SELECT finished_at FROM video_clip_jobs"), "NULL");
}

TEST_F(ClipJobsTest, ShutdownKeepsTheRowForTheNextStart) {
    useEncoder(kSlowEncoder);
    make();
    auto code = addPlayable("VID-000000000001");
    ASSERT_TRUE(start(code, 1, 3));
    ASSERT_TRUE(eventually([&] { return runningEncoders() == 1; }));
    // stop kills the running script and leaves the row as running at 20/100 with no file, so a
    // later restore can resume it.
    jobs->stop();
    EXPECT_EQ(jobs->activeRuns(), 0u);
    EXPECT_EQ(row(code), "running|后台正在生成短视频。||20/100");
    EXPECT_TRUE(filesUnder(thumbs).empty());

    useEncoder(kQuickEncoder);
    // A fresh ClipJobs with the quick script picks the running row up through restore and
    // completes it.
    make();
    ASSERT_TRUE(jobs->restoreVideoClipState());
    ASSERT_TRUE(eventually([&] { return settled(code); }));
    EXPECT_EQ(status(code), "completed");
    EXPECT_EQ(clipRows(code), "1:" + output(code));
}

TEST_F(ClipJobsTest, RestoreSettlesEveryInterruptedJob) {
    make(1);
    // With its one slot occupied, every requeued run waits, so the states set by the restore
    // itself can be read before any encoder runs.
    blockQueue();
    // Finished file, no clip row yet.
    auto done = addPlayable("VID-000000000001");
    interrupted(done, "running", "clips/a/clip-1000-3000-1.mp4");
    writeFile(thumbs + "/clips/a/clip-1000-3000-1.mp4", "whole");
    // Cut off while writing: only its temporary file exists.
    auto cut = addPlayable("VID-000000000002");
    interrupted(cut, "pending", "clips/b/clip-1000-3000-2.mp4");
    writeFile(thumbs + "/clips/b/clip-1000-3000-2.tmp.mp4", "half");
    // Its video is gone.
    auto lost = addPlayable("VID-000000000003");
    interrupted(lost, "running", "clips/c/clip-1000-3000-3.mp4");
    exec("UPDATE videos SET missing = 1 WHERE unique_code = " + q(lost));
    // Its stored path leads out of the thumbnails directory.
    auto escaping = addPlayable("VID-000000000004");
    interrupted(escaping, "running", "../outside/clip.mp4");
    writeFile(tmp + "/outside/clip.mp4", "not ours");
    // Settled rows stay as they are.
    auto old = addPlayable("VID-000000000005");
    interrupted(old, "failed", "clips/e/x.mp4");

    ASSERT_TRUE(jobs->restoreVideoClipState());
    // The finished file is adopted as the clip without a new run.
    EXPECT_EQ(row(done), "completed|短视频已生成完成。||100/100");
    EXPECT_EQ(clipRows(done), "1:clips/a/clip-1000-3000-1.mp4");
    // Only a temporary file existed: it is deleted and the job goes back to pending with a
    // recovery message.
    EXPECT_EQ(row(cut), "pending|检测到未完成的短视频任务，正在后台恢复。||20/100");
    EXPECT_FALSE(fs::exists(thumbs + "/clips/b/clip-1000-3000-2.tmp.mp4"));
    EXPECT_EQ(row(lost), "failed|短视频生成失败。|原始视频文件不可用，无法恢复短视频任务|20/100");
    // An escaping path is not rejected during restore; the row is requeued as pending.
    EXPECT_EQ(status(escaping), "pending");
    EXPECT_EQ(status(old), "failed");

    releaseQueue();
    ASSERT_TRUE(eventually([&] { return settled(cut) && settled(escaping); }));
    EXPECT_EQ(status(cut), "completed");
    EXPECT_EQ(clipRows(cut), "1:clips/b/clip-1000-3000-2.mp4");
    // Once run, the escaping job reaches 5/100 and then fails on its output path, with no clip
    // row, and the file outside thumbs is left untouched.
    EXPECT_EQ(row(escaping), "failed|短视频生成失败。|短视频输出路径无效|5/100");
    EXPECT_EQ(clipRows(escaping), "0:");
    std::ifstream outside(tmp + "/outside/clip.mp4");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(outside), {}), "not ours");
}

TEST_F(ClipJobsTest, RestoreWithoutFFmpegFailsTheJobsThatNeedIt) {
    make(2, false);
    auto code = addPlayable("VID-000000000001");
    interrupted(code, "running", "clips/a/x.mp4");
    ASSERT_TRUE(jobs->restoreVideoClipState());
    // Jobs that need an encoder fail during restore with the missing-FFmpeg message for the
    // restore operation.
    EXPECT_EQ(row(code), "failed|短视频生成失败。|" + missingFFmpegMessage("恢复短视频任务") + "|20/100");
}

TEST_F(ClipJobsTest, LibraryDeletionStopsItsRunsAndRefusesStartsUntilThePurgeEnds) {
    useEncoder(kSlowEncoder);
    make(2);
    std::string libA = tmp + "/libA", libB = tmp + "/libB";
    auto a1 = addPlayable("VID-000000000001", libA);
    auto a2 = addPlayable("VID-000000000002", libA);
    auto b1 = addPlayable("VID-000000000003", libB);
    ASSERT_TRUE(start(a1, 1, 3));
    ASSERT_TRUE(start(b1, 1, 3));
    ASSERT_TRUE(eventually([&] { return runningEncoders() == 2; }));

    {
        // The hold lasts until the end of this block; its path ends in "/" while stop is given
        // libA without one.
        auto hold = jobs->holdLibrary(libA + "/");
        // Only libA's run is killed and failed; libB's run keeps running, so one active run
        // remains.
        ASSERT_TRUE(jobs->stopClipJobsByLibrary(libA));
        EXPECT_EQ(row(a1), "failed|短视频生成失败。|视频库正在删除，短视频任务已停止|20/100");
        EXPECT_EQ(status(b1), "running");
        EXPECT_EQ(jobs->activeRuns(), 1u);
        auto refused = start(a2, 1, 3);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().message(), "视频库正在删除，暂时不能生成短视频");
        EXPECT_EQ(status(a2), "<none>");
    }
    // Once the hold is gone, the same video starts normally.
    auto again = start(a2, 1, 3);
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_TRUE(again->started);
}

TEST_F(ClipJobsTest, LibraryDeletionEndsAWaitingRunAtOnce) {
    make(1);
    blockQueue();
    auto code = addPlayable("VID-000000000001");
    // With the queue blocked, this run sits in the waiting list rather than running.
    ASSERT_TRUE(start(code, 1, 3));
    EXPECT_EQ(encoders->waiting(), 1u);
    // Stopping by library withdraws the waiting run from the queue, fails its row, and the script
    // never runs, so the log stays empty.
    ASSERT_TRUE(jobs->stopClipJobsByLibrary(videos, std::chrono::seconds(30)));
    EXPECT_EQ(encoders->waiting(), 0u);
    EXPECT_EQ(status(code), "failed");
    EXPECT_TRUE(encoderOutputs().empty());
}

}  // namespace
}  // namespace selvane::media
