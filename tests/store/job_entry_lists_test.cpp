// The playback-cache and subtitle job lists of the task list: tab conditions,
// the presence filter (missing and quarantined videos left out), order and
// the blank-library rule.
#include <gtest/gtest.h>

#include "store/database_fixture.hpp"
#include "store/playback_cache_entries.hpp"
#include "store/subtitle_job_entries.hpp"

namespace selvane::store {
namespace {

using testing::q;

// Of the six videos, only the first three count as present in /lib: 4 is marked missing, 5 is
// quarantined and 6 belongs to /other.
class JobEntryListsTest : public testing::DatabaseTest {
protected:
    void SetUp() override {
        DatabaseTest::SetUp();
        ASSERT_TRUE(ensureSubtitleSchema(*db));
        addVideo("VID-000000000001", "one.mp4", "/lib");
        addVideo("VID-000000000002", "two.mp4", "/lib");
        addVideo("VID-000000000003", "three.mp4", "/lib");
        addVideo("VID-000000000004", "gone.mp4", "/lib");
        exec("UPDATE videos SET missing = 1 WHERE unique_code = 'VID-000000000004'");
        addVideo("VID-000000000005", "held.mp4", "/lib");
        quarantine("/lib", "/lib/held.mp4");
        addVideo("VID-000000000006", "other.mp4", "/other");
    }
    // Inserts one playback job at quality "low". The listings order jobs by the updated_at given
    // here.
    void playback(const std::string& code, const std::string& status, const std::string& updated) {
        insert("playback_jobs", {{"video_unique_code", q(code)},
                                 {"quality", q("low")},
                                 {"status", q(status)},
                                 {"updated_at", q(updated)}});
    }
    // Each job gets two VTT paths, which is where the trackCount of 2 checked below comes from.
    void subtitle(const std::string& code, const std::string& lib, const std::string& status,
                  const std::string& updated) {
        insert("subtitle_jobs", {{"video_unique_code", q(code)},
                                 {"library_path", q(lib)},
                                 {"status", q(status)},
                                 {"updated_at", q(updated)},
                                 {"source_vtt_relative_path", q("subtitles/x/source.vtt")},
                                 {"chinese_vtt_relative_path", q("subtitles/x/chinese.vtt")}});
    }
};

TEST_F(JobEntryListsTest, PlaybackCacheTabsCountAndPagePresentVideosOnly) {
    playback("VID-000000000001", "generating", "2024-01-03T00:00:00Z");
    playback("VID-000000000002", "ready", "2024-01-02T00:00:00Z");
    playback("VID-000000000003", "failed", "2024-01-01T00:00:00Z");
    playback("VID-000000000004", "ready", "2024-01-04T00:00:00Z");
    playback("VID-000000000005", "ready", "2024-01-04T00:00:00Z");
    playback("VID-000000000006", "ready", "2024-01-05T00:00:00Z");
    struct Case {
        std::string tab;
        int64_t count;
        std::vector<std::string> codes;
    };
    // The tab names cover each status, and " completed " shows they are trimmed. "all" counts only
    // the three present videos.
    for (const Case& tc : {Case{"running", 1, {"VID-000000000001"}}, Case{" completed ", 1, {"VID-000000000002"}},
                           Case{"failed", 1, {"VID-000000000003"}},
                           Case{"all", 3, {"VID-000000000001", "VID-000000000002", "VID-000000000003"}}}) {
        SCOPED_TRACE(tc.tab);
        // The library " /lib " is trimmed before it is matched.
        auto n = countPlaybackCacheEntriesByLibraryAndStatus(c(), " /lib ", tc.tab);
        ASSERT_TRUE(n) << n.error().message();
        EXPECT_EQ(*n, tc.count);
        // The negative offset -3 behaves as 0, so each list holds every present job of that tab.
        auto list = listPlaybackCacheEntriesByLibraryAndStatus(c(), "/lib", tc.tab, 10, -3);
        ASSERT_TRUE(list);
        std::vector<std::string> codes;
        for (const auto& e : *list) codes.push_back(e.videoCode);
        EXPECT_EQ(codes, tc.codes);
    }
    // In newest-first order the present jobs are 1 (01-03), 2 (01-02) and 3 (01-01). Limit 1 at
    // offset 1 gives 2.
    auto page = listPlaybackCacheEntriesByLibraryAndStatus(c(), "/lib", "all", 1, 1);
    ASSERT_TRUE(page);
    ASSERT_EQ(page->size(), 1u);
    EXPECT_EQ((*page)[0].videoCode, "VID-000000000002");
    // A blank library counts nothing, not every library.
    EXPECT_EQ(*countPlaybackCacheEntriesByLibraryAndStatus(c(), "  ", "all"), 0);

    // The unfiltered list spans all libraries. Jobs 4 and 5 (01-04) are skipped as absent, so 6
    // (01-05, /other) is followed by 1.
    auto newest = listPlaybackCacheEntries(c(), 2);
    ASSERT_TRUE(newest);
    ASSERT_EQ(newest->size(), 2u);
    EXPECT_EQ((*newest)[0].videoCode, "VID-000000000006");
    EXPECT_EQ((*newest)[0].libraryPath, "/other");
    EXPECT_EQ((*newest)[1].videoCode, "VID-000000000001");
}

TEST_F(JobEntryListsTest, SubtitleRunningTabTakesPendingJobsAndTheUnpagedListDoesNot) {
    subtitle("VID-000000000001", "/lib", "pending", "2024-01-03T00:00:00Z");
    subtitle("VID-000000000002", "/lib", "running", "2024-01-02T00:00:00Z");
    subtitle("VID-000000000003", "/lib", "completed", "2024-01-01T00:00:00Z");
    subtitle("VID-000000000004", "/lib", "running", "2024-01-05T00:00:00Z");  // missing video
    auto running = countSubtitleJobsByLibraryAndStatus(c(), "/lib", "running");
    ASSERT_TRUE(running) << running.error().message();
    // The running tab counts pending job 1 and running job 2, while running job 4 is left out
    // because its video is missing.
    EXPECT_EQ(*running, 2);
    // An unknown tab counts every present job: 1, 2 and 3.
    EXPECT_EQ(*countSubtitleJobsByLibraryAndStatus(c(), "/lib", "anything"), 3);
    auto page = listSubtitleJobsByLibraryAndStatus(c(), "/lib", "running", 10, 0);
    ASSERT_TRUE(page);
    ASSERT_EQ(page->size(), 2u);
    // Job 1 (01-03) is listed before job 2 (01-02).
    EXPECT_EQ((*page)[0].videoCode, "VID-000000000001");
    EXPECT_EQ((*page)[0].trackCount, 2);
    EXPECT_EQ((*page)[0].fileName, "one.mp4");

    auto newest = listSubtitleJobs(c(), 100);
    ASSERT_TRUE(newest);
    std::vector<std::string> codes;
    for (const auto& e : *newest) codes.push_back(e.videoCode);
    // The unpaged list leaves out pending job 1 and missing job 4. Running job 2 comes before
    // completed job 3 by updated_at.
    EXPECT_EQ(codes, (std::vector<std::string>{"VID-000000000002", "VID-000000000003"}));
}

}  // namespace
}  // namespace selvane::store
