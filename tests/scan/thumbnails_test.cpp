// Capture times, frame generation with a real FFmpeg, and the cover score.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "scan/thumbnails.hpp"
#include "media/video_probe.hpp"
#include "support/test_util.hpp"
#include "video_fixture.hpp"

namespace selvane::scan {
namespace {

RgbImage solid(int w, int h, uint8_t r, uint8_t g, uint8_t b) {
    RgbImage img{w, h, {}};
    for (int i = 0; i < w * h; ++i) img.pixels.insert(img.pixels.end(), {r, g, b});
    return img;
}

// Detail in every channel; dark keeps each value under 32, so that every
// black-bar band counts.
RgbImage pattern(int w, int h, bool dark) {
    RgbImage img{w, h, {}};
    int shift = dark ? 3 : 0;
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            img.pixels.push_back(static_cast<uint8_t>((x * 7 + y * 3) % 256 >> shift));
            img.pixels.push_back(static_cast<uint8_t>((x * y) % 251 >> shift));
            img.pixels.push_back(static_cast<uint8_t>((((x / 8 + y / 8) % 2) * 200 + x % 50) >> shift));
        }
    }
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
    // The one run of all frames, as the scan takes them: its frames are those
    // of one run per frame (OneRunWritesWhatARunPerFrameWrites).
    auto thumbs = generateThumbnails(Context::background(), dir / "thumbs", "ffmpeg", dir / "v.mp4", "sid", 2,
                                     ThumbnailRunPlan{0, 0});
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

// Every frame of the one run per video is the very file that a run of its
// own writes for that second: with FFmpeg's default threads and with one,
// beside a cover picture, and past the end of the video (no file either way).
TEST(GenerateThumbnails, OneRunWritesWhatARunPerFrameWrites) {
    testing::TempDir dir;
    scan_test::makeVideoWithCover(dir / "covered.mp4");
    auto ctx = Context::background();
    std::string video = dir / "covered.mp4";
    auto format = media::probeFormat(ctx, "ffprobe", video);
    ASSERT_TRUE(format) << format.error().message();
    auto stream = thumbnailVideoStream(*format);
    ASSERT_EQ(stream, std::optional<int64_t>(0));
    auto duration = media::parseProbeDuration(format->duration);
    ASSERT_TRUE(duration);
    // Asked for over 1.5 s, the one-second video has no frame at its last
    // capture seconds.
    double seconds = *duration + 0.5;
    auto each = generateThumbnails(ctx, dir / "thumbs", "ffmpeg", video, "each", seconds);
    ASSERT_TRUE(each) << each.error().message();
    ASSERT_GE(each->size(), 6u);
    ASSERT_LT(each->size(), 10u);
    for (int threads : {0, 1}) {
        SCOPED_TRACE(threads);
        auto one = generateThumbnails(ctx, dir / "thumbs", "ffmpeg", video, "one", seconds, {stream, threads});
        ASSERT_TRUE(one) << one.error().message();
        ASSERT_EQ(one->size(), each->size());
        for (size_t i = 0; i < one->size(); ++i) {
            const auto& a = (*one)[i];
            const auto& b = (*each)[i];
            EXPECT_EQ(a.slot, b.slot);
            EXPECT_EQ(a.captureSecond, b.captureSecond);
            EXPECT_EQ(a.relativePath, "one/" + b.relativePath.substr(5));
            EXPECT_TRUE(scan_test::readFile(dir / ("thumbs/" + a.relativePath)) ==
                        scan_test::readFile(dir / ("thumbs/" + b.relativePath)))
                << "slot " << a.slot;
        }
    }
}

TEST(ThumbnailVideoStream, TheStreamFFmpegTakesByItselfOrNone) {
    auto video = [](int64_t index, int64_t w, int64_t h, bool picture = false) {
        media::ProbeStream s;
        s.index = index;
        s.codecType = "video";
        s.width = w;
        s.height = h;
        s.attachedPic = picture;
        return s;
    };
    media::ProbeStream audio;
    audio.codecType = "audio";
    struct Case {
        const char* name;
        std::vector<media::ProbeStream> streams;
        std::optional<int64_t> want;
    };
    for (const auto& tc : std::vector<Case>{
             {"a video after audio", {audio, video(1, 64, 48)}, 1},
             {"a cover picture before the video", {video(0, 600, 600, true), audio, video(2, 64, 48)}, 2},
             {"only a cover picture", {audio, video(1, 600, 600, true)}, 1},
             {"two videos", {video(0, 64, 48), video(1, 1920, 1080)}, std::nullopt},
             {"two cover pictures", {video(0, 60, 60, true), video(1, 60, 60, true)}, std::nullopt},
             {"a video of unknown size", {video(0, 0, 0)}, std::nullopt},
             {"no video", {audio}, std::nullopt},
         }) {
        media::ProbeFormat f;
        f.streams = tc.streams;
        EXPECT_EQ(thumbnailVideoStream(f), tc.want) << tc.name;
    }
}

// A failed run of all frames is taken again one frame per run, which gives
// the outcome of separate runs: here its second frame's run fails, so the
// error names slot 2 and only the first frame stays on disk (not the ones
// the failed run of all frames wrote). Where no frame fails on its own, the
// frames are those of separate runs.
TEST(GenerateThumbnails, AFailedOneRunIsTakenAgainOneFramePerRun) {
    testing::TempDir dir;
    scan_test::makeVideo(dir / "v.mp4", "testsrc", 2);
    std::string fake = dir / "ffmpeg";
    scan_test::writeFile(fake,
                         "#!/bin/sh\n"
                         "case \" $* \" in\n"
                         "  *\" -map \"*) ffmpeg \"$@\"; exit 1 ;;\n"
                         "  *\" -ss 0.300 \"*) echo 'seek refused' >&2; exit 1 ;;\n"
                         "esac\n"
                         "exec ffmpeg \"$@\"\n");
    std::filesystem::permissions(fake, std::filesystem::perms::owner_all);
    auto ctx = Context::background();
    ThumbnailRunPlan oneRun{0, 1};

    auto failed = generateThumbnails(ctx, dir / "thumbs", fake, dir / "v.mp4", "sid", 2, oneRun);
    ASSERT_FALSE(failed);
    std::string want = "ffmpeg thumbnail slot=2 path=" + (dir / "v.mp4") + " bin=" + fake +
                       " output=" + (dir / "thumbs/sid/thumb-02.jpg") + ": exit status 1 (seek refused)";
    EXPECT_EQ(failed.error().message(), want);
    std::vector<std::string> left;
    for (const auto& e : std::filesystem::directory_iterator(dir / "thumbs/sid")) left.push_back(e.path().filename());
    EXPECT_EQ(left, std::vector<std::string>{"thumb-01.jpg"});

    // Seconds 0.1, 0.3, ... shifted: no frame's own run fails.
    auto again = generateThumbnails(ctx, dir / "thumbs", fake, dir / "v.mp4", "sid", 1.9, oneRun);
    ASSERT_TRUE(again) << again.error().message();
    // The real FFmpeg's one run writes what a run per frame writes (above).
    auto each = generateThumbnails(ctx, dir / "thumbs", "ffmpeg", dir / "v.mp4", "each", 1.9, oneRun);
    ASSERT_TRUE(each);
    ASSERT_GE(each->size(), 9u);
    ASSERT_EQ(again->size(), each->size());
    for (size_t i = 0; i < each->size(); ++i) {
        EXPECT_TRUE(scan_test::readFile(dir / ("thumbs/" + (*again)[i].relativePath)) ==
                    scan_test::readFile(dir / ("thumbs/" + (*each)[i].relativePath)))
            << "slot " << (*each)[i].slot;
    }
}

TEST(GenerateThumbnails, FailsOnAFileFFmpegCannotRead) {
    testing::TempDir dir;
    scan_test::writeFile(dir / "bad.mp4", "not a video");
    // One run for all frames or one per frame: the outcome of the runs per frame.
    for (const auto& plan : {ThumbnailRunPlan{}, ThumbnailRunPlan{0, 1}}) {
        auto thumbs =
            generateThumbnails(Context::background(), dir / "thumbs", "ffmpeg", dir / "bad.mp4", "sid", 5, plan);
        ASSERT_FALSE(thumbs);
        std::string want = "ffmpeg thumbnail slot=1 path=" + (dir / "bad.mp4") + " bin=ffmpeg output=" +
                           (dir / "thumbs/sid/thumb-01.jpg") + ": exit status ";
        EXPECT_TRUE(thumbs.error().message().starts_with(want)) << thumbs.error().message();
        EXPECT_TRUE(thumbs.error().message().ends_with(")"));
    }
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

// The scores to the last bit, as summed over the whole picture point after
// point: stored covers were chosen by them, so a change in the order of the
// sums would move covers of pictures that score close. Sizes where the
// last sampled row is and is not the picture's last, and the smallest ones.
TEST(ThumbnailScore, KeepsItsValuesToTheLastBit) {
    struct Case {
        int w, h;
        bool dark;
        double score, penalty;
    };
    for (const auto& tc : std::vector<Case>{
             {97, 61, false, 0x1.7543d30dfdf38p+1, 0},
             {480, 360, false, 0x1.9809fd46fc4ecp+1, 0},
             {481, 361, false, 0x1.981bd7431e66ep+1, 0},
             {2, 2, false, -0x1.a44a86f45ce09p+1, 0x1.cfae147ae147bp-1},
             {1, 9, false, -INFINITY, 0x1.28f0e7cda2662p-1},
             {97, 61, true, -0x1.6bb210f0202e8p+0, 0x1.16d8179349b41p-2},
             {480, 360, true, -0x1.222e16e0cac3cp+0, 0x1.6002dff1ec01ep-3},
             {481, 361, true, -0x1.238996c3c0ca2p+0, 0x1.6450062f92c85p-3},
             {2, 2, true, -0x1.eb159e21f569ep+1, 0x1.fddfafe68387p-1},
         }) {
        RgbImage img = pattern(tc.w, tc.h, tc.dark);
        std::string name = fmt::format("{}x{}{}", tc.w, tc.h, tc.dark ? " dark" : "");
        EXPECT_EQ(scoreThumbnailImage(img), tc.score) << name;
        EXPECT_EQ(estimateThumbnailBlackBarPenalty(img), tc.penalty) << name;
    }
}

// A JPEG is scored row by row as libjpeg decodes it: the same score as its
// whole decoded picture, whole or cut short.
TEST(ThumbnailScore, AJpegScoresAsItsDecodedPicture) {
    testing::TempDir dir;
    for (auto [w, h] : {std::pair{480, 360}, {481, 361}}) {
        RgbImage img = pattern(w, h, false);
        std::string stem = dir / fmt::format("p{}", w);
        scan_test::writeFile(stem + ".ppm",
                             fmt::format("P6\n{} {}\n255\n", w, h) + std::string(img.pixels.begin(), img.pixels.end()));
        std::string cmd = "ffmpeg -loglevel error -y -i '" + stem + ".ppm' -pix_fmt yuvj420p '" + stem +
                          ".jpg' </dev/null";
        ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
        std::string jpeg = scan_test::readFile(stem + ".jpg");
        scan_test::writeFile(stem + "-cut.jpg", jpeg.substr(0, jpeg.size() / 2));
        for (const std::string& path : {stem + ".jpg", stem + "-cut.jpg"}) {
            auto decoded = decodeThumbnailImage(path);
            ASSERT_TRUE(decoded) << path << ": " << decoded.error().message();
            auto score = scoreThumbnailQuality(path);
            ASSERT_TRUE(score) << path << ": " << score.error().message();
            EXPECT_EQ(*score, scoreThumbnailImage(*decoded)) << path;
        }
    }
}

// Every pixel where the file has it, rows in order; a grey picture comes
// back as RGB.
TEST(DecodeThumbnailImage, GivesThePicturesPixelsRowByRow) {
    testing::TempDir dir;
    const int w = 7, h = 5;
    std::string rgb, grey;
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            rgb += {static_cast<char>(x * 30), static_cast<char>(y * 50), static_cast<char>(x * y + 1)};
            grey += static_cast<char>(x * 10 + y);
        }
    }
    scan_test::writeFile(dir / "rgb.ppm", fmt::format("P6\n{} {}\n255\n", w, h) + rgb);
    scan_test::writeFile(dir / "grey.pgm", fmt::format("P5\n{} {}\n255\n", w, h) + grey);
    std::string greyAsRgb;
    for (char g : grey) greyAsRgb += {g, g, g};
    for (const auto& [file, want] : {std::pair{"rgb.ppm", rgb}, {"grey.pgm", greyAsRgb}}) {
        auto img = decodeThumbnailImage(dir / file);
        ASSERT_TRUE(img) << file << ": " << img.error().message();
        EXPECT_EQ(img->width, w) << file;
        EXPECT_EQ(img->height, h) << file;
        EXPECT_EQ(std::string(img->pixels.begin(), img->pixels.end()), want) << file;
    }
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
