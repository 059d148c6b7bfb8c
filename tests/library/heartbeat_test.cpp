/*
 * Tests the playback heartbeat route and the queue behind it. handleVideoPlaybackHeartbeat
 * validates each beat and hands it to app.heartbeats. A writer started with
 * startPlaybackHeartbeatWriter drains the queue into video_playback_history and
 * video_playback_daily_stats. Tests that leave the writer stopped can fill the queue or stack up
 * beats before any write happens, and eventually() polls the database once it runs.
 */
#include <gtest/gtest.h>

#include "library/heartbeat_queue.hpp"
#include "library/heartbeat_routes.hpp"
#include "library/route_fixture.hpp"
#include "store/playback_store.hpp"

namespace selvane::library {
namespace {

using store::testing::q;

class Heartbeat : public testing::RouteTest {
protected:
    // VID-AAAAAAAAAAAA is in user 7's library. VID-BBBBBBBBBBBB is in user 8's, which the route
    // answers as not found.
    void SetUp() override {
        RouteTest::SetUp();
        library("/mine", 7);
        library("/theirs", 8);
        video("/mine", "a.mp4", {{"unique_code", q("VID-AAAAAAAAAAAA")}});
        video("/theirs", "b.mp4", {{"unique_code", q("VID-BBBBBBBBBBBB")}});
    }
    http::RecordedResponse beat(const std::string& body) {
        return call(handleVideoPlaybackHeartbeat, "POST", "/api/videos/playback-heartbeat", body);
    }
    // Reads one column of the history row for user 7's video.
    std::string history(const std::string& col) {
        return one("SELECT " + col + " FROM video_playback_history WHERE video_unique_code = 'VID-AAAAAAAAAAAA'");
    }
};

TEST_F(Heartbeat, RefusalsComeInTheirOrder) {
    struct Case {
        std::string name;
        std::string method;
        std::string body;
        int status;
        std::string error;
    } cases[] = {
        {"method", "GET", "", 405, "method not allowed"},
        {"broken body", "POST", "{", 400, "invalid JSON: "},
        {"wrong type", "POST", R"({"videoCode":"VID-AAAAAAAAAAAA","playedSeconds":"5"})", 400, "invalid JSON: "},
        {"blank code", "POST", R"({"videoCode":"  ","playedSeconds":5})", 400, "缺少视频编号"},
        // Played seconds are checked before ownership: a foreign video still gets the 400.
        {"zero played", "POST", R"({"videoCode":"VID-BBBBBBBBBBBB","playedSeconds":0})", 400, "播放时长必须大于 0"},
        {"negative played", "POST", R"({"videoCode":"VID-AAAAAAAAAAAA","playedSeconds":-1})", 400,
         "播放时长必须大于 0"},
        {"foreign video", "POST", R"({"videoCode":"VID-BBBBBBBBBBBB","playedSeconds":5})", 404, "没有找到对应的视频"},
        {"unknown video", "POST", R"({"videoCode":"VID-CCCCCCCCCCCC","playedSeconds":5})", 404, "没有找到对应的视频"},
    };
    // Each case passes every check before the one it fails, so the expected errors show the order
    // in which the route checks.
    for (const auto& c : cases) {
        auto w = call(handleVideoPlaybackHeartbeat, c.method, "/api/videos/playback-heartbeat", c.body);
        EXPECT_EQ(w.code, c.status) << c.name << ": " << w.body;
        EXPECT_TRUE(errorOf(w).starts_with(c.error)) << c.name << ": " << w.body;
    }
    // The writer is never started here, so any accepted beat would still be queued; none is.
    EXPECT_EQ(app.heartbeats->queued(), 0u);
}

TEST_F(Heartbeat, AcceptedBeatsAreWrittenInOrderWithTheLocalDay) {
    app.heartbeats->startPlaybackHeartbeatWriter();
    // The code is trimmed before lookup, and playSessionStart counts one session.
    auto first = beat(R"({"videoCode":" VID-AAAAAAAAAAAA ","playedSeconds":5,"positionSeconds":12,
                          "playSessionStart":true})");
    ASSERT_EQ(first.code, 200) << first.body;
    EXPECT_EQ(first.body, "{\"message\":\"accepted\",\"accepted\":true}\n");
    ASSERT_EQ(beat(R"({"videoCode":"VID-AAAAAAAAAAAA","playedSeconds":2.5,"positionSeconds":-3})").code, 200);
    ASSERT_TRUE(eventually([&] { return history("heartbeat_count") == "2"; })) << history("heartbeat_count");
    EXPECT_EQ(history("total_play_seconds"), "7.5");
    EXPECT_EQ(history("play_session_count"), "1");
    // A position of -3 is stored as 0. Played seconds add up to 5 + 2.5 = 7.5.
    EXPECT_EQ(history("last_position_seconds"), "0.0");
    // Daily stats are keyed by today's date as playbackStatsDateKey gives it, and they carry the
    // library path.
    std::string today = store::playbackStatsDateKey(Time::now());
    EXPECT_EQ(one("SELECT played_on || ' ' || heartbeat_count || ' ' || library_path FROM video_playback_daily_stats"),
              today + " 2 /mine");

    auto third = beat(R"({"videoCode":"VID-AAAAAAAAAAAA","playedSeconds":1})");
    auto summary = third.jsonBody().at("playbackHistory").as_object();
    // The third beat may not be written yet when its reply is built, so the count is only bounded
    // below.
    EXPECT_GE(summary.at("heartbeatCount").as_int64(), 2);
    EXPECT_EQ(summary.at("playSessionCount").as_int64(), 1);
}

TEST_F(Heartbeat, AFullQueueAnswersBusyAndLogsTheDroppedCode) {
    // With no writer running nothing leaves the queue, so exactly capacity beats fill it.
    for (size_t i = 0; i < kPlaybackHeartbeatQueueCapacity; ++i) {
        auto w = beat(R"({"videoCode":"VID-AAAAAAAAAAAA","playedSeconds":1})");
        ASSERT_EQ(w.jsonBody().at("message").as_string(), "accepted") << i;
    }
    auto w = beat(R"({"videoCode":"VID-AAAAAAAAAAAA","playedSeconds":1})");
    // A full queue still answers 200. Only accepted false tells the client that its beat was
    // dropped.
    EXPECT_EQ(w.code, 200);
    EXPECT_EQ(w.body, "{\"message\":\"busy\",\"accepted\":false}\n");
    EXPECT_TRUE(logged("playback heartbeat queue full; dropping heartbeat for VID-AAAAAAAAAAAA"));
    EXPECT_EQ(app.heartbeats->queued(), kPlaybackHeartbeatQueueCapacity);
}

TEST_F(Heartbeat, RefusedWritesAreLoggedAndTheNextBeatStillLands) {
    // Accepted by the route, refused by the store.
    ASSERT_EQ(beat(R"({"videoCode":"VID-AAAAAAAAAAAA","playedSeconds":700})").code, 200);
    // Enqueuing directly skips the route, which would answer 404 for this foreign video. Marking
    // it missing makes the store refuse the write.
    exec("UPDATE videos SET missing = 1 WHERE unique_code = 'VID-BBBBBBBBBBBB'");
    ASSERT_TRUE(app.heartbeats->enqueuePlaybackHeartbeat("VID-BBBBBBBBBBBB", false, Time::now(), 3, 0));
    ASSERT_EQ(beat(R"({"videoCode":"VID-AAAAAAAAAAAA","playedSeconds":4})").code, 200);
    // The writer starts only after all three beats are queued. It writes them in order: the first
    // two fail and are logged, and the third lands.
    app.heartbeats->startPlaybackHeartbeatWriter();
    ASSERT_TRUE(eventually([&] { return history("heartbeat_count") == "1"; }));
    // Only the 4-second beat counts; the refused 700 added nothing.
    EXPECT_EQ(history("total_play_seconds"), "4.0");
    EXPECT_TRUE(logged("record playback heartbeat failed for VID-AAAAAAAAAAAA: played seconds is too large: 700.00"));
    EXPECT_TRUE(logged("record playback heartbeat failed for VID-BBBBBBBBBBBB: video not found: VID-BBBBBBBBBBBB"));
}

TEST_F(Heartbeat, StopReturnsWithoutWritingWhatIsQueued) {
    // Another connection holds the write lock, so the writer's first write
    // waits; the stop must end that wait and leave the rest queued.
    auto blocker = db->conn();
    ASSERT_TRUE(blocker);
    blocker->sql().exec("BEGIN IMMEDIATE");
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(app.heartbeats->enqueuePlaybackHeartbeat("VID-AAAAAAAAAAAA", false, Time::now(), 1, 0));
    }
    // Stopping right after starting means the writer is still waiting on its first write when stop
    // is called.
    app.heartbeats->startPlaybackHeartbeatWriter();
    app.heartbeats->stopPlaybackHeartbeatWriter();
    blocker->sql().exec("ROLLBACK");
    // At most the one beat the writer had taken is gone; the rest stay queued.
    EXPECT_GE(app.heartbeats->queued(), 4u);
    EXPECT_EQ(one("SELECT COUNT(*) FROM video_playback_history"), "0");
    // The write cut short by stop is not logged as a failure.
    for (const auto& l : logLines) EXPECT_EQ(l.find("record playback heartbeat failed"), std::string::npos) << l;
}

}  // namespace
}  // namespace selvane::library
