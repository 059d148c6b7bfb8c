// FFprobe value rules, and one real run on a tiny video.
#include <gtest/gtest.h>

#include "media/video_probe.hpp"
#include "support/test_util.hpp"
#include "scan/video_fixture.hpp"

namespace selvane::media {
namespace {

// Skips leading spaces, reads a leading number and ignores trailing text; a negative clamps to 0,
// while blank or non-numeric text is an error.
TEST(ProbeValues, DurationReadsALeadingNumber) {
    struct Case {
        std::string text;
        bool ok;
        double want;
    };
    for (const auto& tc : std::vector<Case>{
             {"12.5", true, 12.5},
             {"  3.25 seconds", true, 3.25},
             {"0", true, 0},
             {"-4", true, 0},
             {"", false, 0},
             {"   ", false, 0},
             {"N/A", false, 0},
         }) {
        auto d = parseProbeDuration(tc.text);
        ASSERT_EQ(d.has_value(), tc.ok) << "'" << tc.text << "'";
        if (tc.ok) EXPECT_DOUBLE_EQ(*d, tc.want) << tc.text;
    }
}

// A sign and trailing units are accepted, so " +77kb" reads 77; empty or blank means 0, a negative
// clamps to 0, and N/A fails.
TEST(ProbeValues, BitRateIsZeroWhenEmptyAndNeverNegative) {
    struct Case {
        std::string text;
        bool ok;
        int64_t want;
    };
    for (const auto& tc : std::vector<Case>{
             {"128000", true, 128000},
             {" +77kb", true, 77},
             {"", true, 0},
             {" \t", true, 0},
             {"-5", true, 0},
             {"N/A", false, 0},
         }) {
        auto b = parseProbeBitRate(tc.text);
        ASSERT_EQ(b.has_value(), tc.ok) << "'" << tc.text << "'";
        if (tc.ok) EXPECT_EQ(*b, tc.want) << tc.text;
    }
}

// The first video stream wins even when it is an attached picture, so the dimensions are 320 by 0,
// the negative height becoming 0.
TEST(ProbeValues, DimensionsComeFromTheFirstVideoStream) {
    auto f = parseProbeOutput(R"({"streams":[{"codec_type":"audio","codec_name":"aac"},
        {"index":1,"codec_type":"video","codec_name":"mjpeg","width":320,"height":-1,"disposition":{"attached_pic":1}},
        {"index":2,"codec_type":"video","width":1920,"height":1080,"disposition":{"attached_pic":0}}],
        "format":{"duration":"9.5"}})");
    ASSERT_TRUE(f) << f.error().message();
    ASSERT_EQ(f->streams.size(), 3u);
    EXPECT_EQ(f->streams[1].index, 1);
    EXPECT_TRUE(f->streams[1].attachedPic);
    EXPECT_EQ(f->streams[2].index, 2);
    EXPECT_FALSE(f->streams[2].attachedPic);
    EXPECT_EQ(f->duration, "9.5");
    // A format without a bit_rate keeps it as an empty string.
    EXPECT_EQ(f->bitRate, "");
    auto d = firstVideoDimensions(*f);
    EXPECT_EQ(d.width, 320);
    EXPECT_EQ(d.height, 0);

    auto audioOnly = parseProbeOutput(R"({"streams":[{"codec_type":"audio"}],"format":{}})");
    ASSERT_TRUE(audioOnly);
    EXPECT_EQ(firstVideoDimensions(*audioOnly).width, 0);
    EXPECT_FALSE(parseProbeOutput("not json"));
    EXPECT_FALSE(parseProbeOutput(R"({"format":{"duration":9}})"));
}

// Runs the real ffprobe on a 2-second test clip, which the fixture makes at 64x48.
TEST(ProbeFormat, ReadsARealFile) {
    testing::TempDir dir;
    scan_test::makeVideo(dir / "a.mp4", "testsrc", 2);
    auto ctx = Context::background();
    auto d = probeDuration(ctx, "ffprobe", dir / "a.mp4");
    ASSERT_TRUE(d) << d.error().message();
    EXPECT_NEAR(*d, 2.0, 0.2);
    auto dims = probeDimensions(ctx, "ffprobe", dir / "a.mp4");
    ASSERT_TRUE(dims);
    EXPECT_EQ(dims->width, 64);
    EXPECT_EQ(dims->height, 48);

    scan_test::writeFile(dir / "bad.mp4", "not a video");
    auto bad = probeDuration(ctx, "ffprobe", dir / "bad.mp4");
    ASSERT_FALSE(bad);
    // A failed ffprobe run reports the path, the binary and the exit status.
    EXPECT_EQ(bad.error().message(), "run ffprobe path=" + (dir / "bad.mp4") + " bin=ffprobe: exit status 1");
}

TEST(ProbeFormat, AStopIsTheContextsOwnError) {
    testing::TempDir dir;
    scan_test::makeVideo(dir / "a.mp4");
    // The context is cancelled before the call, so the probe must hand back the context's own
    // cancel error rather than a run error.
    auto [ctx, cancel] = Context::withCancel(Context::background());
    cancel();
    auto d = probeDuration(ctx, "ffprobe", dir / "a.mp4");
    ASSERT_FALSE(d);
    EXPECT_TRUE(d.error().is(kErrCanceled));
    EXPECT_EQ(d.error().message(), "context canceled");
}

}  // namespace
}  // namespace selvane::media
