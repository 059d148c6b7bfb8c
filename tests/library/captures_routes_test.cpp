/*
 * Tests the capture upload route by building multipart/form-data bodies by hand and passing them
 * straight to handleVideoCapture. Each test checks the JSON reply, the files written under the
 * thumbnails directory and the video_captures rows. The fixture seeds two libraries, one owned by
 * user 7 and one by user 8. Every upload() runs as user 7, so user 8's video is foreign. Images
 * are libvips-rendered PNGs or hand-made byte strings, and capturedFiles() counts what reached
 * disk, so a refusal can be shown to leave nothing behind.
 */
#include <gtest/gtest.h>
#include <vips/vips.h>

#include <filesystem>
#include <regex>

#include "core/fs_paths.hpp"
#include "library/captures_routes.hpp"
#include "library/route_fixture.hpp"

namespace selvane::library {
namespace {

namespace fs = std::filesystem;
using store::testing::q;

// One part of a multipart body.
struct Part {
    // fileName and contentType default to empty, which makes a plain form field; giving a file
    // name turns the part into a file part.
    Part(std::string n, std::string v, std::string f = "", std::string t = "")
        : name(std::move(n)), value(std::move(v)), fileName(std::move(f)), contentType(std::move(t)) {}
    std::string name;
    std::string value;
    std::string fileName;     // set: a file part
    std::string contentType;  // of a file part
};

// Writes each part after a "--XyZ" delimiter with CRLF line ends and closes with "--XyZ--". The
// boundary must match the one upload() puts in the Content-Type header. A Content-Type line is
// written only for parts that carry a file name, and names and values are inserted as they are,
// without escaping.
std::string multipart(const std::vector<Part>& parts) {
    std::string body;
    for (const auto& p : parts) {
        body += "--XyZ\r\nContent-Disposition: form-data; name=\"" + p.name + "\"";
        if (!p.fileName.empty()) body += "; filename=\"" + p.fileName + "\"\r\nContent-Type: " + p.contentType;
        body += "\r\n\r\n" + p.value + "\r\n";
    }
    return body + "--XyZ--\r\n";
}

// Renders a black 3-band image of w by h, casts it to 8-bit and encodes it as PNG in memory.
// EXPECT_EQ is used rather than ASSERT_EQ because GoogleTest's fatal assertions can only appear in
// functions returning void.
std::string pngOf(int w, int h) {
    EXPECT_EQ(vips_init("test"), 0);
    VipsImage* black = nullptr;
    EXPECT_EQ(vips_black(&black, w, h, "bands", 3, nullptr), 0);
    VipsImage* im = nullptr;
    EXPECT_EQ(vips_cast_uchar(black, &im, nullptr), 0);
    // Each intermediate image is unreferenced once the next one exists, and the libvips buffer is
    // copied into the string before g_free releases it.
    g_object_unref(black);
    void* buf = nullptr;
    size_t len = 0;
    EXPECT_EQ(vips_pngsave_buffer(im, &buf, &len, nullptr), 0);
    g_object_unref(im);
    std::string out(static_cast<char*>(buf), len);
    g_free(buf);
    return out;
}

// Video VID-CCCCCCCCCCCC (20 s) of the caller's library, one of another user.
class CaptureRoute : public testing::RouteTest {
protected:
    void SetUp() override {
        RouteTest::SetUp();
        library("/mine", 7);
        library("/theirs", 8);
        video("/mine", "c.mp4", {{"unique_code", q("VID-CCCCCCCCCCCC")}, {"stable_id", q("sid-c")},
                                 {"duration_seconds", "20"}});
        video("/theirs", "t.mp4", {{"unique_code", q("VID-TTTTTTTTTTTT")}});
    }
    // Sends the form as user 7 with the fixed boundary and returns the recorded response. The
    // handler is called directly, so no router runs.
    http::RecordedResponse upload(const std::vector<Part>& parts) {
        auto r = http::Request::make("POST", "/api/videos/capture", multipart(parts));
        r.headers.set(http::field::content_type, "multipart/form-data; boundary=XyZ");
        auto s = std::make_shared<accounts::AuthSessionRecord>();
        s->userID = 7;
        r.session = s;
        http::RecordedResponse w;
        handleVideoCapture(app, r, w);
        return w;
    }
    // Fills every field the route reads. Width 640 and height -3 are constant, so tests can see
    // which of the two the reply keeps.
    http::RecordedResponse capture(const std::string& second, const std::string& bytes,
                                   const std::string& type = "image/png", const std::string& code = "VID-CCCCCCCCCCCC") {
        return upload({{"videoCode", code}, {"captureSecond", second}, {"width", "640"}, {"height", "-3"},
                       {"capture", bytes, "shot.png", type}});
    }
    // Returns 0 when nothing was ever stored, since iterating a missing directory would throw.
    size_t capturedFiles() {
        size_t n = 0;
        if (!fs::exists(thumbs / "captures")) return 0;
        for (auto& e : fs::recursive_directory_iterator(thumbs / "captures")) n += e.is_regular_file();
        return n;
    }
};

TEST_F(CaptureRoute, APNGIsStoredWithASmallPreviewAndTheSameSecondIsRefused) {
    // 12.3 seconds becomes 12300 in the file name. The 1280x720 upload gets a preview 480 wide,
    // and keeping 16:9 makes it 270 high.
    auto w = capture("12.3", pngOf(1280, 720));
    ASSERT_EQ(w.code, 201) << w.body;
    auto o = w.jsonBody().as_object();
    EXPECT_EQ(o.at("message").as_string(), "已保存截图");
    auto c = o.at("capture").as_object();
    std::string url(c.at("url").as_string());
    EXPECT_TRUE(std::regex_match(url, std::regex("/thumbnails/captures/sid-c/capture-12300-[0-9]+\\.png"))) << url;
    std::string preview(c.at("previewUrl").as_string());
    // The preview name is the image name with ".png" (its last four characters) replaced by
    // "-preview.jpg".
    EXPECT_EQ(preview, url.substr(0, url.size() - 4) + "-preview.jpg");
    EXPECT_EQ(c.at("kind").as_string(), "capture");
    EXPECT_EQ(c.at("width").as_int64(), 640);
    // The width is echoed, but the negative height sent by capture() is not.
    EXPECT_FALSE(c.contains("height"));
    EXPECT_FALSE(c.contains("slot"));
    // substr(12) drops the "/thumbnails/" prefix so the URL maps onto the thumbnails directory.
    VipsImage* im = vips_image_new_from_file((thumbs / preview.substr(12)).c_str(), nullptr);
    ASSERT_NE(im, nullptr);
    EXPECT_EQ(vips_image_get_width(im), 480);
    EXPECT_EQ(vips_image_get_height(im), 270);
    g_object_unref(im);
    // Two files: the image and its preview.
    EXPECT_EQ(capturedFiles(), 2u);

    // 11.6 and 12.3 both round to second 12, so this counts as the same point. The refusal still
    // reports 11.600, and nothing new is written or inserted.
    auto again = capture("11.6", pngOf(64, 64));
    EXPECT_EQ(again.code, 409);
    EXPECT_EQ(errorOf(again), "该时间点的截图已存在：11.600 秒");
    EXPECT_EQ(capturedFiles(), 2u);
    EXPECT_EQ(one("SELECT COUNT(*) FROM video_captures"), "1");
}

TEST_F(CaptureRoute, SizeLimitAndAnUndecodableImageIsKeptWithoutPreview) {
    // PNG by its first bytes, but nothing a decoder can read.
    std::string fake = std::string("\x89PNG\r\n\x1A\n", 8);
    // exact is exactly kMaxCaptureUploadBytes long; one byte more is refused below.
    std::string exact = fake + std::string(kMaxCaptureUploadBytes - fake.size(), 'x');
    auto w = capture("3", exact);
    ASSERT_EQ(w.code, 201) << w.body.substr(0, 300);
    EXPECT_FALSE(w.jsonBody().at("capture").as_object().contains("previewUrl"));
    EXPECT_TRUE(logged("generate capture preview for sid-c: decode capture image: image: cannot be read") ||
                std::any_of(logLines.begin(), logLines.end(),
                            [](const std::string& l) { return l.starts_with("generate capture preview for sid-c: "); }));
    auto over = capture("5", exact + "x");
    EXPECT_EQ(over.code, 400);
    EXPECT_EQ(errorOf(over), "截图文件不能超过 20 MB");
    // Only the first upload's image remains: it got no preview, and the oversize upload wrote
    // nothing.
    EXPECT_EQ(capturedFiles(), 1u);
}

TEST_F(CaptureRoute, Refusals) {
    std::string png = pngOf(8, 8);
    struct Case {
        std::string name;
        std::vector<Part> parts;
        int status;
        std::string error;
    } cases[] = {
        {"blank code", {{"videoCode", " "}, {"captureSecond", "1"}, {"capture", png, "a.png", "image/png"}}, 400,
         "缺少视频编号"},
        {"foreign", {{"videoCode", "VID-TTTTTTTTTTTT"}, {"captureSecond", "1"}, {"capture", png, "a.png", "image/png"}},
         404, "没有找到对应的视频"},
        {"bad second", {{"videoCode", "VID-CCCCCCCCCCCC"}, {"captureSecond", "soon"}, {"capture", png, "a", "image/png"}},
         400, "截图时间点无效"},
        {"no file", {{"videoCode", "VID-CCCCCCCCCCCC"}, {"captureSecond", "1"}}, 400, "请选择要保存的截图图片"},
        {"empty file", {{"videoCode", "VID-CCCCCCCCCCCC"}, {"captureSecond", "1"}, {"capture", "", "a.png", "image/png"}},
         400, "上传的截图不能为空"},
        {"text", {{"videoCode", "VID-CCCCCCCCCCCC"}, {"captureSecond", "1"}, {"capture", "hello", "a.txt", "text/plain"}},
         400, "仅支持 JPG、PNG、WEBP 或 GIF 图片"},
        {"type with parameters",
         {{"videoCode", "VID-CCCCCCCCCCCC"}, {"captureSecond", "1"}, {"capture", "hello", "a", "image/png; x=1"}}, 400,
         "仅支持 JPG、PNG、WEBP 或 GIF 图片"},
    };
    // Each case breaks one input while the others stay valid, so the listed error names the check
    // that fails. The foreign case uses user 8's video, which user 7 cannot reach.
    for (const auto& c : cases) {
        auto w = upload(c.parts);
        EXPECT_EQ(w.code, c.status) << c.name << ": " << w.body;
        EXPECT_EQ(errorOf(w), c.error) << c.name;
    }
    // A JSON body with no multipart Content-Type and no session is refused as an unreadable form.
    auto r = http::Request::make("POST", "/api/videos/capture", "{}");
    http::RecordedResponse w;
    handleVideoCapture(app, r, w);
    EXPECT_EQ(w.code, 400);
    EXPECT_EQ(errorOf(w), "上传内容过大或表单格式不正确");
    // None of the refused requests wrote a file.
    EXPECT_EQ(capturedFiles(), 0u);
}

// Whatever type the part declares, image bytes are stored under their own
// type and markup is refused.
TEST_F(CaptureRoute, TheStoredTypeIsTheBytesOwnWhateverTheDeclaredType) {
    struct Kind {
        std::string name;
        std::string bytes;
        std::string wantExtension;  // empty: refused
    } kinds[] = {
        {"png", pngOf(8, 8), ".png"},
        {"jpeg", std::string("\xFF\xD8\xFF\xE0", 4) + std::string(60, '\0'), ".jpg"},
        {"svg", "<svg xmlns='http://www.w3.org/2000/svg' onload='alert(1)'/>", ""},
        {"html", "<html><script>alert(1)</script></html>", ""},
    };
    const std::string declared[] = {"image/jpeg", "image/png", "image/svg+xml", "text/html",
                                    "application/octet-stream"};
    // Every upload gets its own second, counted up from 1 even for refused ones, so accepted
    // uploads never hit the duplicate-second check.
    int second = 0;
    for (const auto& k : kinds) {
        for (const auto& type : declared) {
            auto w = capture(std::to_string(++second), k.bytes, type);
            if (k.wantExtension.empty()) {
                EXPECT_EQ(w.code, 400) << k.name << " as " << type;
                EXPECT_EQ(errorOf(w), "仅支持 JPG、PNG、WEBP 或 GIF 图片") << k.name << " as " << type;
                continue;
            }
            ASSERT_EQ(w.code, 201) << k.name << " as " << type << ": " << w.body;
            std::string url(w.jsonBody().at("capture").at("url").as_string());
            EXPECT_TRUE(url.ends_with(k.wantExtension)) << k.name << " as " << type << ": " << url;
            // The stored file holds the uploaded bytes unchanged, whatever type was declared.
            EXPECT_EQ(readFile(thumbs / url.substr(12)).value_or(""), k.bytes) << url;
        }
    }
    // Two accepted kinds times five declared types give ten rows; the ten markup uploads added
    // none.
    EXPECT_EQ(one("SELECT COUNT(*) FROM video_captures"), "10");
}

TEST_F(CaptureRoute, SecondsAreClampedAndTypesSniffed) {
    struct Case {
        std::string second;
        std::string bytes;
        std::string type;
        std::string wantName;
        double stored;
    } cases[] = {
        {"25", pngOf(8, 8), "application/octet-stream", "capture-20000-", 20},
        {"-4", pngOf(8, 8), "application/octet-stream", "capture-0-", 0},
        {"7.0004", pngOf(8, 8), "IMAGE/PNG ", "capture-7000-", 7},
    };
    for (const auto& c : cases) {
        auto w = capture(c.second, c.bytes, c.type);
        ASSERT_EQ(w.code, 201) << c.second << ": " << w.body;
        auto cap = w.jsonBody().at("capture").as_object();
        EXPECT_NE(std::string(cap.at("url").as_string()).find(c.wantName), std::string::npos) << w.body;
        EXPECT_EQ(cap.at("captureSecond").to_number<double>(), c.stored) << c.second;
    }
    // Read in insertion order, the rows show that the database holds the clamped values too.
    EXPECT_EQ(one("SELECT group_concat(capture_second, ' ') FROM (SELECT capture_second FROM video_captures ORDER BY id)"),
              "20.0 0.0 7.0");
}

}  // namespace
}  // namespace selvane::library
