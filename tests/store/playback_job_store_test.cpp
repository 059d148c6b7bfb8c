// The 360p job rows: restart keeps identity, status and progress rules, the
// rows a restore resumes, and the per-status list of the cache page with its
// thumbnails and run-time figures.
#include <gtest/gtest.h>

#include "store/database_fixture.hpp"
#include "store/playback_cache_entries.hpp"
#include "store/playback_job_store.hpp"

namespace selvane::store {
namespace {

using testing::q;

// Fixed instants one day apart, so kT2 - kT1 is 86400 s, the figure the run-time test checks.
const Time kT1 = *Time::parse("2024-01-01T00:00:00Z");
const Time kT2 = *Time::parse("2024-01-02T00:00:00Z");
const Time kT3 = *Time::parse("2024-01-03T00:00:00Z");

class PlaybackJobStoreTest : public testing::DatabaseTest {
protected:
    // Three videos in /lib. The test expects a progress total of 100 and a speed ratio of 2 over a
    // 30 s run, which match the 100 and 60 passed for the first video. The third video is flagged
    // missing.
    void SetUp() override {
        DatabaseTest::SetUp();
        addVideo("VID-000000000001", "one.mp4", "/lib", 100, 60);
        addVideo("VID-000000000002", "two.mp4", "/lib");
        addVideo("VID-000000000003", "gone.mp4", "/lib");
        exec("UPDATE videos SET missing = 1 WHERE unique_code = 'VID-000000000003'");
    }
    // The quality passed here matches no stored row, yet rows stored as "high" or "low" load, so
    // this lookup finds them by video code. A failed load leaves an empty record after the
    // expectation fails.
    playbackJobRecord load(const std::string& code) {
        auto j = loadPlaybackJob(c(), code, "anything");
        EXPECT_TRUE(j && *j) << code;
        return j && *j ? **j : playbackJobRecord{};
    }
};

TEST_F(PlaybackJobStoreTest, RestartKeepsIdAndCreationAndResetsTheRun) {
    // Padded code, quality "high" and a backslash path go in to check the trimming, the separators
    // and a later change of quality.
    ASSERT_TRUE(upsertPlaybackJobRunning(c(), " VID-000000000001 ", "high", "transcodes\\s\\360p-550k.mp4", kT1));
    // The status write with "low" also moves the row's quality to low and trims " boom ".
    ASSERT_TRUE(updatePlaybackJobStatus(c(), "VID-000000000001", "low", "failed", " boom ", kT2));
    auto failed = load("VID-000000000001");
    EXPECT_EQ(failed.quality, "low");
    EXPECT_EQ(failed.relativePath, "transcodes/s/360p-550k.mp4");
    EXPECT_EQ(failed.status, "failed");
    EXPECT_EQ(failed.error, "boom");
    EXPECT_EQ(failed.progressCurrent, 0);
    EXPECT_EQ(failed.progressTotal, 100);
    ASSERT_TRUE(failed.finishedAt);
    EXPECT_EQ(*failed.finishedAt, kT2);

    // A second start on the same video reuses the row rather than adding one.
    ASSERT_TRUE(upsertPlaybackJobRunning(c(), "VID-000000000001", "low", "transcodes/s/360p-550k.mp4", kT3));
    auto again = load("VID-000000000001");
    // The id and createdAt of the first start stay. startedAt moves to kT3, status returns to
    // generating, and the error and finish time are cleared.
    EXPECT_EQ(again.id, failed.id);
    EXPECT_EQ(again.createdAt, kT1);
    EXPECT_EQ(again.startedAt, kT3);
    EXPECT_EQ(again.status, "generating");
    EXPECT_EQ(again.error, "");
    EXPECT_FALSE(again.finishedAt);

    // Marking the row ready fills progressCurrent up to the total of 100.
    ASSERT_TRUE(updatePlaybackJobStatus(c(), "VID-000000000001", "low", "ready", "", kT3));
    auto ready = load("VID-000000000001");
    EXPECT_EQ(ready.progressCurrent, 100);
    EXPECT_TRUE(ready.finishedAt);
}

// Worked cases: 37/100 is kept; 150/0 gives a total of 100 and clamps current to 100; -5/50 raises
// current to 0; 70/50 clamps current to 50.
TEST_F(PlaybackJobStoreTest, ProgressIsHeldWithinItsTotal) {
    ASSERT_TRUE(upsertPlaybackJobRunning(c(), "VID-000000000001", "low", "p", kT1));
    struct Case {
        int64_t current, total, wantCurrent, wantTotal;
    } cases[] = {{37, 100, 37, 100}, {150, 0, 100, 100}, {-5, 50, 0, 50}, {70, 50, 50, 50}};
    for (const auto& tc : cases) {
        ASSERT_TRUE(updatePlaybackJobProgress(c(), "VID-000000000001", "low", tc.current, tc.total, kT2));
        auto j = load("VID-000000000001");
        EXPECT_EQ(j.progressCurrent, tc.wantCurrent) << tc.current << "/" << tc.total;
        EXPECT_EQ(j.progressTotal, tc.wantTotal) << tc.current << "/" << tc.total;
        // Progress writes never change the status.
        EXPECT_EQ(j.status, "generating");
    }
}

// Video 2 has no job row, so each write reports success and no row appears.
TEST_F(PlaybackJobStoreTest, WritesToAMissingRowChangeNothing) {
    EXPECT_TRUE(updatePlaybackJobStatus(c(), "VID-000000000002", "low", "ready", "", kT1));
    EXPECT_TRUE(updatePlaybackJobProgress(c(), "VID-000000000002", "low", 5, 100, kT1));
    EXPECT_TRUE(deletePlaybackJob(c(), "VID-000000000002", "low"));
    auto none = loadPlaybackJob(c(), "VID-000000000002", "low");
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
}

// Video 3 is finished and drops out. The two generating rows come back with the later start (kT2)
// first.
TEST_F(PlaybackJobStoreTest, ResumableJobsAreTheGeneratingOnesNewestFirst) {
    ASSERT_TRUE(upsertPlaybackJobRunning(c(), "VID-000000000001", "low", "a", kT1));
    ASSERT_TRUE(upsertPlaybackJobRunning(c(), "VID-000000000002", "low", "b", kT2));
    ASSERT_TRUE(upsertPlaybackJobRunning(c(), "VID-000000000003", "low", "c", kT3));
    ASSERT_TRUE(updatePlaybackJobStatus(c(), "VID-000000000003", "low", "ready", "", kT3));
    auto jobs = listResumablePlaybackJobs(c(), "low");
    ASSERT_TRUE(jobs) << jobs.error().message();
    std::vector<std::string> codes;
    for (const auto& j : *jobs) codes.push_back(j.videoCode);
    EXPECT_EQ(codes, (std::vector<std::string>{"VID-000000000002", "VID-000000000001"}));
}

TEST_F(PlaybackJobStoreTest, LibraryListOfOneStatusWithThumbnailsAndRunTime) {
    ASSERT_TRUE(upsertPlaybackJobRunning(c(), "VID-000000000001", "low", "transcodes/a/360p-550k.mp4", kT1));
    // Ready 30 s after its kT1 start, which sets the run time checked below.
    ASSERT_TRUE(updatePlaybackJobStatus(c(), "VID-000000000001", "low", "ready", "", kT1.add(std::chrono::seconds(30))));
    ASSERT_TRUE(upsertPlaybackJobRunning(c(), "VID-000000000002", "low", "b", kT1));
    // Video 3 is ready but its video is missing, so the /lib list leaves it out.
    ASSERT_TRUE(upsertPlaybackJobRunning(c(), "VID-000000000003", "low", "c", kT1));
    ASSERT_TRUE(updatePlaybackJobStatus(c(), "VID-000000000003", "low", "ready", "", kT2));
    // The preferred slot (1) holds no thumbnail, so the first one stands in.
    int64_t videoID = std::stoll(one("SELECT id FROM videos WHERE unique_code = 'VID-000000000001'"));
    // Only slot 3 has a thumbnail, stored with backslashes, and the URL must show forward slashes.
    insert("thumbnails", {{"video_id", std::to_string(videoID)},
                          {"slot", "3"},
                          {"capture_second", "12.5"},
                          {"relative_path", q("thumbs\\a\\3.jpg")}});

    // The padded " ready " status is trimmed before filtering.
    auto ready = listPlaybackCacheEntriesByLibrary(c(), "/lib", " ready ");
    ASSERT_TRUE(ready) << ready.error().message();
    ASSERT_EQ(ready->size(), 1u) << "the missing video's job is left out";
    const auto& e = (*ready)[0];
    EXPECT_EQ(e.videoCode, "VID-000000000001");
    EXPECT_EQ(e.url, "/api/videos/source?code=VID-000000000001&quality=low");
    EXPECT_EQ(e.thumbnailURL, "/thumbnails/thumbs/a/3.jpg");
    EXPECT_EQ(e.thumbnailURLs, (std::vector<std::string>{"/thumbnails/thumbs/a/3.jpg"}));
    EXPECT_DOUBLE_EQ(e.elapsedSeconds, 30);
    // Speed ratio 60 / 30 s = 2.
    EXPECT_DOUBLE_EQ(e.speedRatio, 2);
    // Video 1 has no file, so its size reads as 0.
    EXPECT_EQ(e.fileSize, 0);

    auto running = listPlaybackCacheEntriesByLibrary(c(), "/lib", "generating");
    ASSERT_TRUE(running);
    ASSERT_EQ(running->size(), 1u);
    // The JSON of a generating entry leaves out the empty thumbnailUrl, finishedAt and error keys
    // but keeps fileSize even at zero.
    auto o = (*running)[0].toJSON().as_object();
    EXPECT_FALSE(o.contains("thumbnailUrl"));
    EXPECT_FALSE(o.contains("finishedAt"));
    EXPECT_FALSE(o.contains("error"));
    EXPECT_TRUE(o.contains("fileSize"));
}

// Arguments are start, finish, now. A start after the finish gives 0, and a zero start gives 0.
// With no finish, or a zero finish, the run is measured to now: kT2 - kT1 = 86400 s.
TEST_F(PlaybackJobStoreTest, StartAfterFinishGivesNoRunTime) {
    EXPECT_EQ(playbackCacheElapsedSeconds(kT2, kT1, kT3), 0);
    EXPECT_EQ(playbackCacheElapsedSeconds(Time(), std::nullopt, kT3), 0);
    EXPECT_DOUBLE_EQ(playbackCacheElapsedSeconds(kT1, std::nullopt, kT2), 86400);
    EXPECT_DOUBLE_EQ(playbackCacheElapsedSeconds(kT1, Time(), kT2), 86400);
}

}  // namespace
}  // namespace selvane::store
