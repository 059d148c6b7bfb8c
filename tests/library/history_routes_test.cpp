/*
 * Tests for the playback-history, daily, liked, multi-player and recycle-bin route handlers. They
 * drive each handler as user 7 through the RouteTest harness and read back the JSON object it
 * returns. The HistoryPages fixture seeds played videos with known play seconds and dates, so the
 * tests can predict page counts, clamping and sort order. Its get helper checks the status and
 * hands back the parsed body, so each test only asserts on fields.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "library/history_routes.hpp"
#include "library/route_fixture.hpp"

namespace selvane::library {
namespace {

using store::testing::q;
using testing::Handler;

// Adds a seeding helper and a status-checking GET helper on top of RouteTest; one instance serves
// each test, so the code counter starts at zero every time.
class HistoryPages : public testing::RouteTest {
protected:
    // n played videos in root; video i played i seconds, the later ones last.
    void playedVideos(const std::string& root, int n) {
        for (int i = 1; i <= n; ++i) {
            // The shared counter makes codes unique across calls and predictable: the first video
            // gets VID-000000000001, the second VID-000000000002, which the daily test relies on.
            std::string code = fmt::format("VID-{:012X}", ++codes);
            video(root, fmt::format("v{:02}.mp4", i), {{"unique_code", q(code)}});
            insert("video_playback_history",
                   {{"video_unique_code", q(code)},
                    {"total_play_seconds", std::to_string(i)},
                    {"first_played_at", q("2024-01-01T00:00:00Z")},
                    {"last_played_at", q(fmt::format("2024-01-{:02}T00:00:00Z", i % 28 + 1))}});
        }
    }
    // Uses EXPECT rather than ASSERT, so a wrong status is reported with the target and body, and
    // the body is still parsed for the checks that follow.
    json::object get(Handler h, const std::string& target, int status = 200, int64_t user = 7) {
        auto w = call(h, "GET", target, "", user);
        EXPECT_EQ(w.code, status) << target << ": " << w.body;
        return w.jsonBody().as_object();
    }
    int codes = 0;
};

// With 45 videos and 20 per page there are 3 pages of 20, 20 and 5. page=999 is clamped to the
// last page, 3, with 5 entries, while page=0, a non-number or no page at all fall back to page 1.
TEST_F(HistoryPages, HistoryPagingClampsAndDefaults) {
    library("/lib", 7);
    playedVideos("/lib", 45);
    struct Case {
        std::string query;
        int64_t page;
        size_t entries;
    } cases[] = {
        {"page=999", 3, 5}, {"page=0", 1, 20}, {"page=x", 1, 20}, {"page=2", 2, 20}, {"", 1, 20},
    };
    for (const auto& c : cases) {
        auto o = get(handlePlaybackHistoryState, "/api/history/state?" + c.query);
        EXPECT_EQ(o.at("page").as_int64(), c.page) << c.query;
        EXPECT_EQ(o.at("totalPages").as_int64(), 3) << c.query;
        EXPECT_EQ(o.at("totalCount").as_int64(), 45) << c.query;
        EXPECT_EQ(o.at("pageSize").as_int64(), 20) << c.query;
        EXPECT_EQ(o.at("entries").as_array().size(), c.entries) << c.query;
        EXPECT_EQ(o.at("selectedLibraryPath").as_string(), "/lib");
    }
}

// Sort and direction come back lowercased. A missing direction defaults to desc, and an unknown
// sort or direction falls back to recent and desc. Under recent, video 3 (3 s) comes first because
// its last play, day 04, is the latest.
TEST_F(HistoryPages, SortAndDirectionAreNormalisedAndUsed) {
    library("/lib", 7);
    playedVideos("/lib", 3);
    struct Case {
        std::string query;
        std::string sort;
        std::string direction;
        double firstPlayed;
    } cases[] = {
        {"sort=DURATION&direction=ASC", "duration", "asc", 1},
        {"sort=duration", "duration", "desc", 3},
        {"sort=size&direction=sideways", "recent", "desc", 3},
    };
    for (const auto& c : cases) {
        auto o = get(handlePlaybackHistoryState, "/api/history/state?" + c.query);
        EXPECT_EQ(o.at("sort").as_string(), c.sort) << c.query;
        EXPECT_EQ(o.at("sortDirection").as_string(), c.direction) << c.query;
        EXPECT_EQ(o.at("entries").as_array().at(0).at("totalPlayedSeconds").to_number<double>(), c.firstPlayed)
            << c.query;
    }
}

// No library is created, so these answers show the dates are checked before any library lookup.
// 2024-02-30 is refused as a date that does not exist, and 2024-2-03 for its missing zero padding.
// A date wrapped in spaces is trimmed and taken, an end date alone is enough, and a start after
// the end is refused.
TEST_F(HistoryPages, DateChecksAnswer400EvenWithoutLibraries) {
    struct Case {
        Handler h;
        std::string target;
        int status;
        std::string error;
    } cases[] = {
        {handlePlaybackDailyVideos, "/api/history/daily/videos", 400, "日期格式必须为 YYYY-MM-DD"},
        {handlePlaybackDailyVideos, "/api/history/daily/videos?date=2024-02-30", 400, "日期格式必须为 YYYY-MM-DD"},
        {handlePlaybackDailyVideos, "/api/history/daily/videos?date=2024-2-03", 400, "日期格式必须为 YYYY-MM-DD"},
        {handlePlaybackDailyVideos, "/api/history/daily/videos?date=%202024-02-03%20", 200, "<no error>"},
        {handlePlaybackDailyState, "/api/history/daily/state?endDate=2024-02-03", 200, "<no error>"},
        {handlePlaybackDailyState, "/api/history/daily/state?startDate=2024-02-04&endDate=2024-02-03", 400,
         "日期范围格式必须为 YYYY-MM-DD，且开始日期不能晚于结束日期"},
        {handlePlaybackDailyState, "/api/history/daily/state?startDate=yesterday", 400,
         "日期范围格式必须为 YYYY-MM-DD，且开始日期不能晚于结束日期"},
    };
    for (const auto& c : cases) {
        auto w = call(c.h, "GET", c.target);
        EXPECT_EQ(w.code, c.status) << c.target << ": " << w.body;
        EXPECT_EQ(errorOf(w), c.error) << c.target;
    }
    // The trimmed end date is echoed back, and startDate is left out of the response when it was
    // not sent.
    auto o = get(handlePlaybackDailyState, "/api/history/daily/state?endDate=%202024-02-03");
    EXPECT_EQ(o.at("endDate").as_string(), "2024-02-03");
    EXPECT_FALSE(o.contains("startDate"));
}

TEST_F(HistoryPages, DailyVideosOfOneDayWithTheirSummary) {
    library("/lib", 7);
    playedVideos("/lib", 2);
    for (int i = 1; i <= 2; ++i) {
        // These codes match the ones playedVideos produced just before, because the fixture
        // counter started at zero.
        insert("video_playback_daily_stats", {{"video_unique_code", q(fmt::format("VID-{:012X}", i))},
                                              {"library_path", q("/lib")},
                                              {"played_on", q("2024-03-05")},
                                              {"total_play_seconds", std::to_string(10 * i)},
                                              {"heartbeat_count", "1"}});
    }
    auto o = get(handlePlaybackDailyVideos, "/api/history/daily/videos?date=2024-03-05");
    EXPECT_EQ(o.at("totalCount").as_int64(), 2);
    EXPECT_EQ(o.at("summary").at("videoCount").as_int64(), 2);
    // The video with 20 s of play on that day is listed before the one with 10 s.
    EXPECT_EQ(o.at("videos").as_array().at(0).at("uniqueCode").as_string(), "VID-000000000002");
    // On a day with no stats the summary is left out, and the page still reads 1.
    auto none = get(handlePlaybackDailyVideos, "/api/history/daily/videos?date=2024-03-06");
    EXPECT_FALSE(none.contains("summary"));
    EXPECT_EQ(none.at("page").as_int64(), 1);
    EXPECT_TRUE(none.at("videos").as_array().empty());
}

// pageSize=500 is capped at 100, and pageSize=0 falls back to 20. With pageSize=2 the 3 likes make
// 2 pages, so page 9 is clamped to 2, which holds 1 entry.
TEST_F(HistoryPages, LikedPageSizeIsBoundedAndPageClamped) {
    library("/lib", 7);
    for (int i = 1; i <= 3; ++i) {
        std::string code = fmt::format("VID-{:012X}", i);
        video("/lib", fmt::format("l{}.mp4", i), {{"unique_code", q(code)}});
        insert("video_likes", {{"video_unique_code", q(code)}, {"like_count", std::to_string(i)}});
    }
    struct Case {
        std::string query;
        int64_t page;
        int64_t pageSize;
        size_t entries;
    } cases[] = {
        {"pageSize=500", 1, 100, 3},
        {"pageSize=0", 1, 20, 3},
        {"pageSize=2&page=9", 2, 2, 1},
    };
    for (const auto& c : cases) {
        auto o = get(handleLikedVideosState, "/api/liked-videos/state?" + c.query);
        EXPECT_EQ(o.at("page").as_int64(), c.page) << c.query;
        EXPECT_EQ(o.at("pageSize").as_int64(), c.pageSize) << c.query;
        EXPECT_EQ(o.at("entries").as_array().size(), c.entries) << c.query;
    }
}

// User 7 owns /first and a hidden /hidden, and /foreign belongs to user 8. A path the caller does
// not list falls back to the caller's first visible library, and padding is trimmed. /hidden
// becomes selectable only when the visibility filter includes hidden libraries. A count of 0
// everywhere shows that /foreign's played video never appears.
TEST_F(HistoryPages, TheLibraryIsChosenAmongTheCallersListedOnes) {
    library("/first", 7);
    library("/hidden", 7, {{"is_hidden", "1"}});
    library("/foreign", 8);
    playedVideos("/foreign", 1);
    struct Case {
        std::string query;
        std::string selected;
    } cases[] = {
        {"libraryPath=/foreign", "/first"},
        {"libraryPath=%20/first%20", "/first"},
        {"libraryPath=/hidden", "/first"},
        {"libraryPath=/hidden&libraryVisibility=all", "/hidden"},
        {"libraryPath=/nowhere&libraryVisibility=hidden", "/hidden"},
    };
    for (const auto& c : cases) {
        auto o = get(handlePlaybackHistoryState, "/api/history/state?" + c.query);
        EXPECT_EQ(o.at("selectedLibraryPath").as_string(), c.selected) << c.query;
        EXPECT_EQ(o.at("totalCount").as_int64(), 0) << c.query;
    }
}

// Paged lists answer page 1 even when asked for page 4, except the liked list, which echoes 4. A
// page of 0 in the table marks a list without paging, so its page is not checked. Every handler
// refuses POST with 405 and Allow: GET.
TEST_F(HistoryPages, EveryPageAnswersEmptyWithoutLibrariesAndRefusesOtherMethods) {
    struct Case {
        Handler h;
        std::string target;
        std::string list;
        int64_t page;  // 0: not paged
    } cases[] = {
        {handlePlaybackHistoryState, "/api/history/state?page=4", "entries", 1},
        {handlePlaybackDailyState, "/api/history/daily/state", "days", 0},
        {handlePlaybackDailyVideos, "/api/history/daily/videos?date=2024-01-01&page=4", "videos", 1},
        {handleMultiPlayerHistoryState, "/api/multi-player/history/state?page=4", "entries", 1},
        {handleLikedVideosState, "/api/liked-videos/state?page=4", "entries", 4},
        {handleRecycleBinState, "/api/recycle-bin/state", "entries", 0},
    };
    // A library does exist, but it belongs to user 8, so caller 7 still has none.
    library("/other", 8);
    for (const auto& c : cases) {
        auto o = get(c.h, c.target);
        EXPECT_FALSE(o.contains("selectedLibraryPath")) << c.target;
        EXPECT_TRUE(o.at("libraries").as_array().empty()) << c.target;
        EXPECT_TRUE(o.at(c.list).as_array().empty()) << c.target;
        if (c.page) {
            EXPECT_EQ(o.at("page").as_int64(), c.page) << c.target;
        }

        auto w = call(c.h, "POST", c.target);
        EXPECT_EQ(w.code, 405) << c.target;
        EXPECT_EQ(w.headers["Allow"], "GET") << c.target;
    }
}

// 13 videos at 12 per page make 2 pages, so page 5 is clamped to 2 with 1 entry, and the joins
// total 13 × 2 = 26.
TEST_F(HistoryPages, MultiPlayerHistoryCountsJoins) {
    library("/lib", 7);
    for (int i = 1; i <= 13; ++i) {
        std::string code = fmt::format("VID-{:012X}", i);
        video("/lib", fmt::format("m{:02}.mp4", i), {{"unique_code", q(code)}});
        insert("video_multi_player_stats", {{"video_unique_code", q(code)}, {"join_count", "2"}});
    }
    auto o = get(handleMultiPlayerHistoryState, "/api/multi-player/history/state?page=5");
    EXPECT_EQ(o.at("page").as_int64(), 2);
    EXPECT_EQ(o.at("pageSize").as_int64(), 12);
    EXPECT_EQ(o.at("totalPages").as_int64(), 2);
    EXPECT_EQ(o.at("totalJoinCount").as_int64(), 26);
    EXPECT_EQ(o.at("entries").as_array().size(), 1u);
}

}  // namespace
}  // namespace selvane::library
