/*
 * Tests the library cover upload route, which takes a multipart form with a path part and a
 * thumbnail part. The image kind comes from the uploaded bytes whatever type the part declares,
 * and the upload is capped at kCoverMaxBytes. The stored file replaces any earlier cover, and a
 * failed request leaves the previous cover and file in place. The fixture creates kUser's library
 * in SetUp; its helpers post forms, count the files under library-covers and read the stored
 * thumbnail_path.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "library/library_cover_upload.hpp"
#include "library/library_routes_fixture.hpp"

namespace selvane::library::testing {
namespace {

namespace fs = std::filesystem;

// The explicit length of 16 keeps the embedded zero bytes, which constructing from a plain C
// string would cut off at the first one.
const std::string kPNG("\x89PNG\r\n\x1A\n\0\0\0\rIHDR", 16);
// The boundary must match the delimiters that coverForm writes.
const std::string kFormType = "multipart/form-data; boundary=b0und";

// Builds a path part, then a thumbnail part with the given declared type, then the closing
// delimiter, which ends in "--".
std::string coverForm(const std::string& path, const std::string& partType, const std::string& content) {
    std::string body = "--b0und\r\nContent-Disposition: form-data; name=\"path\"\r\n\r\n" + path + "\r\n";
    body += "--b0und\r\nContent-Disposition: form-data; name=\"thumbnail\"; filename=\"c.bin\"\r\nContent-Type: " +
            partType + "\r\n\r\n" + content + "\r\n";
    return body + "--b0und--\r\n";
}

class LibraryCoverUpload : public LibraryRoutesTest {
protected:
    void SetUp() override {
        LibraryRoutesTest::SetUp();
        library("/videos/mine", kUser);
    }
    // The type argument lets a test send a body that is not a form at all, such as the JSON case.
    http::RecordedResponse upload(const std::string& body, const std::string& type = kFormType) {
        return call(handleLibraryThumbnailUpload, "POST", "/api/libraries/thumbnail", body, kUser, type);
    }
    // Returns 0 while the directory does not exist yet, so requests refused before any success
    // must leave it uncreated or empty.
    size_t coverFiles() {
        fs::path dirPath = fs::path(app.paths.thumbnails) / "library-covers";
        if (!fs::exists(dirPath)) return 0;
        return static_cast<size_t>(std::distance(fs::directory_iterator(dirPath), fs::directory_iterator()));
    }
    // The path is stored relative to the thumbnails root; the returned URL is "/thumbnails/" plus
    // this value.
    std::string storedCover() { return one("SELECT thumbnail_path FROM libraries WHERE root_path='/videos/mine'"); }
};

// Each upload sends the path padded with spaces, and the success message shows it trimmed. The
// size cases rest on the 6-byte GIF89a header: 6 + (kCoverMaxBytes − 6) is exactly the limit and
// is taken, while 6 + (kCoverMaxBytes − 5) is one byte over and refused.
TEST_F(LibraryCoverUpload, KindComesFromTheBytesWhateverTheDeclaredType) {
    struct Case {
        const char* name;
        std::string partType;
        std::string content;
        int wantCode;
        std::string want;  // extension of the stored file, or the error
    };
    const std::vector<Case> cases = {
        {"PNG bytes declared as PNG", "image/png", kPNG, 200, ".png"},
        {"PNG bytes declared as a generic file", "application/octet-stream", kPNG, 200, ".png"},
        {"WebP bytes declared with a parameter", "IMAGE/WEBP; x=1", std::string("RIFF\0\0\0\0WEBPVP8 ", 16), 200,
         ".webp"},
        {"PNG bytes declared as JPEG", "image/jpeg", kPNG, 200, ".png"},
        {"GIF bytes declared as WebP", "image/webp", "GIF89a" + std::string(10, 'g'), 200, ".gif"},
        {"unknown bytes declared as WebP", "IMAGE/WEBP", "plain bytes", 400, "仅支持 JPG、PNG、WEBP 或 GIF 图片"},
        {"markup declared as PNG", "image/png", "<svg onload=alert(1)>", 400, "仅支持 JPG、PNG、WEBP 或 GIF 图片"},
        {"markup declared as JPEG", "image/jpeg", "<html><script>alert(1)</script></html>", 400,
         "仅支持 JPG、PNG、WEBP 或 GIF 图片"},
        {"markup declared as markup", "image/svg+xml", "<svg onload=alert(1)>", 400, "仅支持 JPG、PNG、WEBP 或 GIF 图片"},
        {"BMP is not accepted", "image/bmp", "BM" + std::string(40, 'x'), 400, "仅支持 JPG、PNG、WEBP 或 GIF 图片"},
        {"empty file", "image/png", "", 400, "上传的缩略图不能为空"},
        {"exactly 8 MiB", "image/gif", "GIF89a" + std::string(kCoverMaxBytes - 6, 'g'), 200, ".gif"},
        {"one byte more", "image/gif", "GIF89a" + std::string(kCoverMaxBytes - 5, 'g'), 400, "缩略图文件不能超过 8 MB"},
    };
    for (const auto& c : cases) {
        auto w = upload(coverForm(" /videos/mine ", c.partType, c.content));
        ASSERT_EQ(w.code, c.wantCode) << c.name << ": " << w.body.substr(0, 200);
        if (c.wantCode != 200) {
            EXPECT_EQ(errorOf(w), c.want) << c.name;
            continue;
        }
        EXPECT_EQ(messageOf(w), "已更新 /videos/mine 的视频库缩略图") << c.name;
        std::string url(w.jsonBody().at("url").as_string());
        EXPECT_TRUE(url.starts_with("/thumbnails/library-covers/")) << url;
        EXPECT_TRUE(url.ends_with(c.want)) << c.name << ": " << url;
        EXPECT_EQ("/thumbnails/" + storedCover(), url);
        auto file = fs::path(app.paths.thumbnails) / storedCover();
        // The stored file has the same length as the uploaded content.
        EXPECT_EQ(fs::file_size(file), c.content.size()) << c.name;
        // Each upload replaces the one before: one cover file at a time.
        EXPECT_EQ(coverFiles(), 1u) << c.name;
    }
}

// The second upload fails after its bytes were accepted. The old database value must survive, and
// the assertions check that exactly one cover file remains and that it is still the previous one.
TEST_F(LibraryCoverUpload, FailedRecordKeepsThePreviousCover) {
    auto first = upload(coverForm("/videos/mine", "image/png", kPNG));
    ASSERT_EQ(first.code, 200) << first.body;
    std::string before = storedCover();
    // The trailing separator passes ownership (which cleans the path) but
    // matches no stored root.
    auto failed = upload(coverForm("/videos/mine/", "image/png", kPNG));
    EXPECT_EQ(failed.code, 400);
    EXPECT_EQ(errorOf(failed), "library not found: /videos/mine/");
    EXPECT_EQ(storedCover(), before);
    EXPECT_EQ(coverFiles(), 1u);
    EXPECT_TRUE(fs::exists(fs::path(app.paths.thumbnails) / before));
}

// Every refusal here comes before any cover is stored, so no file appears. Another user's library
// is reported as not found, just like a missing one.
TEST_F(LibraryCoverUpload, RefusedRequests) {
    library("/videos/theirs", kOtherUser);
    struct Case {
        const char* name;
        std::string body;
        std::string type;
        int wantCode;
        std::string wantError;
    };
    const std::vector<Case> cases = {
        {"JSON body", R"({"path":"/videos/mine"})", "application/json", 400, "上传内容过大或表单格式不正确"},
        {"form cut short", coverForm("/videos/mine", "image/png", kPNG).substr(0, 120), kFormType, 400,
         "上传内容过大或表单格式不正确"},
        {"no path", coverForm("", "image/png", kPNG), kFormType, 400, "请先选择视频库"},
        {"another user's library", coverForm("/videos/theirs", "image/png", kPNG), kFormType, 400, "没有找到对应的视频库"},
        {"no file part",
         "--b0und\r\nContent-Disposition: form-data; name=\"path\"\r\n\r\n/videos/mine\r\n--b0und--\r\n", kFormType, 400,
         "请选择要上传的缩略图图片"},
    };
    for (const auto& c : cases) {
        auto w = upload(c.body, c.type);
        EXPECT_EQ(w.code, c.wantCode) << c.name;
        EXPECT_EQ(errorOf(w), c.wantError) << c.name;
    }
    // No refused request leaves a file behind; a GET to the route is refused with 405.
    EXPECT_EQ(coverFiles(), 0u);
    EXPECT_EQ(call(handleLibraryThumbnailUpload, "GET", "/api/libraries/thumbnail").code, 405);
}

}  // namespace
}  // namespace selvane::library::testing
