// Capture times, frame generation with a real FFmpeg, and the cover score.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

#include "scan/thumbnails.hpp"
#include "support/test_util.hpp"
#include "video_fixture.hpp"

namespace selvane::scan {
namespace {

RgbImage solid(int w, int h, uint8_t r, uint8_t g, uint8_t b) {
    RgbImage img{w, h, {}};
    for (int i = 0; i < w * h; ++i) img.pixels.insert(img.pixels.end(), {r, g, b});
    return img;
}

TEST(ThumbnailTimestamps, SpreadEvenlyOverTheDuration) {
    struct Case {
        int count;
        double duration;
        std::vector<double> want;
    };
    for (const auto& tc : std::vector<Case>{
             {0, 100, {}},
             {3, 0, {0, 0, 0}},
             {3, -1, {0, 0, 0}},
             {10, 100, {5, 15, 25, 35, 45, 55, 65, 75, 85, 95}},
             {10, 10, {0.5, 1.5, 2.5, 3.5, 4.5, 5.5, 6.5, 7.5, 8.5, 9.5}},
         }) {
        auto got = thumbnailTimestamps(tc.count, tc.duration);
        ASSERT_EQ(got.size(), tc.want.size());
        for (size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], tc.want[i], 1e-9) << tc.duration << " " << i;
    }
    EXPECT_EQ(thumbnailFrameArgs(0, "/v.mp4", "/o.jpg"),
              (std::vector<std::string>{"-loglevel", "error", "-y", "-ss", "0.000", "-i", "/v.mp4", "-frames:v", "1",
                                        "-vf", "scale=480:-1", "/o.jpg"}));
}

TEST(GenerateThumbnails, TenFramesInAFreshFolder) {
    testing::TempDir dir;
    scan_test::makeVideo(dir / "v.mp4", "testsrc", 2);
    scan_test::writeFile(dir / "thumbs/sid/stale.jpg", "old");
    auto thumbs = generateThumbnails(Context::background(), dir / "thumbs", "ffmpeg", dir / "v.mp4", "sid", 2);
    ASSERT_TRUE(thumbs) << thumbs.error().message();
    // The last frame, at the very end, may not exist; the others do.
    ASSERT_GE(thumbs->size(), 9u);
    EXPECT_EQ((*thumbs)[0].slot, 1);
    EXPECT_EQ((*thumbs)[8].relativePath, "sid/thumb-09.jpg");
    EXPECT_NEAR((*thumbs)[8].captureSecond, 1.7, 1e-9);
    EXPECT_FALSE(std::filesystem::exists(dir / "thumbs/sid/stale.jpg"));
    EXPECT_GT(std::filesystem::file_size(dir / "thumbs/sid/thumb-09.jpg"), 0u);
    auto score = scoreThumbnailQuality(dir / "thumbs/sid/thumb-01.jpg");
    ASSERT_TRUE(score) << score.error().message();
    EXPECT_TRUE(std::isfinite(*score));
}

TEST(GenerateThumbnails, FailsOnAFileFFmpegCannotRead) {
    testing::TempDir dir;
    scan_test::writeFile(dir / "bad.mp4", "not a video");
    auto thumbs = generateThumbnails(Context::background(), dir / "thumbs", "ffmpeg", dir / "bad.mp4", "sid", 5);
    ASSERT_FALSE(thumbs);
    std::string want = "ffmpeg thumbnail slot=1 path=" + (dir / "bad.mp4") + " bin=ffmpeg output=" +
                       (dir / "thumbs/sid/thumb-01.jpg") + ": exit status ";
    EXPECT_TRUE(thumbs.error().message().starts_with(want)) << thumbs.error().message();
    EXPECT_TRUE(thumbs.error().message().ends_with(")"));
}

TEST(GenerateThumbnails, AStopBeforeAFrameReturnsTheCancellation) {
    testing::TempDir dir;
    scan_test::makeVideo(dir / "v.mp4");
    auto [ctx, cancel] = Context::withCancel(Context::background());
    cancel();
    auto thumbs = generateThumbnails(ctx, dir / "thumbs", "ffmpeg", dir / "v.mp4", "sid", 1);
    ASSERT_FALSE(thumbs);
    EXPECT_EQ(thumbs.error().message(), "context canceled");
}

TEST(ThumbnailScore, PrefersOrdinaryFramesOverBlackBarredOrDarkOnes) {
    RgbImage black = solid(96, 96, 0, 0, 0);
    EXPECT_DOUBLE_EQ(estimateThumbnailBlackBarPenalty(black), 1.0);
    // Exposure 0, penalty 1, too dark: 0 - 2.5 - 1.5.
    EXPECT_DOUBLE_EQ(scoreThumbnailImage(black), -4.0);

    RgbImage grey = solid(96, 96, 128, 128, 128);
    EXPECT_NEAR(scoreThumbnailImage(grey), 1.6, 1e-6);
    RgbImage letterbox = grey;
    for (int y = 0; y < 96; ++y) {
        if (y >= 8 && y < 88) continue;
        for (int x = 0; x < 96; ++x) {
            auto* p = &letterbox.pixels[(static_cast<size_t>(y) * 96 + x) * 3];
            p[0] = p[1] = p[2] = 0;
        }
    }
    EXPECT_DOUBLE_EQ(estimateThumbnailBlackBarPenalty(letterbox), 0.5);
    EXPECT_LT(scoreThumbnailImage(letterbox), scoreThumbnailImage(grey));

    EXPECT_EQ(scoreThumbnailImage(solid(10, 1, 200, 10, 10)), -INFINITY);
    auto m = thumbnailPixelMetrics(std::vector<uint8_t>{255, 0, 0}.data());
    EXPECT_NEAR(m.luma, 0.299 * 255, 1e-9);
    EXPECT_DOUBLE_EQ(m.saturation, 1.0);
}

TEST(SelectCoverThumbnailSlot, TheBestDecodableFrameWinsEarliestOnTies) {
    testing::TempDir dir;
    scan_test::writeFile(dir / "s/dark.ppm", scan_test::ppm(48, 48, 5, 5, 5));
    scan_test::writeFile(dir / "s/bright.ppm", scan_test::ppm(48, 48, 200, 120, 60));
    scan_test::writeFile(dir / "s/bright2.ppm", scan_test::ppm(48, 48, 200, 120, 60));
    scan_test::writeFile(dir / "s/barred.ppm", scan_test::ppm(48, 48, 200, 120, 60, 6));
    // Files that cannot be decoded, one per case: libvips has been seen to
    // hand out pixels for a truncated file it had refused before.
    scan_test::writeFile(dir / "s/broken.jpg", std::string("\xff\xd8\xff\xe0 not a picture", 20));
    scan_test::writeFile(dir / "s/broken2.jpg", std::string("\xff\xd8\xff\xe0 not a picture", 20));
    struct Case {
        const char* name;
        std::vector<store::thumbnailRecord> thumbs;
        int64_t want;
    };
    for (const auto& tc : std::vector<Case>{
             {"best score", {{1, 0, "s/dark.ppm"}, {2, 1, "s/barred.ppm"}, {3, 2, "s/bright.ppm"}}, 3},
             {"tie keeps the earliest", {{4, 0, "s/bright.ppm"}, {7, 1, "s/bright2.ppm"}}, 4},
             {"undecodable passed over", {{2, 0, "s/broken.jpg"}, {5, 1, "s/dark.ppm"}}, 5},
             {"nothing scorable", {{6, 0, "s/broken2.jpg"}, {8, 0, "s/none.ppm"}}, 1},
             {"empty list", {}, 1},
         }) {
        EXPECT_EQ(selectCoverThumbnailSlot(dir.path, tc.thumbs), tc.want) << tc.name;
    }
}

}  // namespace
}  // namespace selvane::scan
