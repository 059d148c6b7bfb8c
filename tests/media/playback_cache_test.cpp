// The 360p cache over a real database and stand-in encoders: shell scripts
// in place of FFmpeg that finish at once or run until killed, so the job
// states, the cancel, the clear and the restore can be driven exactly.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "core/assets.hpp"
#include "media/asset_paths.hpp"
#include "media/playback_cache.hpp"
#include "store/database_fixture.hpp"
#include "store/playback_job_store.hpp"
#include "store/video_store.hpp"

namespace selvane::media {
namespace {

namespace fs = std::filesystem;
using store::testing::q;

// Writes its output (the last argument) and reports the end.
constexpr const char* kQuickEncoder = R"(#!/bin/sh
for a; do out="$a"; done
printf 'copy' > "$out"
echo progress=end
)";
// Starts its output, reports a little progress, then runs until killed.
constexpr const char* kSlowEncoder = R"(#!/bin/sh
for a; do out="$a"; done
printf 'part' > "$out"
echo out_time=00:00:06.000000
exec sleep 600
)";

// Waits (bounded, never asserted on) until pred holds.
bool eventually(const std::function<bool()>& pred) {
    // Polls every 10 ms for at most 3000 rounds, about 30 seconds, and the last call after the
    // loop lets a condition that turned true during the final sleep still count.
    for (int i = 0; i < 3000; ++i) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return pred();
}

// Gives each test its own temporary directory with thumbs and videos folders beside the database,
// a replaceable ffmpeg script, and a cache that is only built when make() is called.
class PlaybackCacheTest : public store::testing::DatabaseTest {
protected:
    void SetUp() override {
        DatabaseTest::SetUp();
        thumbs = tmp + "/thumbs";
        videos = tmp + "/videos";
        fs::create_directories(thumbs);
        fs::create_directories(videos);
        // Every test starts with the quick encoder; tests that need a run to stay in progress swap
        // in the slow one before make().
        useEncoder(kQuickEncoder);
    }
    void TearDown() override {
        // Stops the cache before the queue it was given, and drops it before the base TearDown, so
        // no run outlives the database it writes to.
        if (cache) cache->stop();
        if (encoders) encoders->stop();
        cache.reset();
        DatabaseTest::TearDown();
    }

    void useEncoder(const char* script) {
        encoder = tmp + "/ffmpeg";
        // The script sits at one fixed path under tmp, so swapping encoders rewrites the same
        // file; chmod 0755 makes it runnable, because the cache executes it as ffmpeg.
        fs::remove(encoder);
        std::ofstream(encoder) << script;
        ::chmod(encoder.c_str(), 0755);
    }

    // Builds a fresh queue with the given number of concurrent encoder slots. The cache's lookPath
    // resolves only ffmpeg, and only when withFFmpeg is set, to the script; any other lookup gets
    // the not-found error that the missing-FFmpeg cases rely on.
    PlaybackCache& make(size_t slots = 2, bool withFFmpeg = true) {
        encoders = std::make_shared<EncoderQueue>(slots);
        PlaybackServices s;
        s.thumbsDir = thumbs;
        s.lookPath = [this, withFFmpeg](std::string_view name) -> Result<std::string> {
            if (name == "ffmpeg" && withFFmpeg) return encoder;
            return fail("not found");
        };
        // The queue stays shared with the fixture, so tests can read its running() and waiting()
        // counts.
        cache = std::make_unique<PlaybackCache>(*db, s, encoders);
        return *cache;
    }

    // A present 1280x720 video (60 s) with a file on disk.
    std::string addPlayable(const std::string& code, int64_t height = 720) {
        std::string name = code + ".mp4";
        // The file only has to exist as a regular file: the start checks that, and the script
        // encoders never read it.
        std::ofstream(videos + "/" + name) << "video";
        addVideo(code, name, videos, 100, 60, height, "2024-01-01T00:00:00Z", 4'000'000);
        return code;
    }
    // An error or a missing row fails the test, which then gets a default target so it can still
    // reach its own assertions.
    store::videoCaptureTarget target(const std::string& code) {
        auto t = store::getVideoCaptureTarget(c(), code);
        EXPECT_TRUE(t && *t) << code;
        return t && *t ? **t : store::videoCaptureTarget{};
    }
    // The path where the finished 360p copy is expected, under the key stable-<code>; tempFiles
    // scans this file's folder.
    std::string copyPath(const std::string& code) { return thumbs + "/" + lowPlaybackRelativePath("stable-" + code); }
    std::string rowStatus(const std::string& code) {
        return one("SELECT status || '|' || error_text FROM playback_jobs WHERE video_unique_code = " + q(code));
    }
    std::vector<std::string> tempFiles(const std::string& code) {
        std::vector<std::string> out;
        std::error_code ec;
        // The error_code overload makes a folder that does not exist yet give an empty list
        // instead of throwing; any name containing .tmp counts as a leftover of an unfinished run.
        for (const auto& e : fs::directory_iterator(fs::path(copyPath(code)).parent_path(), ec)) {
            if (e.path().filename().string().find(".tmp") != std::string::npos) out.push_back(e.path());
        }
        return out;
    }
    bool settled(const std::string& code) {
        // A video with no job state at all counts as unsettled, so waiting on this needs some
        // recorded state.
        auto st = cache->lowPlaybackStatus(code);
        return st && st->status != "generating";
    }

    selvane::testing::TempDir tmpDir{"selvane-playback"};
    // Members are built in declaration order, so this must stay after tmpDir, whose path it
    // copies.
    std::string tmp = tmpDir.path;
    std::string thumbs, videos, encoder;
    std::shared_ptr<EncoderQueue> encoders;
    std::unique_ptr<PlaybackCache> cache;
};

// The quick script writes its output and prints progress=end, so the job must end ready with no
// .tmp left, and the low option then points at the quality=low source.
TEST_F(PlaybackCacheTest, StartRunsTheEncoderAndRecordsTheCopyReady) {
    auto& pc = make();
    auto code = addPlayable("VID-000000000001");
    auto t = target(code);
    auto started = pc.startLowPlaybackGeneration(code, &t, false);
    ASSERT_TRUE(started) << started.error().message();
    EXPECT_TRUE(started->started);
    EXPECT_EQ(started->option.quality, "low");
    ASSERT_TRUE(eventually([&] { return settled(code); }));
    EXPECT_EQ(rowStatus(code), "ready|");
    EXPECT_TRUE(tempFiles(code).empty());
    auto low = pc.buildLowPlaybackOptionWithProbe(code, &t, false);
    EXPECT_TRUE(low.ready);
    EXPECT_EQ(low.url, "/api/videos/source?code=VID-000000000001&quality=low");
    EXPECT_EQ(low.message, "已生成 360p，可直接播放");

    // With the copy present a start only marks the job ready again.
    auto again = pc.startLowPlaybackGeneration(code, &t, true);
    // The third argument is true here, yet the existing copy still means no new run is started.
    ASSERT_TRUE(again);
    EXPECT_FALSE(again->started);
    EXPECT_TRUE(again->option.ready);
}

// ffmpeg is hidden, so the target faults must be reported before the encoder lookup: only the case
// with an unchanged target is expected to fail for the missing encoder.
TEST_F(PlaybackCacheTest, StartErrors) {
    auto& pc = make(2, false);
    auto code = addPlayable("VID-000000000001");
    auto t = target(code);
    struct Case {
        std::string name;
        std::function<void(store::videoCaptureTarget&)> change;
        std::string want;
    } cases[] = {
        {"blank path", [](auto& x) { x.currentPath = " "; }, "没有找到对应的视频"},
        {"file gone", [](auto& x) { x.currentPath += ".gone"; }, "原始视频文件不可用"},
        {"a folder", [this](auto& x) { x.currentPath = videos; }, "原始视频文件不可用"},
        {"no ffmpeg", [](auto&) {}, missingFFmpegMessage("生成 360p")},
    };
    for (const auto& tc : cases) {
        // Each case edits its own copy, leaving t intact for the next.
        auto x = t;
        tc.change(x);
        auto got = pc.startLowPlaybackGeneration(code, &x, false);
        ASSERT_FALSE(got) << tc.name;
        EXPECT_EQ(got.error().message(), tc.want) << tc.name;
    }
    // A null target is an error too.
    EXPECT_FALSE(pc.startLowPlaybackGeneration(code, nullptr, false));
}

TEST_F(PlaybackCacheTest, SmallVideoPassesThroughUnlessForced) {
    auto& pc = make();
    auto code = addPlayable("VID-000000000001", 352);
    auto t = target(code);
    pc.setLowPlaybackJobState(code, "failed", "old");  // no row yet: memory only
    // Puts a failed row in the database through the store: running first, then failed.
    ASSERT_TRUE(store::upsertPlaybackJobRunning(c(), code, "low", "x", Time::now()));
    ASSERT_TRUE(store::updatePlaybackJobStatus(c(), code, "low", "failed", "old", Time::now()));
    auto pass = pc.startLowPlaybackGeneration(code, &t, false);
    ASSERT_TRUE(pass);
    EXPECT_FALSE(pass->started);
    EXPECT_EQ(pass->option.label, "360p 原片");
    EXPECT_EQ(pass->option.url, "/api/videos/source?code=VID-000000000001");
    EXPECT_EQ(rowStatus(code), "<none>") << "the failed job is cleared";
    EXPECT_FALSE(pc.lowPlaybackStatus(code));

    // Forcing encodes even a small video, so the quick script runs and the row ends ready.
    auto forced = pc.startLowPlaybackGeneration(code, &t, true);
    ASSERT_TRUE(forced);
    EXPECT_TRUE(forced->started);
    ASSERT_TRUE(eventually([&] { return settled(code); }));
    EXPECT_EQ(rowStatus(code), "ready|");
}

TEST_F(PlaybackCacheTest, CancelEndsTheRunFailedWithoutItsTemporaryFile) {
    useEncoder(kSlowEncoder);
    auto& pc = make();
    auto code = addPlayable("VID-000000000001");
    auto t = target(code);
    ASSERT_TRUE(pc.startLowPlaybackGeneration(code, &t, false));
    // The slow script reports out_time 6 s of the 60 s video, which shows as progressCurrent 10 (6
    // / 60 = 10%).
    ASSERT_TRUE(eventually([&] { return pc.lowPlaybackStatus(code)->progressCurrent == 10; }));
    EXPECT_EQ(pc.buildLowPlaybackOptionWithProbe(code, &t, false).message, "后台正在生成 360p（10%）");

    // A second start launches nothing and answers the running job.
    auto second = pc.startLowPlaybackGeneration(code, &t, false);
    ASSERT_TRUE(second);
    EXPECT_FALSE(second->started);
    EXPECT_EQ(second->option.status, "generating");

    // Cancel kills the sleeping script; the row ends failed with the cancel message, the part file
    // is removed and no copy appears.
    EXPECT_TRUE(pc.cancelLowPlayback(code));
    ASSERT_TRUE(eventually([&] { return settled(code); }));
    EXPECT_EQ(rowStatus(code), "failed|360p 任务已取消");
    EXPECT_TRUE(tempFiles(code).empty());
    EXPECT_FALSE(fs::exists(copyPath(code)));
    // Nothing is left to cancel, so a second cancel answers false.
    EXPECT_FALSE(pc.cancelLowPlayback(code));
    // activeRuns can still be nonzero after the status has settled, so this waits as well.
    ASSERT_TRUE(eventually([&] { return pc.activeRuns() == 0; }));
}

// One slot: the first job's slow script holds it, so the second start is accepted but its encoder
// has to wait in the queue.
TEST_F(PlaybackCacheTest, QueuedJobShowsGeneratingAndCancelsAtOnce) {
    useEncoder(kSlowEncoder);
    auto& pc = make(1);
    auto first = addPlayable("VID-000000000001");
    auto second = addPlayable("VID-000000000002");
    auto t1 = target(first), t2 = target(second);
    ASSERT_TRUE(pc.startLowPlaybackGeneration(first, &t1, false));
    // Wait until the first encoder really holds the slot, or the second one might take it.
    ASSERT_TRUE(eventually([&] { return encoders->running() == 1; }));
    auto queued = pc.startLowPlaybackGeneration(second, &t2, false);
    ASSERT_TRUE(queued);
    EXPECT_TRUE(queued->started);
    // A queued job already reports generating, at 0%.
    EXPECT_EQ(queued->option.message, "后台正在生成 360p（0%）");
    EXPECT_EQ(encoders->waiting(), 1u) << "the second encoder waits for the slot";

    EXPECT_TRUE(pc.cancelLowPlayback(second));
    // The queued job ended on the cancelling thread, without a slot.
    EXPECT_EQ(rowStatus(second), "failed|360p 任务已取消");
    // The cancelled job left the queue, while the first job runs on untouched.
    EXPECT_EQ(encoders->waiting(), 0u);
    EXPECT_EQ(pc.lowPlaybackStatus(first)->status, "generating");
}

TEST_F(PlaybackCacheTest, ClearingARunningJobCancelsItAndItRecordsNothing) {
    useEncoder(kSlowEncoder);
    auto& pc = make();
    auto code = addPlayable("VID-000000000001");
    auto t = target(code);
    ASSERT_TRUE(pc.startLowPlaybackGeneration(code, &t, false));
    // Wait until the script has created its .tmp output, so the clear hits a run in progress.
    ASSERT_TRUE(eventually([&] { return !tempFiles(code).empty(); }));
    pc.clearLowPlaybackJobState(code);
    ASSERT_TRUE(eventually([&] { return pc.activeRuns() == 0; }));
    EXPECT_EQ(rowStatus(code), "<none>");
    EXPECT_FALSE(pc.lowPlaybackStatus(code)) << "the cut-off run put no state back";
    EXPECT_TRUE(tempFiles(code).empty());
    EXPECT_FALSE(fs::exists(copyPath(code)));
}

// stop() kills the run but, unlike cancel, leaves the row generating for the next restore;
// activeRuns and the .tmp files are checked without waiting, so stop returns only after the run
// has ended.
TEST_F(PlaybackCacheTest, ShutdownLeavesTheJobGeneratingForTheNextStart) {
    useEncoder(kSlowEncoder);
    auto& pc = make();
    auto code = addPlayable("VID-000000000001");
    auto t = target(code);
    ASSERT_TRUE(pc.startLowPlaybackGeneration(code, &t, false));
    ASSERT_TRUE(eventually([&] { return !tempFiles(code).empty(); }));
    pc.stop();
    EXPECT_EQ(pc.activeRuns(), 0u);
    EXPECT_EQ(rowStatus(code), "generating|");
    EXPECT_TRUE(tempFiles(code).empty());
}

// Three interrupted generating rows: one whose copy already exists, one whose video is marked
// missing, and one to re-run with the quick encoder. Restore settles the first two before it
// returns and the third in the background.
TEST_F(PlaybackCacheTest, RestoreResumesOrSettlesEveryGeneratingJob) {
    auto resumed = addPlayable("VID-000000000001");
    auto cached = addPlayable("VID-000000000002");
    auto gone = addPlayable("VID-000000000003");
    exec("UPDATE videos SET missing = 1 WHERE unique_code = " + q(gone));
    for (const auto& code : {resumed, cached, gone}) {
        ASSERT_TRUE(store::upsertPlaybackJobRunning(c(), code, "low", lowPlaybackRelativePath("stable-" + code),
                                                    Time::now()));
    }
    // The finished copy is already on disk, so restore only has to mark this job ready.
    fs::create_directories(fs::path(copyPath(cached)).parent_path());
    std::ofstream(copyPath(cached)) << "copy";
    // A half-written file of the run that was cut off.
    fs::create_directories(fs::path(copyPath(resumed)).parent_path());
    std::ofstream(fs::path(copyPath(resumed)).parent_path() / "360p-550k.g3.tmp.mp4") << "half";

    auto& pc = make();
    ASSERT_TRUE(pc.restorePlaybackState());
    EXPECT_EQ(rowStatus(cached), "ready|");
    EXPECT_EQ(rowStatus(gone), "failed|原始视频文件不可用");
    ASSERT_TRUE(eventually([&] { return settled(resumed); }));
    EXPECT_EQ(rowStatus(resumed), "ready|");
    // The stale .tmp from the cut-off run is removed too, not only the new run's own file.
    EXPECT_EQ(tempFiles(resumed), std::vector<std::string>{});
}

// With ffmpeg hidden, restore marks the interrupted row failed with the missing-FFmpeg message for
// the restore action, rather than leaving it generating.
TEST_F(PlaybackCacheTest, RestoreWithoutFFmpegFailsTheInterruptedJobs) {
    auto code = addPlayable("VID-000000000001");
    ASSERT_TRUE(store::upsertPlaybackJobRunning(c(), code, "low", "p", Time::now()));
    auto& pc = make(2, false);
    ASSERT_TRUE(pc.restorePlaybackState());
    EXPECT_EQ(rowStatus(code), "failed|" + missingFFmpegMessage("恢复 360p 任务"));
}

TEST_F(PlaybackCacheTest, LibraryDeletionStopsItsRunsOnly) {
    useEncoder(kSlowEncoder);
    auto& pc = make();
    auto code = addPlayable("VID-000000000001");
    auto t = target(code);
    ASSERT_TRUE(pc.startLowPlaybackGeneration(code, &t, false));
    ASSERT_TRUE(eventually([&] { return !tempFiles(code).empty(); }));
    // A library path that does not hold the video stops nothing, even with a zero wait, so the run
    // goes on.
    ASSERT_TRUE(pc.stopLowPlaybackByLibrary("/elsewhere", std::chrono::milliseconds(0)));
    EXPECT_EQ(pc.activeRuns(), 1u);
    // The video's own library directory stops it; activeRuns is read right after, so the call
    // returns only once the run has ended, and the row records a cancel.
    ASSERT_TRUE(pc.stopLowPlaybackByLibrary(videos));
    EXPECT_EQ(pc.activeRuns(), 0u);
    EXPECT_EQ(rowStatus(code), "failed|360p 任务已取消");
}

}  // namespace
}  // namespace selvane::media
