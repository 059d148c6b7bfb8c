/*
 * Checks the helpers that turn a code and quality into a source URL, decide when an original file
 * can stand in for the 360p copy, map a job's status and progress onto an option, and serialize
 * options to the JSON clients get. Only the last test writes to disk: a tiny file with mdat before
 * moov, so the original option must flag needsFastStart.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "media/playback_options.hpp"
#include "support/test_util.hpp"

using namespace selvane;
using namespace selvane::media;

namespace {

// Code and quality are trimmed and quality lowercased; low adds a quality parameter, original adds
// none, the code is form-encoded (space as +, & as %26), and a blank code gives an empty URL.
TEST(PlaybackOptions, SourceAddresses) {
    struct Case {
        std::string code, quality, want;
    } cases[] = {
        {"VID-1", "original", "/api/videos/source?code=VID-1"},
        {" VID-1 ", " LOW ", "/api/videos/source?code=VID-1&quality=low"},
        {"a b&c", "low", "/api/videos/source?code=a+b%26c&quality=low"},
        {"  ", "low", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(buildVideoSourceURL(c.code, c.quality), c.want) << c.code;
    // An unknown quality and an empty one both fall back to original.
    EXPECT_EQ(normalizePlaybackQuality("high"), "original");
    EXPECT_EQ(normalizePlaybackQuality(""), "original");
}

// Any positive height up to 360 passes as the 360p original whatever the bitrate; heights from 361
// to 480 pass only with a known bitrate of at most 698000; a zero height fails, and so does a zero
// bitrate above 360.
TEST(PlaybackOptions, PassThroughBounds) {
    struct Case {
        int64_t height, bitRate;
        std::string wantLabel;  // empty: no pass-through
    } cases[] = {
        {352, 0, "360p 原片"},
        {360, 99'000'000, "360p 原片"},
        {1, 0, "360p 原片"},
        {480, 698000, "低码率原片"},
        {480, 698001, ""},
        {481, 698000, ""},
        {0, 1000, ""},
        {720, 500000, ""},
        {400, 0, ""},
    };
    for (const auto& c : cases) {
        auto rule = lowPlaybackPassthrough(c.height, c.bitRate);
        EXPECT_EQ(rule.holds, !c.wantLabel.empty()) << c.height << "/" << c.bitRate;
        EXPECT_EQ(rule.label, c.wantLabel) << c.height << "/" << c.bitRate;
    }
}

// Progress is current over total capped at 100% (150 of 100 shows 100%); a zero total drops the
// percent and reports a total of 100; failed offers a retry; and a ready job state leaves the
// missing option as it was.
TEST(PlaybackOptions, JobStateMessages) {
    struct Case {
        std::string status;
        int64_t current, total;
        std::string wantStatus, wantMessage;
        int64_t wantTotal;
    } cases[] = {
        {"generating", 37, 100, "generating", "后台正在生成 360p（37%）", 100},
        {"generating", 150, 100, "generating", "后台正在生成 360p（100%）", 100},
        {"generating", 0, 0, "generating", "后台正在生成 360p", 100},
        {"failed", 0, 100, "failed", "生成 360p 失败，可重试", 100},
        {"ready", 100, 100, "missing", "尚未生成 360p", 100},
    };
    for (const auto& c : cases) {
        VideoPlaybackOption o = missingLowPlaybackOption("VID-1");
        applyLowPlaybackJobState(o, {c.status, "", c.current, c.total, Time::now()});
        EXPECT_EQ(o.status, c.wantStatus) << c.status;
        EXPECT_EQ(o.message, c.wantMessage) << c.status;
        EXPECT_EQ(o.progressTotal, c.wantTotal) << c.status;
        // No job state alone turns the option ready.
        EXPECT_FALSE(o.ready);
    }
}

TEST(PlaybackOptions, OptionsAsClientsSeeThem) {
    selvane::testing::TempDir dir;
    std::string tail = dir / "tail.mp4";
    // mdat before moov: the browser needs the whole file first.
    std::ofstream(tail, std::ios::binary) << std::string("\0\0\0\x10mdat", 8) << std::string(8, '\0')
                                          << std::string("\0\0\0\x10moov", 8) << std::string(8, '\0');
    // Height 352 with bitrate 0 qualifies for pass-through.
    store::videoCaptureTarget t;
    t.currentPath = tail;
    t.width = 640;
    t.height = 352;
    t.bitRate = 0;

    auto original = buildOriginalPlaybackOptionFromTarget("VID-1", &t);
    // Key order and omitted keys are part of what is checked: the original option carries
    // needsFastStart but no progress fields, and an unset update time serializes as the zero time.
    EXPECT_EQ(json::serialize(original.toJSON()),
              R"({"quality":"original","label":"原片","status":"ready","ready":true,)"
              R"("url":"/api/videos/source?code=VID-1","needsFastStart":true,"width":640,"height":352,)"
              R"("message":"直接播放原始文件","updatedAt":"0001-01-01T00:00:00Z"})");

    auto pass = buildLowPlaybackPassthroughOption("VID-1", t, "", "");
    // The pass-through option reports progress 100 of 100 and carries no needsFastStart key.
    EXPECT_EQ(json::serialize(pass.toJSON()),
              R"({"quality":"low","label":"360p 原片","status":"ready","ready":true,)"
              R"("url":"/api/videos/source?code=VID-1","width":640,"height":352,"progressCurrent":100,)"
              R"("progressTotal":100,"message":"原片可直接作为 360p 播放源","updatedAt":"0001-01-01T00:00:00Z"})");

    // Without a code or a target the URL is empty, and the url key is left out of the JSON instead
    // of being sent empty.
    auto noCode = buildOriginalPlaybackOptionFromTarget("", nullptr);
    EXPECT_TRUE(noCode.url.empty());
    EXPECT_FALSE(noCode.toJSON().as_object().contains("url"));
}

}  // namespace
