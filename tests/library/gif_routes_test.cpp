/*
 * Tests the GIF route against a real FFmpeg. SetUp renders a 20-second test-pattern video into a
 * temporary media library, and requests go straight to handleVideoGIF as JSON. Each test checks
 * the reply together with the files under the thumbnails gifs directory and the video_gifs rows.
 * Every refusal targets the 60-second row that has no file on disk, which shows those checks run
 * before FFmpeg would fail on the missing input.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "core/fs_paths.hpp"
#include "core/process.hpp"
#include "library/gif_routes.hpp"
#include "library/route_fixture.hpp"
#include "runtimeenv/ffmpeg.hpp"
#include "support/test_util.hpp"

namespace selvane::library {
namespace {

namespace fs = std::filesystem;
using store::testing::q;

// A 20-second test pattern (tiny, 5 frames a second) as video VID-GGGGGGGGGGGG
// of the caller's library, and a 60-second row whose file does not exist.
class GIFRoute : public testing::RouteTest {
protected:
    void SetUp() override {
        RouteTest::SetUp();
        library(media.path, 7);
        library("/theirs", 8);
        // lavfi testsrc needs no input file, and 160x120 at 5 frames a second keeps encoding fast.
        // A failed run stops the test and prints FFmpeg's stderr.
        Command make = newBackgroundCommand(
            "ffmpeg", {"-loglevel", "error", "-y", "-f", "lavfi", "-i", "testsrc=duration=20:size=160x120:rate=5",
                       "-pix_fmt", "yuv420p", media / "v.mp4"});
        auto st = make.run();
        ASSERT_TRUE(st) << st.error().message() << make.stderrText();
        video(media.path, "v.mp4", {{"unique_code", q("VID-GGGGGGGGGGGG")}, {"stable_id", q("sid-g")},
                                    {"duration_seconds", "20"}});
        video(media.path, "gone.mp4", {{"unique_code", q("VID-NNNNNNNNNNNN")}, {"stable_id", q("sid-n")},
                                       {"duration_seconds", "60"}});
        video("/theirs", "t.mp4", {{"unique_code", q("VID-TTTTTTTTTTTT")}});
    }
    // The seconds go through fmt's default double formatting, so 10 is written as 10 and 10.4 as
    // 10.4 in the JSON.
    http::RecordedResponse gif(const std::string& code, double start, double end) {
        return call(handleVideoGIF, "POST", "/api/videos/gif",
                    fmt::format(R"({{"videoCode":"{}","startSecond":{},"endSecond":{}}})", code, start, end));
    }
    // Returns bare file names, and an empty list when the directory was never created.
    std::vector<std::string> filesUnder(const std::string& rel) {
        std::vector<std::string> out;
        if (!fs::exists(thumbs / rel)) return out;
        for (auto& e : fs::recursive_directory_iterator(thumbs / rel)) {
            if (e.is_regular_file()) out.push_back(e.path().filename().string());
        }
        return out;
    }
    selvane::testing::TempDir media{"selvane-media-lib"};
};

TEST_F(GIFRoute, EightSecondsMakeAGIFWithItsStill) {
    auto w = gif("VID-GGGGGGGGGGGG", 10, 18);
    ASSERT_EQ(w.code, 201) << w.body;
    auto o = w.jsonBody().as_object();
    EXPECT_EQ(o.at("message").as_string(), "已生成 GIF");
    auto g = o.at("gif").as_object();
    std::string url(g.at("url").as_string());
    // 10 and 18 seconds appear as milliseconds 10000 and 18000 in the name.
    EXPECT_TRUE(std::regex_match(url, std::regex("/thumbnails/gifs/sid-g/gif-10000-18000-[0-9]+\\.gif"))) << url;
    EXPECT_EQ(g.at("width").as_int64(), 480);
    EXPECT_FALSE(g.contains("height"));
    EXPECT_EQ(g.at("durationSeconds").to_number<double>(), 8);
    std::string rel = url.substr(std::string("/thumbnails/").size());
    EXPECT_TRUE(selvane::readFile(thumbs / rel).value_or("").starts_with("GIF8"));
    // The still shares the GIF's name, with .jpg in place of .gif.
    std::string still = rel.substr(0, rel.size() - 4) + ".jpg";
    EXPECT_TRUE(selvane::readFile(thumbs / still).value_or("").starts_with("\xFF\xD8\xFF"));
    EXPECT_EQ(one("SELECT relative_path || ' ' || width || ' ' || duration_seconds FROM video_gifs"),
              rel + " 480 8.0");

    // Same whole-second range: refused before FFmpeg runs.
    auto again = gif("VID-GGGGGGGGGGGG", 10.4, 17.6);
    EXPECT_EQ(again.code, 409);
    EXPECT_EQ(errorOf(again), "该时间区间的 GIF 已存在：10.400 秒 -> 17.600 秒");
    // Only the first GIF and its still exist.
    EXPECT_EQ(filesUnder("gifs").size(), 2u);
}

TEST_F(GIFRoute, RefusalsBeforeFFmpegRuns) {
    struct Case {
        std::string name;
        std::string body;
        int status;
        std::string error;
    } cases[] = {
        {"too long", R"({"videoCode":"VID-NNNNNNNNNNNN","startSecond":10,"endSecond":18.001})", 400,
         "GIF 时长不能超过 8 秒"},
        {"reversed", R"({"videoCode":"VID-NNNNNNNNNNNN","startSecond":5,"endSecond":3})", 400,
         "GIF 结束时间必须大于开始时间"},
        {"both past the end", R"({"videoCode":"VID-NNNNNNNNNNNN","startSecond":70,"endSecond":75})", 400,
         "GIF 结束时间必须大于开始时间"},
        {"blank code", R"({"videoCode":" ","startSecond":1,"endSecond":2})", 400, "缺少视频编号"},
        {"foreign", R"({"videoCode":"VID-TTTTTTTTTTTT","startSecond":1,"endSecond":2})", 404, "没有找到对应的视频"},
        {"bad body", R"({"videoCode":"VID-NNNNNNNNNNNN","startSecond":"1"})", 400, "invalid JSON: "},
    };
    // "too long" asks for 8.001 seconds, just over the 8-second limit. In "both past the end", 70
    // and 75 on the 60-second video both clamp to 60, leaving an empty range that fails like a
    // reversed one.
    for (const auto& c : cases) {
        auto w = call(handleVideoGIF, "POST", "/api/videos/gif", c.body);
        EXPECT_EQ(w.code, c.status) << c.name << ": " << w.body;
        EXPECT_TRUE(errorOf(w).starts_with(c.error)) << c.name << ": " << w.body;
    }
    // Only POST is accepted.
    EXPECT_EQ(call(handleVideoGIF, "GET", "/api/videos/gif").code, 405);
    EXPECT_TRUE(filesUnder("gifs").empty());
}

TEST_F(GIFRoute, AFailedRunLeavesNoFilesAndNoRow) {
    // The row's file does not exist: FFmpeg fails on the input.
    auto w = gif("VID-NNNNNNNNNNNN", 1, 2);
    EXPECT_EQ(w.code, 400) << w.body;
    // The error carries FFmpeg's exit status. No output file and no row are kept.
    EXPECT_TRUE(errorOf(w).starts_with("ffmpeg 生成 GIF 失败: exit status ")) << w.body;
    EXPECT_TRUE(filesUnder("gifs").empty());
    EXPECT_EQ(one("SELECT COUNT(*) FROM video_gifs"), "0");
}

TEST_F(GIFRoute, WithoutFFmpegTheDownloadIsAnnounced) {
    // An empty directory as PATH hides any installed FFmpeg.
    selvane::testing::TempDir emptyBin;
    selvane::testing::EnvGuard path("PATH", emptyBin.path);
    selvane::testing::TempDir data;
    // Pointing app.paths at a fresh data directory keeps the managed FFmpeg state out of the
    // shared one. Thumbnails stays where the fixture reads it.
    std::string thumbsDir = app.paths.thumbnails;
    app.paths = dataPathsUnder(data.path);
    app.paths.thumbnails = thumbsDir;
    // The background download this lookup starts goes to a closed loopback port.
    runtimeenv::setManagedFFmpegPackageForTesting(runtimeenv::ffmpegPackageSpec{
        "linux-x64", "7.0.2",
        {{"http://127.0.0.1:" + std::to_string(selvane::testing::unusedLoopbackPort()) + "/x", std::string(64, 'a'),
          "tar.xz", {"ffmpeg", "ffprobe"}, 1}},
        "ffmpeg", "ffprobe"});
    // The lookup fails at once and starts the background download, so the reply announces the
    // download instead of reporting an FFmpeg error.
    auto w = gif("VID-NNNNNNNNNNNN", 1, 2);
    EXPECT_EQ(w.code, 400);
    EXPECT_EQ(errorOf(w), "未找到 ffmpeg，系统已开始在后台自动下载 ffmpeg/ffprobe，请等待下载完成后再生成 GIF");
    // Waits until no download is in progress before clearing the test package, so nothing from
    // that download runs on after the test.
    eventually([&] { return !runtimeenv::InspectManagedFFmpegState(app.paths).downloading; });
    runtimeenv::setManagedFFmpegPackageForTesting(std::nullopt);
}

}  // namespace
}  // namespace selvane::library
