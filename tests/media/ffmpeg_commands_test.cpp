/*
 * Checks the FFmpeg argument lists and the concat list text against exact strings. Then, with a
 * short test pattern made by the real ffmpeg on the PATH, it checks the GIF, still, clip, merge
 * and concat wrappers. The run tests cover real output headers and sizes, the error text on a
 * failed run, and a run killed when its context is cancelled. Each argument builder is called
 * directly and its vector joined with single spaces, so any change to flag order or number
 * formatting shows up as a string mismatch.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "core/fs_paths.hpp"
#include "core/process.hpp"
#include "media/ffmpeg_commands.hpp"
#include "support/test_util.hpp"

using namespace selvane;
using namespace selvane::media;
namespace fs = std::filesystem;

namespace {

// Joins with single spaces and no leading space, so cases read like command lines.
std::string joined(const std::vector<std::string>& args) {
    std::string out;
    for (const auto& a : args) out += (out.empty() ? "" : " ") + a;
    return out;
}

TEST(FFmpegCommands, ArgumentListsInTheirOrder) {
    struct Case {
        std::vector<std::string> args;
        std::string want;
    } cases[] = {
        {gifArgs("in.mp4", "o.gif", -2, 3.25),
         "-loglevel error -y -ss 0.000 -t 3.250 -i in.mp4 -vf fps=12,scale=480:-1:flags=lanczos,split[s0][s1];"
         "[s0]palettegen=stats_mode=diff[p];[s1][p]paletteuse=dither=bayer:bayer_scale=5:diff_mode=rectangle "
         "-loop 0 o.gif"},
        {stillPreviewArgs("in.mp4", "o.jpg", 0, 1.5),
         "-loglevel error -y -ss 1.500 -i in.mp4 -frames:v 1 -vf scale=480:-1:flags=lanczos o.jpg"},
        {stillPreviewArgs("in.mp4", "o.jpg", 320, 0.0004),
         "-loglevel error -y -ss 0.000 -i in.mp4 -frames:v 1 -vf scale=320:-1:flags=lanczos o.jpg"},
        {clipArgs("in.mp4", "c.mp4", 10, 5),
         "-loglevel error -y -ss 10.000 -t 5.000 -i in.mp4 -vf scale=1280:-2:flags=lanczos -an -c:v libx264 "
         "-preset veryfast -crf 24 -pix_fmt yuv420p -movflags +faststart c.mp4"},
        {mergeSegmentArgs("c.mp4", "s.mp4"),
         "-loglevel error -y -i c.mp4 -vf scale=1280:720:force_original_aspect_ratio=decrease,"
         "pad=1280:720:(ow-iw)/2:(oh-ih)/2:black -an -c:v libx264 -preset veryfast -crf 24 -pix_fmt yuv420p "
         "-movflags +faststart s.mp4"},
        {concatArgs("l.txt", "m.mp4"),
         "-loglevel error -y -f concat -safe 0 -i l.txt -c copy -movflags +faststart m.mp4"},
    };
    for (const auto& c : cases) EXPECT_EQ(joined(c.args), c.want);
}

TEST(FFmpegCommands, ConcatListQuotesEveryPath) {
    EXPECT_EQ(buildFFmpegConcatList({}), "");
    // A quote inside a path closes the quoted string, adds an escaped quote and reopens it:
    // o'k.mp4 becomes 'o'\''k.mp4'. An empty list gives an empty string.
    EXPECT_EQ(buildFFmpegConcatList({"a.mp4", "o'k.mp4"}), "file 'a.mp4'\nfile 'o'\\''k.mp4'\n");
}

// A two-second test pattern made by the real FFmpeg.
class FFmpegRun : public ::testing::Test {
protected:
    void SetUp() override {
        // Builds a 2 s, 320x240, 10 fps pattern with lavfi testsrc; every run test needs ffmpeg on
        // the PATH.
        Command make = newBackgroundCommand(
            "ffmpeg", {"-loglevel", "error", "-y", "-f", "lavfi", "-i", "testsrc=duration=2:size=320x240:rate=10",
                       "-pix_fmt", "yuv420p", video});
        auto st = make.run();
        ASSERT_TRUE(st) << st.error().message() << make.stderrText();
    }
    selvane::testing::TempDir dir{"selvane-media"};
    // dir is declared first, so video names a file inside an existing directory.
    std::string video = dir / "in.mp4";
};

TEST_F(FFmpegRun, GIFAndStillAreWritten) {
    auto gif = generateVideoGIF(Context::background(), "ffmpeg", video, dir / "g.gif", 0.5, 1);
    ASSERT_TRUE(gif) << gif.error().message();
    // The GIF reports width 480 and height 0, and both outputs are checked for the GIF and JPEG
    // file signatures.
    EXPECT_EQ(gif->width, 480);
    EXPECT_EQ(gif->height, 0);
    auto head = readFile(dir / "g.gif");
    ASSERT_TRUE(head);
    EXPECT_TRUE(head->starts_with("GIF89a"));

    ASSERT_TRUE(generateStillPreview(Context::background(), "ffmpeg", video, dir / "g.jpg", gif->width, 0.5));
    auto jpg = readFile(dir / "g.jpg");
    ASSERT_TRUE(jpg);
    EXPECT_TRUE(jpg->starts_with("\xFF\xD8\xFF"));
}

TEST_F(FFmpegRun, FailureCarriesTheOperationAndFFmpegsOwnWords) {
    auto gif = generateVideoGIF(Context::background(), "ffmpeg", dir / "missing.mp4", dir / "g.gif", 0, 1);
    ASSERT_FALSE(gif);
    const std::string& m = gif.error().message();
    // The message carries the operation prefix, the exit status, and FFmpeg's own text naming the
    // missing input.
    EXPECT_TRUE(m.starts_with("ffmpeg 生成 GIF 失败: exit status ")) << m;
    EXPECT_NE(m.find("missing.mp4"), std::string::npos) << m;

    auto still = generateStillPreview(Context::background(), "ffmpeg", dir / "missing.mp4", dir / "s.jpg", 0, 0);
    ASSERT_FALSE(still);
    EXPECT_TRUE(still.error().message().starts_with("ffmpeg 生成静态预览失败: exit status ")) << still.error().message();
}

TEST_F(FFmpegRun, AnEndedContextKillsTheRun) {
    // A FIFO nobody writes to: FFmpeg waits on it for ever, so only the
    // context can end this run.
    std::string fifo = dir / "stuck.mp4";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // The cancel fires after 200 ms from another thread; the error must be kErrCanceled and say
    // the process was killed.
    auto [ctx, cancel] = Context::withCancel(Context::background());
    std::thread stopper([cancel = cancel] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        cancel();
    });
    auto gif = generateVideoGIF(ctx, "ffmpeg", fifo, dir / "g.gif", 0, 1);
    stopper.join();
    ASSERT_FALSE(gif);
    EXPECT_TRUE(gif.error().is(kErrCanceled)) << gif.error().message();
    EXPECT_TRUE(gif.error().message().starts_with("ffmpeg 生成 GIF 失败: signal: killed")) << gif.error().message();
}

TEST_F(FFmpegRun, ClipMergeSegmentAndConcat) {
    auto clip = generateVideoClip(Context::background(), "ffmpeg", video, dir / "c.mp4", 0, 1);
    ASSERT_TRUE(clip) << clip.error().message();
    EXPECT_EQ(clip->width, 1280);
    // The merge target's apostrophe exercises the concat list quoting; two copies joined must come
    // out larger than one.
    ASSERT_TRUE(transcodeClipForMerge(Context::background(), "ffmpeg", dir / "c.mp4", dir / "it's.mp4"));
    std::string list = dir / "list.txt";
    std::ofstream(list) << buildFFmpegConcatList({dir / "it's.mp4", dir / "it's.mp4"});
    auto st = concatVideoClips(Context::background(), "ffmpeg", list, dir / "m.mp4");
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_GT(fs::file_size(dir / "m.mp4"), fs::file_size(dir / "it's.mp4"));
}

}  // namespace
