/*
 * Checks how playback heartbeats are validated and turned into per-video history and per-day rows,
 * and how those rows are read back in pages, summaries and date ranges. The fixture's beat() sends
 * one heartbeat through a background context at a fixed instant, and rows() counts a table so
 * tests can tell that failed calls wrote nothing. Day keys are worked out here with libc in the
 * process's local zone, apart from the store's own date code. One test holds SQLite's write lock
 * on another connection to show that a heartbeat gives up at its context deadline with no partial
 * write.
 */
#include <gtest/gtest.h>

#include <ctime>
#include <thread>

#include "store/playback_store.hpp"
#include "store/database_fixture.hpp"

namespace selvane::store {
namespace {

// The local calendar date, worked out with libc rather than the code under test.
std::string localDate(const Time& t) {
    // localtime_r uses the process's local zone, as the daily rows do, so the expected date
    // matches however the machine's clock is zoned.
    time_t s = static_cast<time_t>(t.unix());
    struct tm tmv {};
    localtime_r(&s, &tmv);
    char buf[16];
    std::strftime(buf, sizeof buf, "%Y-%m-%d", &tmv);
    return buf;
}

class PlaybackStoreTest : public testing::DatabaseTest {
protected:
    // Defaults: no new session, position 10 s, and the fixed instant 1700000000
    // (2023-11-14T22:13:20Z).
    Status beat(const std::string& code, double played, bool session = false, double position = 10,
                Time at = Time::fromUnix(1700000000)) {
        return recordVideoPlaybackHeartbeatContext(Context::background(), *db, code, at, session, played, position);
    }
    int64_t rows(const std::string& table) {
        // The table name is pasted into the SQL, so only fixed names from the tests go here.
        SQLite::Statement st(c().sql(), "SELECT COUNT(*) FROM " + table);
        st.executeStep();
        return st.getColumn(0).getInt64();
    }
};

// 600 s is the largest accepted amount. Any more, even 0.01 s more, fails with the value at two
// decimals, and zero or negative fails too.
TEST_F(PlaybackStoreTest, HeartbeatLimits) {
    addVideo("VID-1", "one.mp4");
    EXPECT_TRUE(beat("VID-1", 600));
    struct Case { double played; const char* msg; } cases[] = {
        {601, "played seconds is too large: 601.00"},
        {600.01, "played seconds is too large: 600.01"},
        {0, "played seconds must be positive"},
        {-1, "played seconds must be positive"},
    };
    for (const auto& cs : cases) EXPECT_EQ(beat("VID-1", cs.played).error().message(), cs.msg);
    EXPECT_EQ(beat(" ", 1).error().message(), "video code is required");
    EXPECT_EQ(beat("VID-404", 1).error().message(), "video not found: VID-404");
    // Only the first, valid heartbeat wrote a history row; every rejected call wrote none.
    EXPECT_EQ(rows("video_playback_history"), 1);
}

TEST_F(PlaybackStoreTest, HeartbeatsAccumulateAndCountSessions) {
    addVideo("VID-1", "one.mp4");
    Time t1 = Time::fromUnix(1700000000);
    ASSERT_TRUE(beat("VID-1", 5, false, 30, t1));
    // The second beat starts a session and sends a negative position.
    ASSERT_TRUE(beat("VID-1", 7, true, -4, t1.add(std::chrono::seconds(5))));
    auto sum = getPlaybackHistorySummary(c(), "VID-1");
    ASSERT_TRUE(sum && *sum);
    // 5 + 7 = 12 played seconds across both beats.
    EXPECT_DOUBLE_EQ((*sum)->totalPlayedSeconds, 12);
    // The negative position is stored as 0.
    EXPECT_DOUBLE_EQ((*sum)->lastPositionSeconds, 0);
    EXPECT_EQ((*sum)->heartbeatCount, 2);
    // Only the second beat opened a session, so the count is 1.
    EXPECT_EQ((*sum)->playSessionCount, 1);
    EXPECT_EQ((*sum)->firstPlayedAt, t1);

    // Both beats fall on the same local day, so they share one daily row with a heartbeat count of
    // 2.
    SQLite::Statement st(c().sql(), "SELECT played_on, library_path, heartbeat_count FROM video_playback_daily_stats");
    ASSERT_TRUE(st.executeStep());
    EXPECT_EQ(st.getColumn(0).getString(), localDate(t1));
    EXPECT_EQ(st.getColumn(1).getString(), "/lib");
    EXPECT_EQ(st.getColumn(2).getInt64(), 2);

    auto day = getPlaybackDailySummary(c(), "/lib", localDate(t1));
    ASSERT_TRUE(day && *day);
    EXPECT_EQ((*day)->videoCount, 1);
    EXPECT_DOUBLE_EQ((*day)->totalPlayedSeconds, 12);
    EXPECT_EQ(*countPlaybackDailyVideos(c(), "/lib", localDate(t1)), 1);
}

// The JSON keys keep a fixed order and include fields never set on this record.
TEST(PlaybackRecords, HistoryJSONKeyOrder) {
    playbackHistoryRecord r;
    r.uniqueCode = "VID-1";
    r.thumbs.thumbnailURL = "/thumbnails/t/1.jpg";
    r.totalPlayedSeconds = 12.5;
    r.heartbeatCount = 3;
    std::vector<std::string> keys;
    for (const auto& kv : r.toJSON()) keys.emplace_back(kv.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"uniqueCode", "fileName", "currentPath", "libraryPath", "fileSize",
                                              "durationSeconds", "bitRate", "updatedAt", "thumbnailUrl",
                                              "totalPlayedSeconds", "lastPositionSeconds", "heartbeatCount",
                                              "playSessionCount", "firstPlayedAt", "lastPlayedAt"}));
    EXPECT_EQ(r.toJSON().at("heartbeatCount").as_int64(), 3);
}

// The offset is in seconds east of UTC: +8 h moves 22:13 UTC into the next day, and -23 h moves it
// into the day before.
TEST(PlaybackDayKey, UsesTheGivenZone) {
    Time t = Time::fromUnix(1700000000);  // 2023-11-14T22:13:20Z
    EXPECT_EQ(playbackStatsDateKey(t, 0), "2023-11-14");
    EXPECT_EQ(playbackStatsDateKey(t, 8 * 3600), "2023-11-15");
    EXPECT_EQ(playbackStatsDateKey(t, -23 * 3600), "2023-11-13");
}

TEST_F(PlaybackStoreTest, HeartbeatUnderHeldWriteLockHitsDeadlineAndWritesNothing) {
    addVideo("VID-1", "one.mp4");
    auto holder = db->conn();
    ASSERT_TRUE(holder);
    // BEGIN IMMEDIATE takes SQLite's write lock on a second connection, so the heartbeat's write
    // must wait.
    holder->sql().exec("BEGIN IMMEDIATE");
    auto [ctx, cancel] = Context::withTimeout(Context::background(), std::chrono::milliseconds(1500));
    // The heartbeat can only end when the 1.5 s context deadline passes while the lock is held.
    auto r = recordVideoPlaybackHeartbeatContext(ctx, *db, "VID-1", Time::now(), true, 5, 1);
    cancel();
    // The lock is released only after the call returns, so the wait cannot end early.
    holder->sql().exec("ROLLBACK");
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find("context deadline exceeded"), std::string::npos) << r.error().message();
    // Neither history nor daily stats were written, so the heartbeat's writes are all or nothing.
    EXPECT_EQ(rows("video_playback_history"), 0);
    EXPECT_EQ(rows("video_playback_daily_stats"), 0);
}

TEST_F(PlaybackStoreTest, MissingVideoLeavesHistoryButStaysInDailyPages) {
    int64_t id = addVideo("VID-1", "one.mp4");
    addThumbnail(id, 1, 2.5, "t/1.jpg");
    addThumbnail(id, 2, 5, "t/2.jpg");
    // Manual cover slot 9 has no thumbnail, so the cover falls back to the first one.
    exec("UPDATE videos SET manual_cover_thumbnail_slot = 9");
    addVideo("VID-2", "two.mp4");
    Time t = Time::fromUnix(1700000000);
    ASSERT_TRUE(beat("VID-1", 5, true, 1, t));
    ASSERT_TRUE(beat("VID-2", 50, true, 1, t.add(std::chrono::seconds(1))));

    // Sorted by duration ascending with 0 and -5 as the paging arguments, the page still returns
    // both rows.
    auto page = listPlaybackHistoryPage(c(), "/lib", "duration", "asc", 0, -5);
    ASSERT_TRUE(page) << page.error().message();
    ASSERT_EQ(page->size(), 2u);
    EXPECT_EQ((*page)[0].uniqueCode, "VID-1");
    EXPECT_EQ((*page)[0].thumbs.thumbnailURL, "/thumbnails/t/1.jpg");
    EXPECT_EQ((*page)[0].thumbs.coverThumbnailURL, "/thumbnails/t/1.jpg");  // manual slot 9 has no thumbnail
    // VID-2 has no thumbnails, so its JSON leaves out the thumbnailUrls key.
    EXPECT_FALSE((*page)[1].toJSON().contains("thumbnailUrls"));

    // Once VID-2 is missing it leaves the history count, but the daily count and page still hold
    // it, its summary still loads, and new heartbeats for it are refused.
    exec("UPDATE videos SET missing = 1 WHERE unique_code = 'VID-2'");
    EXPECT_EQ(*countPlaybackHistory(c(), "/lib"), 1);
    EXPECT_EQ(*countPlaybackDailyVideos(c(), "/lib", localDate(t)), 2);
    auto daily = listPlaybackDailyVideosPage(c(), "/lib", localDate(t), 20, 0);
    ASSERT_TRUE(daily);
    ASSERT_EQ(daily->size(), 2u);
    // Ordered by played seconds: VID-2 has 50 and VID-1 has 5.
    EXPECT_EQ((*daily)[0].uniqueCode, "VID-2");  // most seconds first
    EXPECT_TRUE(*getPlaybackHistorySummary(c(), "VID-2"));
    EXPECT_EQ(beat("VID-2", 1).error().message(), "video not found: VID-2");
}

TEST_F(PlaybackStoreTest, DateValidationAndRanges) {
    // Padding is trimmed, and 2024-02-29 is valid because 2024 is a leap year.
    EXPECT_EQ(*normalizePlaybackStatsDate(" 2024-02-29 "), "2024-02-29");
    // Rejected: a day that does not exist, a one-digit month or day, month 13, and text before the
    // date.
    for (const char* bad : {"2023-02-29", "2024-2-01", "2024-01-1", "2024-13-01", "x2024-01-01"}) {
        auto r = normalizePlaybackStatsDate(bad);
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error().message(), std::string("invalid playback date \"") + bad + "\"");
    }
    EXPECT_EQ(normalizePlaybackStatsDate(" ").error().message(), "playback date is required");
    EXPECT_EQ(normalizePlaybackStatsDateRange("2024-03-02", "2024-03-01").error().message(),
              "playback date range is invalid: 2024-03-02 > 2024-03-01");
    // Equal bounds are allowed, and two empty bounds mean no range.
    EXPECT_TRUE(normalizePlaybackStatsDateRange("2024-03-01", "2024-03-01"));
    EXPECT_TRUE(normalizePlaybackStatsDateRange("", ""));

    addVideo("VID-1", "one.mp4");
    // Two daily rows, on 03-01 and 03-03.
    exec("INSERT INTO video_playback_daily_stats(video_unique_code, library_path, played_on, total_play_seconds, "
         "heartbeat_count, play_session_count, first_played_at, last_played_at, created_at, updated_at) VALUES "
         "('VID-1', '/lib', '2024-03-01', 1, 1, 0, 'a', 'b', 'a', 'b'), ('VID-1', '/lib', '2024-03-03', 2, 1, 1, 'a', "
         "'b', 'a', 'b')");
    // Starting at 03-02 with no end bound gives only the 03-03 row.
    EXPECT_EQ(listPlaybackDailySummaries(c(), "/lib", "2024-03-02", "")->size(), 1u);
    // An empty library and empty bounds list rows of every library and date.
    EXPECT_EQ(listPlaybackDailySummaries(c(), "", "", "")->size(), 2u);
    // Both bounds are inclusive, so a one-day range finds the 03-01 row.
    EXPECT_EQ(listPlaybackDailySummaries(c(), "/lib", "2024-03-01", "2024-03-01")->size(), 1u);
}

}  // namespace
}  // namespace selvane::store
