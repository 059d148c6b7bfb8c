// Library deletion through its route and the deletes the application object
// hands down: the rows of every table owner go in one transaction, or none;
// no kind of the library's work starts again while the deletion is under
// way, so nothing of the library outlives it.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "core/library_work.hpp"
#include "library/library_delete_route.hpp"
#include "library/library_routes_fixture.hpp"
#include "library/library_work_kinds.hpp"
#include "media/clip_jobs.hpp"
#include "media/encoder_queue.hpp"
#include "media/merge_video_jobs.hpp"
#include "media/playback_cache.hpp"
#include "scan/duplicate_scan.hpp"
#include "scan/task_runtime.hpp"
#include "store/schema.hpp"
#include "store/subtitle_job_store.hpp"
#include "store/video_store.hpp"
#include "subtitles/subtitle_generator.hpp"
#include "subtitles/subtitle_jobs.hpp"
#include "subtitles/subtitle_routes.hpp"

namespace selvane::library::testing {
namespace {

using selvane::store::testing::q;

class LibraryDeleteRoute : public LibraryRoutesTest {
protected:
    // The library with a video, a persons job, and a row in every table of
    // persons and of the name categories.
    void populate(const std::string& root) {
        library(root, kUser);
        std::string code = "VID-" + root.substr(1);
        video(root, "a.mp4", {{"unique_code", q(code)}});
        std::string job = std::to_string(insert("scan_jobs", {{"library_path", q(root)}, {"task_kind", q("persons")}}));
        insert("persons_job_checkpoints", {{"job_id", job}, {"library_path", q(root)}});
        insert("persons_job_checkpoint_persons", {{"job_id", job}, {"person_key", q("person_0")}});
        insert("persons_video_cache", {{"job_id", job}, {"library_path", q(root)}, {"video_unique_code", q(code)}});
        std::string person = std::to_string(insert("persons", {{"library_path", q(root)}}));
        insert("faces", {{"person_id", person}, {"library_path", q(root)}, {"video_unique_code", q(code)}});
        std::string category = std::to_string(insert("video_name_categories", {{"library_path", q(root)}}));
        insert("video_name_category_members", {{"category_id", category}, {"video_unique_code", q(code)}});
    }

    // The library's row count in each table that holds its rows.
    std::map<std::string, int64_t> rowsOf(const std::string& root) {
        std::map<std::string, int64_t> out;
        for (const char* table : {"scan_jobs", "persons_job_checkpoints", "persons_video_cache", "persons", "faces",
                                  "video_name_categories", "videos"}) {
            out[table] = std::stoll(one(fmt::format("SELECT COUNT(*) FROM {} WHERE library_path = {}", table, q(root))));
        }
        out["libraries"] = std::stoll(one("SELECT COUNT(*) FROM libraries WHERE root_path = " + q(root)));
        return out;
    }

    http::RecordedResponse remove(const std::string& root) {
        return call(handleDeleteLibrary, "POST", "/api/libraries/delete", fmt::format(R"({{"path":"{}"}})", root));
    }
};

TEST_F(LibraryDeleteRoute, EveryOwnersRowsGoInOneTransactionOrNone) {
    populate("/v");
    populate("/w");
    auto before = rowsOf("/v");
    for (const auto& [table, n] : before) ASSERT_GT(n, 0) << table;
    auto other = rowsOf("/w");

    // The name categories' delete runs after the persons' one: its failure
    // takes theirs back too, and the store's own deletes.
    exec("CREATE TRIGGER refuse_category_delete BEFORE DELETE ON video_name_categories"
         " BEGIN SELECT RAISE(ABORT, 'refused'); END");
    auto refused = remove("/v");
    EXPECT_EQ(refused.code, 400);
    EXPECT_EQ(errorOf(refused), "delete video name categories for /v: refused");
    EXPECT_EQ(rowsOf("/v"), before);
    EXPECT_EQ(one("SELECT COUNT(*) FROM persons_job_checkpoint_persons"), "2");

    exec("DROP TRIGGER refuse_category_delete");
    auto done = remove("/v");
    EXPECT_EQ(done.code, 200);
    EXPECT_EQ(messageOf(done), "已删除视频库 /v");
    for (const auto& [table, n] : rowsOf("/v")) EXPECT_EQ(n, 0) << table;
    EXPECT_EQ(one("SELECT COUNT(*) FROM persons_job_checkpoint_persons"), "1");
    EXPECT_EQ(one("SELECT COUNT(*) FROM video_name_category_members"), "1");
    EXPECT_EQ(rowsOf("/w"), other);
}

// The first transcription tells when it runs and when its stop reaches it,
// then holds until the test lets it end; any later one fails at once.
class HeldTranscription : public subtitles::SubtitleGenerator {
public:
    std::promise<void> running, stopping, release;

    Status Run(const Context& ctx, const std::string&, const std::string&, const subtitles::SubtitleEventFn&) override {
        if (runs++ > 0) return fail("no transcription runtime");
        running.set_value();
        ctx.wait();
        stopping.set_value();
        release.get_future().wait();
        return fail("signal: killed");
    }

private:
    std::atomic<int> runs{0};
};

// The six kinds of a library's work as the server wires them, with an
// encoder that writes its output after a pause. The deletion stops task
// jobs, 360p copies, then subtitles: a transcription held there keeps the
// deletion under way, after the first stops and before the purge.
class LibraryDeletionUnderWay : public LibraryDeleteRoute {
protected:
    void SetUp() override {
        LibraryDeleteRoute::SetUp();
        ASSERT_TRUE(store::ensureSubtitleSchema(*db));
        root = dir.file("lib");
        std::filesystem::create_directories(root);
        std::ofstream(root + "/a.mp4") << "video";
        library(root, kUser);
        std::ofstream(root + "/b.mp4") << "video";
        video(root, "a.mp4", {{"unique_code", q(kCode)}, {"duration_seconds", "60"}});
        video(root, "b.mp4", {{"unique_code", q(kHeldCode)}, {"duration_seconds", "60"}});
        ffmpeg = dir.file("ffmpeg");
        std::ofstream(ffmpeg) << "#!/bin/sh\nfor a; do out=\"$a\"; done\nsleep 0.2\nprintf 'x' > \"$out\"\n";
        std::filesystem::permissions(ffmpeg, std::filesystem::perms::owner_all);
        auto lookPath = [this](std::string_view name) -> Result<std::string> {
            if (name == "ffmpeg") return ffmpeg;
            return fail("not found");
        };

        // A scan runs until the deletion stops it.
        app.tasks = std::make_shared<scan::TaskRuntime>(*db);
        app.tasks->setRunner("scan", [](scan::TaskRuntime& rt, const scan::TaskRun& run, store::ScanJobRecord) {
            run.ctx.wait();
            rt.untrackTaskJob(run);
        });
        app.duplicates = std::make_shared<scan::DuplicateScans>(*db);
        app.encoders = std::make_shared<media::EncoderQueue>(2);
        app.playback = std::make_shared<media::PlaybackCache>(
            *db, media::PlaybackServices{app.paths.thumbnails, lookPath, {}, {}, {}}, app.encoders);
        app.clips = std::make_shared<media::ClipJobs>(*db, media::ClipServices{app.paths.thumbnails, lookPath},
                                                      app.encoders);
        app.merges = std::make_shared<media::MergeVideoJobs>(
            *db, media::MergeServices{dir.file("data"), app.paths.thumbnails, lookPath}, app.encoders);
        app.subtitles = std::make_shared<subtitles::SubtitleJobs>(
            *db, subtitles::SubtitleServices{app.paths.thumbnails, lookPath}, transcription);
    }
    void TearDown() override {
        if (!released) transcription->release.set_value();
        settle();
        LibraryDeleteRoute::TearDown();
    }

    // Every run started here has ended.
    void settle() {
        for (LibraryWork* work : libraryWorkKinds(app)) work->shutdown();
        app.encoders->stop();
        app.tasks->waitForRunners();
        app.duplicates->waitForRuns();
    }

    store::videoCaptureTarget captureTarget() {
        auto t = store::getVideoCaptureTarget(c(), kCode);
        EXPECT_TRUE(t && *t);
        return t && *t ? **t : store::videoCaptureTarget{};
    }

    // What of the library is left: rows of every table that holds them and
    // files under the thumbnails folder.
    std::vector<std::string> leftovers() {
        std::vector<std::string> out;
        for (const char* table : {"scan_jobs", "merge_video_jobs", "video_clip_jobs", "subtitle_jobs",
                                  "duplicate_video_index", "videos"}) {
            if (one(fmt::format("SELECT COUNT(*) FROM {} WHERE library_path = {}", table, q(root))) != "0") {
                out.push_back(table);
            }
        }
        if (one("SELECT COUNT(*) FROM playback_jobs WHERE video_unique_code = " + q(kCode)) != "0") {
            out.push_back("playback_jobs");
        }
        if (one("SELECT COUNT(*) FROM libraries WHERE root_path = " + q(root)) != "0") out.push_back("libraries");
        if (one("SELECT COUNT(*) FROM app_settings WHERE key = " + q(scan::duplicateVideoResumeSettingKey(root))) !=
            "0") {
            out.push_back("app_settings");
        }
        for (const auto& e : std::filesystem::recursive_directory_iterator(app.paths.thumbnails)) {
            if (!e.is_directory()) out.push_back(e.path().string());
        }
        return out;
    }

    static constexpr const char* kCode = "VID-000000000001";
    std::string root, ffmpeg;
    static constexpr const char* kHeldCode = "VID-000000000002";
    std::shared_ptr<HeldTranscription> transcription = std::make_shared<HeldTranscription>();
    bool released = false;
};

TEST_F(LibraryDeletionUnderWay, EveryKindRefusesStartsUntilThePurgeIsOverAndNothingOfTheLibraryRemains) {
    // Each start as its route makes it; the answer is the error text, empty
    // when the start was taken.
    struct Case {
        const char* kind;
        std::function<std::string()> start;
        std::string refusal;
    };
    auto text = [](const auto& result) { return result ? std::string() : result.error().message(); };
    auto subtitlesOf = [&](const char* code) {
        auto target = store::getVideoSubtitleTarget(c(), code);
        EXPECT_TRUE(target && *target);
        return text(subtitles::startSubtitleGeneration(app, code, target && *target ? &**target : nullptr));
    };
    std::vector<Case> cases{
        {"task jobs", [&] { return text(app.tasks->startScan(root)); }, "当前视频库正在扫描，请稍后再试"},
        {"duplicate scans", [&] { return text(app.duplicates->startDuplicateVideoScan(root)); },
         "当前视频库已有重复视频扫描任务正在进行，请稍后再试"},
        {"360p copies",
         [&] {
             auto target = captureTarget();
             return text(app.playback->startLowPlaybackGeneration(kCode, &target, true));
         },
         "视频库正在删除，暂时不能生成 360p"},
        {"clips",
         [&] {
             auto target = captureTarget();
             return text(app.clips->startVideoClipGeneration(&target, 1, 3));
         },
         "视频库正在删除，暂时不能生成短视频"},
        {"merges",
         [&] {
             auto reply = app.merges->startMergeVideos(root, {{kCode, "/thumbnails/clips/x.mp4"}});
             return reply.status == 202 ? std::string() : fmt::format("{} {}", reply.status, reply.error);
         },
         "409 当前视频库正在删除，请稍后再试"},
        {"subtitles", [&] { return subtitlesOf(kCode); }, "视频库正在删除，暂时不能生成字幕"},
    };

    // A scan and a transcription of the library run when its deletion starts.
    ASSERT_TRUE(app.tasks->startScan(root));
    ASSERT_EQ(subtitlesOf(kHeldCode), "");
    transcription->running.get_future().wait();
    std::future<http::RecordedResponse> deleted = std::async(std::launch::async, [&] { return remove(root); });
    transcription->stopping.get_future().wait();
    for (const auto& tc : cases) EXPECT_EQ(tc.start(), tc.refusal) << tc.kind;
    transcription->release.set_value();
    released = true;
    auto done = deleted.get();
    EXPECT_EQ(done.code, 200) << errorOf(done);

    settle();
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

}  // namespace
}  // namespace selvane::library::testing
