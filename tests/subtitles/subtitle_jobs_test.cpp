// The run from source file to tracks with a generator that writes a fixed
// progress file, the audio reuse, one run per video, one transcription at a
// time, the restore at start-up and the stop before a library deletion.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "core/fs_paths.hpp"
#include "store/database_fixture.hpp"
#include "subtitles/subtitle_jobs.hpp"

namespace selvane::subtitles {
namespace {

namespace fs = std::filesystem;
using store::testing::q;

// Writes the progress file it is given, after the events it is given; can
// hold until released, and counts runs that overlap.
class FakeGenerator : public SubtitleGenerator {
public:
    // Leaving progressJSON empty makes Run write no progress file, which the "no progress file"
    // case uses to make the job fail.
    std::string progressJSON;
    std::vector<SubtitleProgressEvent> events;
    // While hold is set, Run stays in its wait loop until cleared or until the context is
    // cancelled, so tests can observe jobs with a transcription in flight.
    std::atomic<bool> hold{false};
    std::atomic<int> active{0};
    // maxActive records the largest number of overlapping Run calls; a value of 1 shows that
    // transcriptions never overlapped.
    std::atomic<int> maxActive{0};
    std::atomic<int> runs{0};

    Status Run(const Context& ctx, const std::string&, const std::string& progressPath,
               const SubtitleEventFn& onEvent) override {
        int now = ++active;
        int seen = maxActive.load();
        // This raises maxActive to now only if now is larger; a failed compare_exchange reloads
        // seen, so a larger value stored by another thread ends the loop.
        while (now > seen && !maxActive.compare_exchange_weak(seen, now)) {
        }
        runs++;
        // Events are delivered before the hold, so the job sees progress while its run is still
        // open.
        for (const auto& e : events) onEvent(e);
        while (hold && !ctx.done()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        // The short sleep keeps active raised a little longer, so an overlapping Run would be
        // counted.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        active--;
        // A cancelled context fails without writing a progress file, like a killed child.
        if (ctx.done()) return fail("signal: killed");
        if (!progressJSON.empty()) std::ofstream(progressPath) << progressJSON;
        return ok();
    }
};

// There are three chunks, and the middle one is empty. The last segment has equal start and end
// (601), which shows how a zero-length cue is written, and 650 matches the default video duration.
constexpr const char* kEnglishProgress = R"({"version":1,"detectedLanguage":"en","chunks":[
  {"index":0,"start":0,"end":300,"sourceSegments":[{"start":0.5,"end":2,"text":"Hello!"}],
   "englishSegments":[],"chineseSegments":[{"start":0.5,"end":2,"text":"嗨。"}]},
  {"index":1,"start":300,"end":600,"sourceSegments":[],"englishSegments":[],"chineseSegments":[]},
  {"index":2,"start":600,"end":650,"sourceSegments":[{"start":601,"end":601,"text":"I'm 18"}],
   "englishSegments":[],"chineseSegments":[{"start":601,"end":601,"text":"我18岁。"}]}]})";

// A single chunk with no segments in any language and no detected language is what the job treats
// as no speech.
constexpr const char* kSilentProgress =
    R"({"version":1,"detectedLanguage":"","chunks":[{"index":0,"start":0,"end":300,"sourceSegments":[],
  "englishSegments":[],"chineseSegments":[]}]})";

class SubtitleJobsTest : public store::testing::DatabaseTest {
protected:
    void SetUp() override {
        DatabaseTest::SetUp();
        ASSERT_TRUE(store::ensureSubtitleSchema(*db));
        thumbs = dir.file("thumbs");
        fs::create_directories(thumbs);
        fs::create_directories(dir.file("lib"));
        ffmpeg = dir.file("ffmpeg");
        ffmpegLog = dir.file("ffmpeg.log");
        // Records each call and writes a few bytes to the last argument.
        std::ofstream(ffmpeg) << "#!/bin/sh\necho call >> " << ffmpegLog
                              << "\nfor last; do :; done\nprintf 'RIFF' > \"$last\"\n";
        fs::permissions(ffmpeg, fs::perms::owner_all);
        generator = std::make_shared<FakeGenerator>();
        SubtitleServices s;
        s.thumbsDir = thumbs;
        // Every tool lookup returns the fake ffmpeg, whatever name is asked for.
        s.lookPath = [this](std::string_view) -> Result<std::string> { return ffmpeg; };
        jobs = std::make_unique<SubtitleJobs>(*db, s, generator);
    }
    void TearDown() override {
        // The jobs object is destroyed before the fixture tears down the database it was built on.
        jobs.reset();
        DatabaseTest::TearDown();
    }

    // A real source file is written and a running row is created with the stable-id paths, which
    // matches the state before runSubtitleGeneration is called.
    SubtitleVideoTarget target(const std::string& code, double duration = 650) {
        std::string lib = dir.file("lib");
        addVideo(code, code + ".mp4", lib, 100, duration);
        std::ofstream(lib + "/" + code + ".mp4") << "video";
        auto t = getVideoSubtitleTarget(c(), code);
        EXPECT_TRUE(t && *t);
        auto out = **t;
        EXPECT_TRUE(upsertSubtitleJobRunning(c(), &out, "medium", subtitleAudioRelativePath(out.stableID),
                                             subtitleManifestRelativePath(out.stableID),
                                             subtitleProgressRelativePath(out.stableID), Time::now()));
        return out;
    }

    SubtitleJobRecord load(const std::string& code) {
        auto r = loadSubtitleJob(c(), code);
        EXPECT_TRUE(r && *r);
        // On a failed load, an empty record is returned so that the later asserts report the
        // failure instead of dereferencing nothing.
        return r && *r ? **r : SubtitleJobRecord{};
    }

    int ffmpegCalls() {
        auto text = readFile(ffmpegLog);
        // Each ffmpeg call appends one line, so the newline count is the call count; a missing log
        // means no calls.
        return text ? static_cast<int>(std::count(text->begin(), text->end(), '\n')) : 0;
    }

    std::string base(const SubtitleVideoTarget& t) { return thumbs + "/" + subtitleBaseRelativeDir(t.stableID); }

    std::string thumbs, ffmpeg, ffmpegLog;
    std::shared_ptr<FakeGenerator> generator;
    std::unique_ptr<SubtitleJobs> jobs;
};

TEST_F(SubtitleJobsTest, EnglishVideoCompletesWithSourceAndChineseTracks) {
    auto t = target("VID-0000000000A1");
    generator->progressJSON = kEnglishProgress;
    // The first event carries only the language "EN-us", which is stored as "en". The second
    // reports 2 of 3, yet the finished row ends at 3 of 3 from the three chunks.
    generator->events = {{"", "EN-us", 0, 0}, {"正在生成字幕", "", 2, 3}};
    jobs->runSubtitleGeneration(Context::background(), t);
    auto r = load(t.uniqueCode);
    EXPECT_EQ(r.status, "completed") << r.error;
    // The count is two because the English segments are empty: the tracks are source and Chinese
    // only.
    EXPECT_EQ(r.message, "字幕已生成完成，共 2 条字幕轨");
    EXPECT_EQ(r.detectedLanguage, "en");
    EXPECT_EQ(r.progressCurrent, 3);
    EXPECT_EQ(r.progressTotal, 3);
    std::set<std::string> files;
    for (auto& e : fs::directory_iterator(base(t))) files.insert(e.path().filename().string());
    EXPECT_EQ(files, (std::set<std::string>{"audio.wav", "manifest.json", "progress.json", "chinese.vtt", "chinese.srt",
                                            "source.vtt", "source.srt"}));
    auto vtt = readFile(base(t) + "/source.vtt");
    ASSERT_TRUE(vtt);
    // Cues are numbered across chunks, and the empty middle chunk adds none. The 601-to-601
    // segment is written ending at 10:01.800.
    EXPECT_EQ(*vtt, "WEBVTT\n\n1\n00:00:00.500 --> 00:00:02.000\nHello!\n\n2\n00:10:01.000 --> 00:10:01.800\nI'm 18\n\n");
    auto manifest = parseJSON(*readFile(base(t) + "/manifest.json"));
    ASSERT_TRUE(manifest);
    EXPECT_EQ(manifest->as_object().at("chunks").as_array().size(), 3u);
}

TEST_F(SubtitleJobsTest, NoSpeechFailsAndWritesNoTrack) {
    auto t = target("VID-0000000000A2");
    generator->progressJSON = kSilentProgress;
    jobs->runSubtitleGeneration(Context::background(), t);
    auto r = load(t.uniqueCode);
    EXPECT_EQ(r.status, "failed");
    EXPECT_EQ(r.message, "未检测到可用语音内容");
    EXPECT_EQ(r.error, "未检测到可用于生成字幕的语音对白，请换一个对白更多的视频重试");
    EXPECT_FALSE(fs::exists(base(t) + "/source.vtt"));
    EXPECT_FALSE(fs::exists(base(t) + "/chinese.vtt"));
}

TEST_F(SubtitleJobsTest, ExistingAudioIsReusedAndAnEmptyOneExtractedAgain) {
    auto t = target("VID-0000000000A3");
    generator->progressJSON = kEnglishProgress;
    fs::create_directories(base(t));
    // A non-empty audio file already in place is reused, and ffmpeg is not called.
    std::ofstream(base(t) + "/audio.wav") << "kept";
    jobs->runSubtitleGeneration(Context::background(), t);
    EXPECT_EQ(ffmpegCalls(), 0);
    EXPECT_EQ(*readFile(base(t) + "/audio.wav"), "kept");
    // Truncating to zero bytes makes the audio count as absent, so the second run calls ffmpeg
    // once and its "RIFF" output replaces the file.
    std::ofstream(base(t) + "/audio.wav", std::ios::trunc).flush();
    jobs->runSubtitleGeneration(Context::background(), t);
    EXPECT_EQ(ffmpegCalls(), 1);
    EXPECT_EQ(*readFile(base(t) + "/audio.wav"), "RIFF");
    EXPECT_FALSE(fs::exists(base(t) + "/audio.tmp.wav"));
}

TEST_F(SubtitleJobsTest, RunFailuresNameTheirCause) {
    struct Case {
        std::string name;
        std::function<void(SubtitleVideoTarget&)> setup;
        std::string error;
    };
    // A source path that is a folder fails the same way as a deleted one. A missing progress file
    // fails with the read-progress prefix.
    std::vector<Case> cases{
        {"source gone", [&](SubtitleVideoTarget& t) { fs::remove(t.currentPath); }, "原始视频文件不可用"},
        {"source is a folder",
         [&](SubtitleVideoTarget& t) {
             fs::remove(t.currentPath);
             fs::create_directories(t.currentPath);
         },
         "原始视频文件不可用"},
        {"no progress file", [&](SubtitleVideoTarget&) { generator->progressJSON.clear(); }, "read subtitle progress: "},
    };
    int n = 0;
    for (auto& k : cases) {
        // This is reset on each pass because the third case clears it.
        generator->progressJSON = kEnglishProgress;
        auto t = target(fmt::format("VID-0000000000B{}", n++));
        k.setup(t);
        jobs->runSubtitleGeneration(Context::background(), t);
        auto r = load(t.uniqueCode);
        EXPECT_EQ(r.status, "failed") << k.name;
        EXPECT_EQ(r.message, "字幕生成失败") << k.name;
        EXPECT_TRUE(r.error.starts_with(k.error)) << k.name << ": " << r.error;
    }
}

TEST_F(SubtitleJobsTest, OneRunPerVideoAndOneTranscriptionAtATime) {
    generator->progressJSON = kEnglishProgress;
    generator->hold = true;
    std::vector<SubtitleVideoTarget> targets;
    for (int i = 0; i < 10; i++) targets.push_back(target(fmt::format("VID-0000000000C{}", i)));
    // All ten launches are accepted even though only one transcription runs at a time, so extra
    // launches wait instead of being refused.
    for (auto& t : targets) EXPECT_TRUE(jobs->launchSubtitleGeneration(t));
    // A second launch for a video that is already launched is refused.
    EXPECT_FALSE(jobs->launchSubtitleGeneration(targets[0]));
    // The code is trimmed before the running check.
    EXPECT_TRUE(jobs->isSubtitleRunning(" " + targets[9].uniqueCode + " "));
    // The last job, still waiting behind the held one, shows the model-preparation message.
    EXPECT_EQ(load(targets[9].uniqueCode).message, "正在准备字幕模型");
    generator->hold = false;
    // The wait is bounded at about 20 seconds for the last job to finish.
    for (int i = 0; i < 2000 && jobs->isSubtitleRunning(targets[9].uniqueCode); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(generator->runs, 10);
    EXPECT_EQ(generator->maxActive, 1);
    for (auto& t : targets) EXPECT_EQ(load(t.uniqueCode).status, "completed") << t.uniqueCode;
}

TEST_F(SubtitleJobsTest, RestoreFailsJobsOfUnavailableVideosAndRunsTheRest) {
    generator->progressJSON = kEnglishProgress;
    generator->hold = true;
    auto kept = target("VID-0000000000D1");
    auto gone = target("VID-0000000000D2");
    exec("UPDATE videos SET missing = 1 WHERE unique_code = " + q(gone.uniqueCode));
    // Restore fails the job of the missing video with the source-unavailable error and relaunches
    // the other job, which the hold keeps running.
    ASSERT_TRUE(jobs->restoreSubtitleState());
    auto r = load(gone.uniqueCode);
    EXPECT_EQ(r.status, "failed");
    EXPECT_EQ(r.message, "字幕生成失败");
    EXPECT_EQ(r.error, "原始视频文件不可用");
    EXPECT_TRUE(jobs->isSubtitleRunning(kept.uniqueCode));
    EXPECT_FALSE(jobs->isSubtitleRunning(gone.uniqueCode));
    // Releasing the hold lets the relaunched job finish instead of waiting on cancellation at
    // teardown.
    generator->hold = false;
}

TEST_F(SubtitleJobsTest, StopsForALibraryDeletionAndShutdownLeaveTheRowRunning) {
    generator->progressJSON = kEnglishProgress;
    generator->hold = true;
    auto first = target("VID-0000000000E1");
    auto second = target("VID-0000000000E2");
    ASSERT_TRUE(jobs->launchSubtitleGeneration(first));
    ASSERT_TRUE(jobs->launchSubtitleGeneration(second));
    // The wait lasts until the first job is inside the generator, so the stop below cancels a run
    // in flight.
    for (int i = 0; i < 2000 && generator->active == 0; i++) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Stopping by library ends both jobs: the running one is cancelled, and the waiting one never
    // reaches the generator, so runs stays at 1.
    ASSERT_TRUE(jobs->stopSubtitleJobsByLibrary(first.libraryPath));
    EXPECT_FALSE(jobs->isSubtitleRunning(first.uniqueCode));
    EXPECT_FALSE(jobs->isSubtitleRunning(second.uniqueCode));
    EXPECT_EQ(generator->runs, 1);
    // The row is left running rather than marked failed, so a later restore can resume it.
    EXPECT_EQ(load(first.uniqueCode).status, "running");

    auto third = target("VID-0000000000E3");
    ASSERT_TRUE(jobs->launchSubtitleGeneration(third));
    for (int i = 0; i < 2000 && generator->active == 0; i++) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // stop() cancels the in-flight run, leaves its row running, and makes every later launch fail.
    jobs->stop();
    EXPECT_EQ(load(third.uniqueCode).status, "running");
    EXPECT_FALSE(jobs->launchSubtitleGeneration(third));
}

}  // namespace
}  // namespace selvane::subtitles
