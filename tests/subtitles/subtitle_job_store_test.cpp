// The subtitle job row: restarts keep what a finished job made, progress and
// failure writes touch only their columns, the client views of a row, and
// the listings that leave out missing and quarantined videos.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "store/database_fixture.hpp"
#include "store/subtitle_job_entries.hpp"
#include "subtitles/subtitle_job_store.hpp"

namespace selvane::subtitles {
namespace {

using store::testing::q;

// Each test gets a database with the subtitle schema; the helpers add a video, resolve its target,
// and create or read its single job row keyed by video code.
class SubtitleJobStoreTest : public store::testing::DatabaseTest {
protected:
    void SetUp() override {
        DatabaseTest::SetUp();
        ASSERT_TRUE(store::ensureSubtitleSchema(*db));
    }

    // The video is added first so that the job row refers to an existing video; the default
    // library "/lib" is the one the listing test queries.
    SubtitleVideoTarget target(const std::string& code, const std::string& lib = "/lib") {
        addVideo(code, code + ".mp4", lib);
        auto t = getVideoSubtitleTarget(c(), code);
        EXPECT_TRUE(t && *t);
        return **t;
    }

    void start(const SubtitleVideoTarget& t, const Time& now) {
        // The padded model and the backslashed audio path check that the upsert trims the model
        // and stores the path with forward slashes.
        ASSERT_TRUE(upsertSubtitleJobRunning(c(), &t, " medium ", "subtitles\\x\\audio.wav", "m", "p", now));
    }

    SubtitleJobRecord load(const std::string& code) {
        auto r = loadSubtitleJob(c(), code);
        EXPECT_TRUE(r && *r);
        return **r;
    }
};

TEST_F(SubtitleJobStoreTest, RestartKeepsCreationLanguageAndTracksAndResetsTheRest) {
    auto t = target("VID-000000000001");
    Time first = Time::fromUnix(1700000000);
    start(t, first);
    // Source VTT and SRT come first and Chinese VTT and SRT last, as the asserts on sourceVTTPath
    // and chineseSRTPath below show; the two empty middle entries store nothing.
    SubtitleCompletion done{"en", "done", {"a.vtt", "a.srt", "", "", "c.vtt", "c.srt"}};
    ASSERT_TRUE(updateSubtitleJobCompleted(c(), t.uniqueCode, 3, 3, first.add(std::chrono::seconds(5)), done));
    // The row now has both tracks and a failure; the restart below must keep creation time,
    // language and track paths while clearing progress, finish time and error.
    ASSERT_TRUE(updateSubtitleJobFailed(c(), t.uniqueCode, "字幕生成失败", "boom", first.add(std::chrono::seconds(6))));

    Time second = first.add(std::chrono::seconds(60));
    start(t, second);
    auto r = load(t.uniqueCode);
    EXPECT_EQ(r.status, "running");
    EXPECT_EQ(r.model, "medium");
    EXPECT_EQ(r.audioRelativePath, "subtitles/x/audio.wav");
    EXPECT_EQ(r.createdAt, first);
    EXPECT_EQ(r.startedAt, second);
    EXPECT_EQ(r.detectedLanguage, "en");
    EXPECT_EQ(r.sourceVTTPath, "a.vtt");
    EXPECT_EQ(r.chineseSRTPath, "c.srt");
    EXPECT_EQ(r.progressCurrent, 0);
    EXPECT_EQ(r.progressTotal, 0);
    EXPECT_FALSE(r.finishedAt);
    EXPECT_EQ(r.error, "");
    // A restart replaces any earlier message with the preparation message rather than keeping the
    // failure text.
    EXPECT_EQ(r.message, "正在准备字幕任务");
}

TEST_F(SubtitleJobStoreTest, ProgressKeepsLanguageWhenBlankAndStoresNegativesAsZero) {
    auto t = target("VID-000000000002");
    start(t, Time::now());
    ASSERT_TRUE(updateSubtitleJobProgress(c(), t.uniqueCode, 1, 3, "m1", "ja", Time::now()));
    // A blank language is treated as absent, so "ja" survives. Negative counts are stored as 0,
    // and the message is trimmed.
    ASSERT_TRUE(updateSubtitleJobProgress(c(), t.uniqueCode, -2, -1, " m2 ", " ", Time::now()));
    auto r = load(t.uniqueCode);
    EXPECT_EQ(r.detectedLanguage, "ja");
    EXPECT_EQ(r.progressCurrent, 0);
    EXPECT_EQ(r.progressTotal, 0);
    EXPECT_EQ(r.message, "m2");
}

TEST_F(SubtitleJobStoreTest, FailedJobKeepsTheTracksOfAnEarlierCompletion) {
    auto t = target("VID-000000000003");
    start(t, Time::now());
    SubtitleCompletion done{"en", "done", {"s.vtt", "s.srt", "", "", "", ""}};
    ASSERT_TRUE(updateSubtitleJobCompleted(c(), t.uniqueCode, 2, 2, Time::now(), done));
    ASSERT_TRUE(updateSubtitleJobFailed(c(), t.uniqueCode, "字幕生成失败", "x", Time::now()));
    auto r = load(t.uniqueCode);
    EXPECT_EQ(r.status, "failed");
    EXPECT_TRUE(r.finishedAt);
    // One track remains because the failure update leaves the path columns alone and empty path
    // pairs produce no track; the progress count of 2 also survives.
    ASSERT_EQ(buildSubtitleTracks(&r).size(), 1u);
    EXPECT_EQ(r.progressCurrent, 2);
}

TEST_F(SubtitleJobStoreTest, InsertNeedsAnExistingVideo) {
    // No videos row exists for this code, so the insert must fail instead of creating a job for
    // nothing.
    SubtitleVideoTarget ghost{0, "VID-FFFFFFFFFFFF", "s", "f", "/x", "/lib", 1};
    EXPECT_FALSE(upsertSubtitleJobRunning(c(), &ghost, "medium", "a", "m", "p", Time::now()));
    // A null target is rejected with this exact message.
    EXPECT_EQ(upsertSubtitleJobRunning(c(), nullptr, "medium", "a", "m", "p", Time::now()).error().message(),
              "subtitle target is required");
}

TEST_F(SubtitleJobStoreTest, ListingsLeaveOutMissingAndQuarantinedVideosButLoadFindsThem) {
    auto present = target("VID-000000000010");
    auto missing = target("VID-000000000011");
    auto quarantined = target("VID-000000000012");
    // All three rows are created while their videos are still ordinary, so the rows exist and only
    // the listings can leave them out.
    for (auto* t : {&present, &missing, &quarantined}) start(*t, Time::now());
    exec("UPDATE videos SET missing = 1 WHERE unique_code = 'VID-000000000011'");
    // The quarantine is matched by library path and current path, not by video code.
    insert("video_quarantines", {{"library_path", q("/lib")}, {"current_path", q(quarantined.currentPath)}});

    auto running = store::listSubtitleJobsByLibrary(c(), "/lib", "running");
    ASSERT_TRUE(running);
    ASSERT_EQ(running->size(), 1u);
    EXPECT_EQ((*running)[0].videoCode, present.uniqueCode);
    auto done = store::listSubtitleJobsByLibrary(c(), "/lib", "completed");
    ASSERT_TRUE(done);
    EXPECT_TRUE(done->empty());
    // "all" counts every status but still leaves out the two hidden videos; a blank library counts
    // 0 rather than every library.
    EXPECT_EQ(*store::countSubtitleJobsByLibraryAndStatus(c(), "/lib", "all"), 1);
    EXPECT_EQ(*store::countSubtitleJobsByLibraryAndStatus(c(), " ", "all"), 0);
    // Loading by code still finds the job of a missing video, while the target lookup finds
    // nothing, so a job row can outlive its usable target.
    EXPECT_TRUE(*loadSubtitleJob(c(), missing.uniqueCode));
    EXPECT_FALSE(*getVideoSubtitleTarget(c(), missing.uniqueCode));
    auto resumable = listResumableSubtitleJobs(c());
    ASSERT_TRUE(resumable);
    // All three running rows are resumable regardless of missing or quarantined videos; the
    // restore step is left to deal with unavailable ones.
    EXPECT_EQ(resumable->size(), 3u);
}

TEST(SubtitleViews, SourceLabelFollowsTheDetectedLanguage) {
    struct Case {
        std::string language;
        std::string normalized;
        std::string label;
    };
    // Normalising keeps the lowercased primary subtag, so "en-US" gives "en" and "pt-br" gives
    // "pt". Only en, zh and ja get a language-specific label; every other code, including the
    // one-letter "x", gets the bare label.
    for (const auto& k : std::vector<Case>{{"en-US", "en", "原文（英语）"},
                                           {"zh-Hant", "zh", "原文（中文）"},
                                           {"ja", "ja", "原文（日语）"},
                                           {"pt-br", "pt", "原文"},
                                           {"xx", "xx", "原文"},
                                           {"x", "x", "原文"}}) {
        EXPECT_EQ(normalizedSubtitleLanguage(k.language), k.normalized) << k.language;
        EXPECT_EQ(subtitleSourceTrackLabel(k.language), k.label) << k.language;
    }
}

TEST(SubtitleViews, TracksInKindOrderWithDownloadFallingBackToTheWebVTT) {
    SubtitleJobRecord r;
    r.detectedLanguage = "ja";
    r.chineseVTTPath = "subtitles\\s\\chinese.vtt";
    r.sourceVTTPath = "subtitles/s/source.vtt";
    r.sourceSRTPath = "subtitles/s/source.srt";
    // The source track comes before the Chinese one even though the Chinese path was set first.
    // Backslashes become slashes, and URLs are served under /thumbnails/.
    auto tracks = buildSubtitleTracks(&r);
    ASSERT_EQ(tracks.size(), 2u);
    EXPECT_EQ(tracks[0].kind, "source");
    EXPECT_EQ(tracks[0].language, "ja");
    // The source download uses its SRT; the Chinese track has no SRT, so its download falls back
    // to the VTT URL.
    EXPECT_EQ(tracks[0].downloadURL, "/thumbnails/subtitles/s/source.srt");
    EXPECT_EQ(tracks[1].kind, "chinese");
    EXPECT_EQ(tracks[1].label, "中文");
    EXPECT_EQ(tracks[1].url, "/thumbnails/subtitles/s/chinese.vtt");
    EXPECT_EQ(tracks[1].downloadURL, "/thumbnails/subtitles/s/chinese.vtt");
    // A null record yields no tracks.
    EXPECT_TRUE(buildSubtitleTracks(nullptr).empty());
}

TEST(SubtitleViews, JobStateWithoutRowIsMissingAndBlankMessagesFollowTheStatus) {
    auto missing = buildSubtitleJobState(nullptr);
    EXPECT_EQ(missing.status, "missing");
    EXPECT_EQ(missing.message, "当前视频还没有生成字幕。");
    auto j = missing.toJSON().as_object();
    // With no row, createdAt is serialised from a zero time as the year-one timestamp, while
    // finishedAt is left out of the JSON entirely.
    EXPECT_EQ(j.at("createdAt").as_string(), "0001-01-01T00:00:00Z");
    EXPECT_FALSE(j.contains("finishedAt"));
    struct Case {
        std::string status;
        std::string message;
    };
    for (const auto& k : std::vector<Case>{{"failed", "字幕生成失败，可重试。"},
                                           {"running", "后台正在生成字幕。"},
                                           {"completed", "字幕已生成完成。"},
                                           {"odd", "当前视频还没有生成字幕。"}}) {
        SubtitleJobRecord r;
        r.status = k.status;
        // A whitespace-only message counts as blank, so the status default is used; an unknown
        // status gets the same text as a missing job.
        r.message = "  ";
        EXPECT_EQ(buildSubtitleJobState(&r).message, k.message) << k.status;
    }
}

TEST(SubtitleViews, OutputsExistOnlyForANonEmptyWebVTTFile) {
    selvane::testing::TempDir dir;
    std::filesystem::create_directories(dir / "subtitles/s");
    SubtitleJobRecord r;
    r.sourceVTTPath = "subtitles/s/source.vtt";
    r.sourceSRTPath = "subtitles/s/source.srt";
    std::ofstream(dir / "subtitles/s/source.srt") << "1\n";
    // An SRT alone is not enough, because only the WebVTT file is checked.
    EXPECT_FALSE(subtitleJobOutputsExist(dir.path, &r));
    std::ofstream(dir / "subtitles/s/source.vtt");
    // A zero-byte WebVTT file still does not count.
    EXPECT_FALSE(subtitleJobOutputsExist(dir.path, &r));
    std::ofstream(dir / "subtitles/s/source.vtt") << "WEBVTT\n\n";
    // Any non-empty WebVTT content is enough; the SRT's content plays no part.
    EXPECT_TRUE(subtitleJobOutputsExist(dir.path, &r));
    EXPECT_FALSE(subtitleJobOutputsExist(dir.path, nullptr));
}

TEST(SubtitleViews, BaseDirIsTheFolderOfTheFirstStoredPath) {
    SubtitleJobRecord r;
    // With no stored paths the base folder is empty.
    EXPECT_EQ(subtitleJobBaseRelativeDir(r), "");
    // " . " trims to "." and has no folder part, so it is passed over and the Chinese SRT's folder
    // is used instead.
    r.audioRelativePath = " . ";
    r.chineseSRTPath = "subtitles\\abc\\chinese.srt";
    EXPECT_EQ(subtitleJobBaseRelativeDir(r), "subtitles/abc");
    // The id is trimmed and the path is built as subtitles/<id>/<name>.<ext>.
    EXPECT_EQ(subtitleTrackRelativePath(" abc ", "english", "srt"), "subtitles/abc/english.srt");
}

}  // namespace
}  // namespace selvane::subtitles
