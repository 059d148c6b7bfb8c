// Merge jobs over a real database and stand-in encoders: shell scripts in
// place of FFmpeg that log every run and write their output at once, fail
// the join, or run until killed, so the job states, the resume from
// finished segments, the library stop and the shutdown can be driven exactly.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <thread>

#include "core/assets.hpp"
#include "media/merge_video_jobs.hpp"
#include "media/merged_videos.hpp"
#include "store/database_fixture.hpp"
#include "store/merge_video_job_store.hpp"

namespace selvane::media {
namespace {

namespace fs = std::filesystem;
using store::testing::q;

// Logs its run ("segment" or "concat") and writes its output.
constexpr const char* kQuickEncoder = R"(#!/bin/sh
for a; do out="$a"; done
case " $* " in *" concat "*) kind=concat ;; *) kind=segment ;; esac
echo "$kind $out" >> "$0.log"
printf 'made' > "$out"
)";
// Encodes segments but fails the join after starting its output.
constexpr const char* kFailingJoin = R"(#!/bin/sh
for a; do out="$a"; done
case " $* " in *" concat "*) printf 'half' > "$out"; echo "broken list" >&2; exit 1 ;; esac
printf 'made' > "$out"
)";
// Starts its output, then runs until killed.
constexpr const char* kSlowEncoder = R"(#!/bin/sh
for a; do out="$a"; done
printf 'part' > "$out"
exec sleep 600
)";

// Polls up to 3000 times at 10 ms, about 30 seconds, then checks once more, so a slow machine gets
// a last chance.
bool eventually(const std::function<bool()>& pred) {
    for (int i = 0; i < 3000; ++i) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return pred();
}

class MergeVideoJobsTest : public store::testing::DatabaseTest {
protected:
    // Each test starts with the quick encoder, one library at lib and two videos in it; tests that
    // need another script call useEncoder before make.
    void SetUp() override {
        DatabaseTest::SetUp();
        data = tmp + "/data";
        thumbs = data + "/thumbnails";
        fs::create_directories(thumbs);
        useEncoder(kQuickEncoder);
        exec(store::testing::libraryRow(1, lib));
        video1 = addVideo("VID-000000000001", "first.mp4", lib);
        video2 = addVideo("VID-000000000002", "second.mp4", lib);
    }
    // The jobs are stopped before the encoder queue so no run is left waiting on it. They are
    // destroyed before the base teardown, so they do not outlive the database they were built
    // over.
    void TearDown() override {
        if (jobs) jobs->stop();
        if (encoders) encoders->stop();
        jobs.reset();
        DatabaseTest::TearDown();
    }

    // The old script and its log are removed first, so a switched encoder starts with an empty run
    // list. Mode 0755 makes the script runnable, because lookPath hands its path out as ffmpeg.
    void useEncoder(const char* script) {
        encoder = tmp + "/ffmpeg";
        fs::remove(encoder);
        fs::remove(encoder + ".log");
        std::ofstream(encoder) << script;
        ::chmod(encoder.c_str(), 0755);
    }
    // Each log line is "kind output", so keeping the first word gives the sequence of segment and
    // concat runs.
    std::vector<std::string> encoderRuns() {
        std::vector<std::string> out;
        std::ifstream in(encoder + ".log");
        for (std::string line; std::getline(in, line);) out.push_back(line.substr(0, line.find(' ')));
        return out;
    }

    // Each call replaces both the encoder queue and the jobs object, which is why looping tests
    // stop the previous jobs first.
    MergeVideoJobs& make(size_t slots = 2, bool withFFmpeg = true) {
        encoders = std::make_shared<EncoderQueue>(slots);
        MergeServices s;
        s.dataDir = data;
        s.thumbsDir = thumbs;
        // Only the name ffmpeg resolves, and only while withFFmpeg is set; any other lookup fails,
        // which is how the no-ffmpeg cases are made.
        s.lookPath = [this, withFFmpeg](std::string_view name) -> Result<std::string> {
            if (name == "ffmpeg" && withFFmpeg) return encoder;
            return fail("not found");
        };
        jobs = std::make_unique<MergeVideoJobs>(*db, s, encoders);
        return *jobs;
    }

    // A clip row of the video with its file under the thumbnails folder.
    mergeVideoClipRequest clip(int64_t videoID, const std::string& code, int start, bool withFile = true) {
        // The clip file sits under the thumbnails folder at clips/<code>/clip-<start>.mp4;
        // withFile false leaves only the database row, which is how a deleted clip file is made.
        std::string rel = fmt::format("clips/{}/clip-{}.mp4", code, start);
        if (withFile) {
            fs::create_directories(fs::path(thumbs + "/" + rel).parent_path());
            std::ofstream(thumbs + "/" + rel) << "clip";
        }
        insert("video_clips", {{"video_id", std::to_string(videoID)},
                               {"start_second", std::to_string(start)},
                               {"end_second", std::to_string(start + 2)},
                               {"duration_seconds", "2"},
                               {"relative_path", q(rel)},
                               {"created_at", q(fmt::format("2024-01-01T00:00:{:02}Z", start))},
                               {"updated_at", q("2024-01-01T00:00:00Z")}});
        // The returned code and /thumbnails URL are the pair that startMergeVideos has to match
        // against the stored clip row.
        return {code, "/thumbnails/" + rel};
    }

    // The columns are joined with '|' and a missing finished_at reads as NULL. Tests cut at the
    // last '|' because a set timestamp differs from run to run.
    std::string row() {
        return one("SELECT status || '|' || message || '|' || error_text || '|' || progress_current || '/' || "
                   "progress_total || '|' || IFNULL(finished_at, 'NULL') FROM merge_video_jobs WHERE library_path = " +
                   q(lib));
    }
    // Waiting for zero active runs as well as a final status makes sure the run has finished its
    // cleanup before the test looks at files.
    bool settled() {
        auto s = jobs->getMergeVideoJob(lib);
        return s && (s->status == "completed" || s->status == "failed") && jobs->activeRuns() == 0;
    }
    // The error_code overload makes a missing folder give an empty list instead of throwing; names
    // are relative and sorted for stable comparisons.
    std::vector<std::string> filesUnder(const std::string& dir) {
        std::vector<std::string> out;
        std::error_code ec;
        for (const auto& e : fs::recursive_directory_iterator(dir, ec)) {
            if (e.is_regular_file()) out.push_back(fs::relative(e.path(), dir).string());
        }
        std::sort(out.begin(), out.end());
        return out;
    }

    // A stored job as a crash would leave it, with its clips and counters.
    store::mergeVideoJobRecord storedJob(std::vector<store::libraryMediaAssetRecord> clips, int64_t progress,
                                         std::string_view status = "running") {
        store::mergeVideoJobRecord j;
        // One fixed instant gives the job ID, the output file name and the timestamps, so tests
        // can predict every stored path.
        Time t = Time::fromUnixNanos(1'700'000'000'000'000'001);
        j.jobID = "merge-1700000000000000001";
        j.libraryPath = lib;
        j.status = status;
        j.message = "正在处理";
        j.outputRelativePath = mergedVideoClipRelativePath(lib, t);
        j.workRelativeDir = mergeVideoJobWorkRelativeDir(j.jobID);
        j.selectedCount = int64_t(clips.size());
        // One step per clip plus one for the join: three clips give 4, an empty list gives 1.
        j.progressTotal = j.selectedCount + 1;
        j.progressCurrent = progress;
        j.clips = std::move(clips);
        j.startedAt = t;
        j.updatedAt = t;
        EXPECT_TRUE(store::upsertMergeVideoJob(c(), j));
        return j;
    }
    store::libraryMediaAssetRecord asset(const mergeVideoClipRequest& r, const std::string& fileName) {
        store::libraryMediaAssetRecord a;
        a.assetType = "clip";
        a.videoCode = r.videoCode;
        a.url = r.url;
        a.fileName = fileName;
        return a;
    }

    selvane::testing::TempDir tmpDir{"selvane-merge"};
    std::string tmp = tmpDir.path;
    std::string lib = "/lib";
    std::string data, thumbs, encoder;
    int64_t video1 = 0, video2 = 0;
    std::shared_ptr<EncoderQueue> encoders;
    std::unique_ptr<MergeVideoJobs> jobs;
};

// Three clips, one chosen twice, give three segment runs and one concat, so the total and the
// final count are both 4.
TEST_F(MergeVideoJobsTest, MergeOfTwoClipsCompletesAndRemovesItsWorkFolder) {
    auto& m = make();
    auto a = clip(video1, "VID-000000000001", 10);
    auto b = clip(video2, "VID-000000000002", 20);
    // Keys match after trimming; the same clip may be chosen twice.
    auto reply = m.startMergeVideos(" /lib ", {{" " + a.videoCode, a.url + " "}, b, a});
    ASSERT_EQ(reply.status, 202) << reply.error;
    EXPECT_EQ(reply.message, "已开始在后台合并短视频");
    ASSERT_TRUE(reply.job);
    EXPECT_EQ(reply.job->status, "pending");
    // Two distinct clips plus the repeat make 3 selected, and the join adds the fourth step.
    EXPECT_EQ(reply.job->progressTotal, 4);
    EXPECT_EQ(reply.job->selectedCount, 3);
    EXPECT_TRUE(reply.job->outputURL.empty());
    EXPECT_TRUE(reply.job->finishedAt.isZero());

    ASSERT_TRUE(eventually([&] { return settled(); }));
    auto done = *m.getMergeVideoJob(lib);
    EXPECT_EQ(done.status, "completed");
    EXPECT_EQ(done.message, "短视频已合并完成。");
    EXPECT_EQ(done.progressCurrent, 4);
    // The output file name reuses the number after merge- in the job ID.
    std::string number = done.id.substr(std::string("merge-").size());
    EXPECT_EQ(done.outputURL, "/thumbnails/" + mergedVideoLibraryDirRelativePath(lib) + "/merged-" + number + ".mp4");
    EXPECT_EQ(done.outputPath, thumbs + done.outputURL.substr(std::string("/thumbnails").size()));
    EXPECT_TRUE(fs::exists(done.outputPath));
    EXPECT_EQ(encoderRuns(), (std::vector<std::string>{"segment", "segment", "segment", "concat"}));
    // A completed job removes its work folder under the data directory.
    EXPECT_FALSE(fs::exists(data + "/merge-video-jobs/" + done.id));
    EXPECT_EQ(filesUnder(thumbs + "/merged-clips"),
              std::vector<std::string>{mergedVideoLibraryDirRelativePath(lib).substr(13) + "/merged-" + number + ".mp4"});
    EXPECT_EQ(row().substr(0, row().rfind('|')), "completed|短视频已合并完成。||4/4");
    EXPECT_NE(row().substr(row().rfind('|') + 1), "NULL");
    // clips_json keeps the repeated clip, so its length is 3 and not 2.
    EXPECT_EQ(one("SELECT json_array_length(clips_json) FROM merge_video_jobs"), "3");
}

// Every refusal must leave neither a job in memory nor a row in the table.
TEST_F(MergeVideoJobsTest, StartRefusals) {
    auto a = clip(video1, "VID-000000000001", 10);
    auto other = addVideo("VID-000000000009", "elsewhere.mp4", "/other");
    auto foreign = clip(other, "VID-000000000009", 30);
    auto hidden = clip(video2, "VID-000000000002", 20);
    // The clip row is made before its video is marked missing, so the clip exists but its video no
    // longer counts.
    exec("UPDATE videos SET missing = 1 WHERE id = " + std::to_string(video2));
    const std::string notFound = "选中的短视频里包含当前视频库中不存在的条目，请刷新后重试";
    struct Case {
        std::string name;
        bool withFFmpeg;
        std::vector<mergeVideoClipRequest> clips;
        int status;
        std::string error;
    } cases[] = {
        {"nothing chosen", true, {}, 400, "请先选择要合并的短视频"},
        {"no ffmpeg", false, {a}, 400, missingFFmpegMessage("合并短视频")},
        {"another library's clip", true, {a, foreign}, 400, notFound},
        {"a clip of a missing video", true, {hidden}, 400, notFound},
        {"another url", true, {{a.videoCode, a.url + "x"}}, 400, notFound},
        {"another code", true, {{"VID-000000000002", a.url}}, 400, notFound},
    };
    for (const auto& tc : cases) {
        auto& m = make(2, tc.withFFmpeg);
        auto reply = m.startMergeVideos(lib, tc.clips);
        EXPECT_EQ(reply.status, tc.status) << tc.name;
        EXPECT_EQ(reply.error, tc.error) << tc.name;
        EXPECT_FALSE(m.getMergeVideoJob(lib)) << tc.name;
        EXPECT_EQ(row(), "<none>") << tc.name;
        // Each case builds new jobs with make, so the previous ones are stopped before they are
        // replaced.
        jobs->stop();
    }
}

// The slow encoder keeps the first job running, so all six concurrent starts must see that job.
// Exactly one reports starting, the rest report the running job, and all six carry the same ID.
TEST_F(MergeVideoJobsTest, ConcurrentStartsGiveOneJob) {
    useEncoder(kSlowEncoder);
    auto& m = make();
    auto a = clip(video1, "VID-000000000001", 10);
    std::vector<MergeStartReply> replies(6);
    std::vector<std::thread> threads;
    for (auto& r : replies) threads.emplace_back([&] { r = m.startMergeVideos(lib, {a}); });
    for (auto& t : threads) t.join();
    int started = 0;
    std::set<std::string> ids;
    for (const auto& r : replies) {
        ASSERT_EQ(r.status, 202);
        if (r.message == "已开始在后台合并短视频") ++started;
        else EXPECT_EQ(r.message, "当前视频库已有短视频合并任务在后台运行");
        ids.insert(r.job->id);
    }
    EXPECT_EQ(started, 1);
    EXPECT_EQ(ids.size(), 1u);
    EXPECT_EQ(m.activeRuns(), 1u);
}

// The first segment is encoded before the missing second file is found, so progress stops at 1 of
// 3 (two clips plus the join). The error names the video's file, second.mp4, not the clip path.
TEST_F(MergeVideoJobsTest, DeletedClipFileFailsTheJobWithTheVideoName) {
    auto& m = make();
    auto a = clip(video1, "VID-000000000001", 10);
    auto gone = clip(video2, "VID-000000000002", 20, false);
    ASSERT_EQ(m.startMergeVideos(lib, {a, gone}).status, 202);
    ASSERT_TRUE(eventually([&] { return settled(); }));
    auto st = *m.getMergeVideoJob(lib);
    EXPECT_EQ(st.status, "failed");
    EXPECT_EQ(st.message, "短视频合并失败。");
    EXPECT_EQ(st.error, "短视频片段不存在：second.mp4");
    EXPECT_FALSE(st.finishedAt.isZero());
    EXPECT_EQ(row().substr(0, row().rfind('|')), "failed|短视频合并失败。|短视频片段不存在：second.mp4|1/3");
    // A failed job keeps its work folder: the finished segment stays.
    EXPECT_EQ(filesUnder(data + "/merge-video-jobs/" + st.id), std::vector<std::string>{"segment-001.mp4"});
}

// The script writes part of the output and then exits 1 with "broken list" on stderr. The error
// ends with that text in parentheses, and no file is left where merged videos are stored or
// listed.
TEST_F(MergeVideoJobsTest, FailedJoinLeavesNoOutputBehind) {
    useEncoder(kFailingJoin);
    auto& m = make();
    auto a = clip(video1, "VID-000000000001", 10);
    ASSERT_EQ(m.startMergeVideos(lib, {a}).status, 202);
    ASSERT_TRUE(eventually([&] { return settled(); }));
    auto st = *m.getMergeVideoJob(lib);
    EXPECT_EQ(st.status, "failed");
    EXPECT_TRUE(st.error.starts_with("ffmpeg 合并短视频失败: ")) << st.error;
    EXPECT_TRUE(st.error.ends_with("(broken list)")) << st.error;
    EXPECT_EQ(filesUnder(thumbs + "/merged-clips"), std::vector<std::string>{});
    auto listed = listMergedVideos(thumbs, lib);
    ASSERT_TRUE(listed);
    EXPECT_TRUE(listed->empty());
}

// segment-001 and segment-002 already have final names and are reused; the .tmp.mp4 one is
// discarded, so only the third segment and the join are encoded again.
TEST_F(MergeVideoJobsTest, RestoreReusesFinishedSegmentsAndDropsHalfWrittenOnes) {
    auto a = clip(video1, "VID-000000000001", 10);
    auto b = clip(video2, "VID-000000000002", 20);
    auto job = storedJob({asset(a, "first.mp4"), asset(b, "second.mp4"), asset(a, "first.mp4")}, 1);
    std::string work = data + "/" + job.workRelativeDir;
    fs::create_directories(work);
    std::ofstream(work + "/segment-001.mp4") << "done";    // reported before the crash
    std::ofstream(work + "/segment-002.mp4") << "done";    // finished, not yet reported
    std::ofstream(work + "/segment-003.tmp.mp4") << "hal";  // cut off mid-encode

    auto& m = make();
    ASSERT_TRUE(m.restoreMergeVideoState());
    ASSERT_TRUE(eventually([&] { return settled(); }));
    EXPECT_EQ(m.getMergeVideoJob(lib)->status, "completed");
    EXPECT_EQ(encoderRuns(), (std::vector<std::string>{"segment", "concat"}));
    EXPECT_FALSE(fs::exists(work));
    EXPECT_TRUE(fs::exists(thumbs + "/" + job.outputRelativePath));
}

// None of these stored jobs runs the encoder: no clips fails at 0/1, an output already in place
// completes at 2/2 without FFmpeg, and a missing FFmpeg fails at 0/2. The work folder is removed
// only when the job completes.
TEST_F(MergeVideoJobsTest, RestoreSettlesJobsThatNeedNoRun) {
    auto a = clip(video1, "VID-000000000001", 10);
    struct Case {
        std::string name;
        std::vector<store::libraryMediaAssetRecord> clips;
        bool outputThere;
        bool withFFmpeg;
        std::string want;
    } cases[] = {
        {"no clips", {}, false, true, "failed|短视频合并失败。|恢复短视频合并任务失败：缺少片段清单|0/1"},
        {"output already there", {asset(a, "first.mp4")}, true, false, "completed|短视频已合并完成。||2/2"},
        {"no ffmpeg", {asset(a, "first.mp4")}, false, false,
         "failed|短视频合并失败。|" + missingFFmpegMessage("恢复短视频合并任务") + "|0/2"},
    };
    for (const auto& tc : cases) {
        // The script and its log are reset for each case, and the folders are removed at its end,
        // so the cases do not see each other's files.
        useEncoder(kQuickEncoder);
        auto job = storedJob(tc.clips, 0, "pending");
        std::string work = data + "/" + job.workRelativeDir;
        fs::create_directories(work);
        std::ofstream(work + "/segment-001.mp4") << "done";
        if (tc.outputThere) {
            fs::create_directories(fs::path(thumbs + "/" + job.outputRelativePath).parent_path());
            std::ofstream(thumbs + "/" + job.outputRelativePath) << "merged";
        }
        auto& m = make(2, tc.withFFmpeg);
        ASSERT_TRUE(m.restoreMergeVideoState()) << tc.name;
        EXPECT_EQ(row().substr(0, row().rfind('|')), tc.want) << tc.name;
        EXPECT_NE(row().substr(row().rfind('|') + 1), "NULL") << tc.name;
        EXPECT_EQ(m.getMergeVideoJob(lib)->status, tc.want.substr(0, tc.want.find('|'))) << tc.name;
        EXPECT_EQ(fs::exists(work), !tc.outputThere) << tc.name;
        EXPECT_EQ(encoderRuns(), std::vector<std::string>{}) << tc.name;
        jobs->stop();
        fs::remove_all(data + "/merge-video-jobs");
        fs::remove_all(thumbs + "/merged-clips");
    }
}

// The stored work folder climbs out of its root with '..'; the job must fail and the file in
// data/keep must still exist.
TEST_F(MergeVideoJobsTest, RestoreRefusesAWorkFolderOutsideItsRoot) {
    auto a = clip(video1, "VID-000000000001", 10);
    auto job = storedJob({asset(a, "first.mp4")}, 0);
    fs::create_directories(data + "/keep");
    std::ofstream(data + "/keep/file") << "x";
    exec("UPDATE merge_video_jobs SET work_relative_dir = 'merge-video-jobs/../keep'");
    auto& m = make();
    ASSERT_TRUE(m.restoreMergeVideoState());
    ASSERT_TRUE(eventually([&] { return settled(); }));
    EXPECT_EQ(m.getMergeVideoJob(lib)->status, "failed");
    EXPECT_TRUE(fs::exists(data + "/keep/file"));
}

// The slow encoder keeps the job running until it is stopped for the library delete.
TEST_F(MergeVideoJobsTest, LibraryDeletionStopsTheJobAndRefusesStartsUntilThePurgeEnds) {
    useEncoder(kSlowEncoder);
    auto& m = make();
    auto a = clip(video1, "VID-000000000001", 10);
    ASSERT_EQ(m.startMergeVideos(lib, {a}).status, 202);
    ASSERT_TRUE(eventually([&] { return m.getMergeVideoJob(lib)->status == "running"; }));
    // Stopping another library leaves this run going; a zero wait returns at once.
    ASSERT_TRUE(m.stopMergeVideoJobsByLibrary("/elsewhere", std::chrono::milliseconds(0)));
    EXPECT_EQ(m.activeRuns(), 1u);
    // The hold and the stop both pass lib with a trailing slash, and both still apply to /lib.
    // While the hold is kept, starts are refused with 409.
    std::optional<KeyedRuns::Hold> hold(m.holdLibrary(lib + "/"));
    ASSERT_TRUE(m.stopMergeVideoJobsByLibrary(lib + "/"));
    EXPECT_EQ(m.activeRuns(), 0u);
    auto st = *m.getMergeVideoJob(lib);
    EXPECT_EQ(st.status, "failed");
    EXPECT_EQ(st.error, "merge video job stopped because the library is being deleted");
    // The stopped job's work folder is left empty.
    EXPECT_EQ(filesUnder(data + "/merge-video-jobs/" + st.id), std::vector<std::string>{});

    auto refused = m.startMergeVideos(lib, {a});
    EXPECT_EQ(refused.status, 409);
    EXPECT_EQ(refused.error, "当前视频库正在删除，请稍后再试");
    // Releasing the hold ends the purge, so the same start is accepted again.
    hold.reset();
    EXPECT_EQ(m.startMergeVideos(lib, {a}).status, 202);
}

// With one slot, the job is caught while segment-001 is still being written to its .tmp.mp4 name.
// Stopping leaves the row running with 0/2 and no finished_at, so a later restore can take the job
// up, and the partial file is removed.
TEST_F(MergeVideoJobsTest, ShutdownLeavesTheJobForTheNextStart) {
    useEncoder(kSlowEncoder);
    auto& m = make(1);
    auto a = clip(video1, "VID-000000000001", 10);
    ASSERT_EQ(m.startMergeVideos(lib, {a}).status, 202);
    ASSERT_TRUE(eventually([&] { return m.getMergeVideoJob(lib)->status == "running"; }));
    std::string id = m.getMergeVideoJob(lib)->id;
    ASSERT_TRUE(eventually([&] {
        for (const auto& name : filesUnder(data + "/merge-video-jobs/" + id)) {
            if (name.starts_with("segment-001.") && name.ends_with(".tmp.mp4")) return true;
        }
        return false;
    }));
    m.stop();
    EXPECT_EQ(m.activeRuns(), 0u);
    EXPECT_EQ(row(), "running|正在整理并统一短视频片段格式。||0/2|NULL");
    EXPECT_EQ(filesUnder(data + "/merge-video-jobs/" + id), std::vector<std::string>{});
}

}  // namespace
}  // namespace selvane::media
