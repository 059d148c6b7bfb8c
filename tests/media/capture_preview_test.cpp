/*
 * Tests the capture preview writer: size fitting, a JPEG preview from each accepted upload format,
 * alpha flattened over black, refusal of bad or oversized input with nothing written, and choosing
 * the stored extension from the bytes alone. Fixture images are built in memory with libvips, or
 * by running ffmpeg for GIF. Written previews are read back with libvips to check their size, band
 * count and mean pixel values. The tests that write use a temporary thumbnails folder, so every
 * case can check exactly what was created.
 */
#include <gtest/gtest.h>
#include <vips/vips.h>

#include <boost/crc.hpp>

#include <filesystem>
#include <fstream>
#include <optional>
#include <vector>

#include "core/fs_paths.hpp"
#include "core/process.hpp"
#include "media/capture_preview.hpp"
#include "media/library_cover_path.hpp"
#include "support/test_util.hpp"

using namespace selvane;
using namespace selvane::media;
namespace fs = std::filesystem;

namespace {

// The longer side is scaled to the limit and the other side in proportion, then rounded. For
// 200x900, 200*480/900 ≈ 106.7, which rounds to 107. For 5000x4 the height is held at 1 rather
// than 0. A picture already within the limit, a limit of 0, or a zero side is answered unchanged.
TEST(CapturePreview, SizeFitsTheLongerSideWithin480) {
    struct Case {
        ImageSize in;
        int limit;
        ImageSize want;
    } cases[] = {
        {{4000, 3000}, 480, {480, 360}},
        {{300, 200}, 480, {300, 200}},
        {{1000, 1000}, 480, {480, 480}},
        {{200, 900}, 480, {107, 480}},
        {{5000, 4}, 480, {480, 1}},
        {{481, 10}, 0, {481, 10}},
        {{0, 900}, 480, {0, 900}},
    };
    for (const auto& c : cases) {
        auto got = resizeImageToMaxDimension(c.in, c.limit);
        EXPECT_EQ(got.width, c.want.width) << c.in.width << "x" << c.in.height;
        EXPECT_EQ(got.height, c.want.height) << c.in.width << "x" << c.in.height;
    }
}

// Fixture images of a given size and format, made with libvips (GIF with
// FFmpeg), and the size of a written preview read back.
std::string makeImage(const std::string& format, int w, int h) {
    // GIF is made by ffmpeg from its test pattern source as a single frame in a temporary folder,
    // and the file's bytes are returned.
    if (format == "gif") {
        selvane::testing::TempDir dir;
        std::string out = dir / "x.gif";
        Command cmd = newBackgroundCommand("ffmpeg", {"-loglevel", "error", "-y", "-f", "lavfi", "-i",
                                                      "testsrc=size=" + std::to_string(w) + "x" + std::to_string(h),
                                                      "-frames:v", "1", out});
        EXPECT_TRUE(cmd.run());
        return readFile(out).value_or("");
    }
    EXPECT_EQ(vips_init("test"), 0);
    VipsImage* black = nullptr;
    EXPECT_EQ(vips_black(&black, w, h, "bands", 3, nullptr), 0);
    VipsImage* im = nullptr;
    EXPECT_EQ(vips_cast_uchar(black, &im, nullptr), 0);
    g_object_unref(black);
    void* buf = nullptr;
    size_t len = 0;
    // Any format other than png or jpeg is saved as WebP.
    int rc = format == "png"    ? vips_pngsave_buffer(im, &buf, &len, nullptr)
             : format == "jpeg" ? vips_jpegsave_buffer(im, &buf, &len, nullptr)
                                : vips_webpsave_buffer(im, &buf, &len, nullptr);
    g_object_unref(im);
    EXPECT_EQ(rc, 0) << vips_error_buffer();
    // The bytes are copied into the string before the libvips buffer is freed.
    std::string out(static_cast<char*>(buf), len);
    g_free(buf);
    return out;
}

ImageSize sizeOf(const std::string& path) {
    VipsImage* im = vips_image_new_from_file(path.c_str(), nullptr);
    // An unreadable file answers a default ImageSize, which fails the size checks instead of
    // crashing.
    if (!im) return {};
    ImageSize s{vips_image_get_width(im), vips_image_get_height(im)};
    g_object_unref(im);
    return s;
}

TEST(CapturePreview, EachUploadFormatGetsAJPEGPreview) {
    struct Case {
        std::string format;
        ImageSize in;
        ImageSize want;
    } cases[] = {
        {"png", {4000, 3000}, {480, 360}},
        {"jpeg", {300, 200}, {300, 200}},
        {"webp", {1000, 1000}, {480, 480}},
        {"gif", {960, 480}, {480, 240}},
    };
    selvane::testing::TempDir thumbs;
    for (const auto& c : cases) {
        std::string bytes = makeImage(c.format, c.in.width, c.in.height);
        std::string capture = "captures/s/capture-" + c.format + ".bin";
        // The capture name ends in .bin, yet the preview replaces that extension with
        // "-preview.jpg", so the format comes from the bytes rather than the name.
        auto rel = writeCapturePreview(thumbs.path, capture, bytes);
        ASSERT_TRUE(rel) << c.format << ": " << rel.error().message();
        EXPECT_EQ(*rel, "captures/s/capture-" + c.format + "-preview.jpg");
        auto data = readFile(thumbs / *rel);
        ASSERT_TRUE(data);
        // Every format, GIF and WebP included, must come out as JPEG.
        EXPECT_TRUE(data->starts_with("\xFF\xD8\xFF")) << c.format;
        auto got = sizeOf(thumbs / *rel);
        EXPECT_EQ(got.width, c.want.width) << c.format;
        EXPECT_EQ(got.height, c.want.height) << c.format;
    }
}

// A picture with alpha shows in its preview as it would over black, whether
// its rows stream or its loader holds it whole.
TEST(CapturePreview, APictureWithAlphaIsPreviewedOverBlack) {
    // A 4-band picture is made in which every pixel is 200,100,50 with alpha 128 (0*1 plus the
    // constant). Over black this is about half of each value: 128/255 of 200 ≈ 100.4, then 50.2
    // and 25.1, within the tolerance of 3 used below.
    EXPECT_EQ(vips_init("test"), 0);
    VipsImage* black = nullptr;
    ASSERT_EQ(vips_black(&black, 1200, 900, "bands", 4, nullptr), 0);
    double scale[] = {1, 1, 1, 1};
    double colour[] = {200, 100, 50, 128};
    VipsImage* filled = nullptr;
    ASSERT_EQ(vips_linear(black, &filled, scale, colour, 4, "uchar", TRUE, nullptr), 0);
    g_object_unref(black);
    struct Case {
        const char* name;
        bool interlaced;
    } cases[] = {{"streamed", false}, {"interlaced", true}};
    selvane::testing::TempDir thumbs;
    for (const auto& c : cases) {
        void* buf = nullptr;
        size_t len = 0;
        ASSERT_EQ(vips_pngsave_buffer(filled, &buf, &len, "interlace", c.interlaced, nullptr), 0);
        std::string png(static_cast<char*>(buf), len);
        g_free(buf);
        auto rel = writeCapturePreview(thumbs.path, std::string("captures/s/") + c.name + ".png", png);
        ASSERT_TRUE(rel) << c.name << ": " << rel.error().message();
        VipsImage* preview = vips_image_new_from_file((thumbs / *rel).c_str(), nullptr);
        ASSERT_NE(preview, nullptr);
        // 1200 wide becomes 480, and the alpha band is gone, leaving 3.
        EXPECT_EQ(vips_image_get_width(preview), 480) << c.name;
        EXPECT_EQ(vips_image_get_bands(preview), 3) << c.name;
        double want[] = {100, 50, 25};
        for (int band = 0; band < 3; ++band) {
            VipsImage* one = nullptr;
            ASSERT_EQ(vips_extract_band(preview, &one, band, nullptr), 0);
            double mean = 0;
            ASSERT_EQ(vips_avg(one, &mean, nullptr), 0);
            g_object_unref(one);
            EXPECT_NEAR(mean, want[band], 3) << c.name << " band " << band;
        }
        g_object_unref(preview);
    }
    g_object_unref(filled);
}

// A PNG that declares a huge picture in a valid header and carries an empty
// image stream: only a decoder that reads the pixels would notice.
std::string hugePNGHeader(uint32_t w, uint32_t h) {
    auto be32 = [](uint32_t v) {
        return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
    };
    auto chunk = [&](const std::string& typeAndData) {
        boost::crc_32_type crc;
        crc.process_bytes(typeAndData.data(), typeAndData.size());
        return be32(uint32_t(typeAndData.size() - 4)) + typeAndData + be32(crc.checksum());
    };
    std::string ihdr = "IHDR" + be32(w) + be32(h) + std::string("\x08\x02\x00\x00\x00", 5);
    std::string idat = "IDAT" + std::string("\x78\x01\x01\x00\x00\xFF\xFF\x00\x00\x00\x01", 11);
    return std::string("\x89PNG\r\n\x1A\n", 8) + chunk(ihdr) + chunk(idat) + chunk("IEND");
}

TEST(CapturePreview, RefusedInputsWriteNothing) {
    selvane::testing::TempDir thumbs;
    std::string png = makeImage("png", 20, 20);
    struct Case {
        std::string name;
        std::string bytes;
        std::string wantPrefix;
    } cases[] = {
        {"empty", "", "capture data is empty"},
        {"unknown bytes", "not an image at all", "decode capture image: "},
        {"svg", "<svg xmlns='http://www.w3.org/2000/svg' width='10' height='10'/>", "decode capture image: "},
        {"huge declared size", hugePNGHeader(20000, 20000), "decode capture image: image: 20000x20000 exceeds"},
        {"truncated png", png.substr(0, png.size() / 2), "decode capture image: "},
    };
    for (const auto& c : cases) {
        auto rel = writeCapturePreview(thumbs.path, "captures/s/c.png", c.bytes);
        ASSERT_FALSE(rel) << c.name;
        EXPECT_TRUE(rel.error().message().starts_with(c.wantPrefix)) << c.name << ": " << rel.error().message();
    }
    // No refused case, not even the late decode failure of a truncated PNG, leaves a captures
    // folder behind.
    EXPECT_FALSE(fs::exists(thumbs / "captures"));

    // A thumbnails folder that is a file cannot take the preview folder.
    std::ofstream(thumbs / "file") << "x";
    // The thumbnails root is a regular file here, so creating captures/s under it fails before
    // anything is decoded into place.
    auto rel = writeCapturePreview(thumbs / "file", "captures/s/c.png", png);
    ASSERT_FALSE(rel);
    EXPECT_TRUE(rel.error().message().starts_with("create capture preview dir: ")) << rel.error().message();
}

// A huge picture, highly compressed, becomes a small preview: the decoder
// shrinks while it reads instead of holding the whole picture.
TEST(CapturePreview, AHugePictureBecomesASmallPreview) {
    selvane::testing::TempDir thumbs;
    // 8000x6000 is expected to shrink to 480x360, keeping 4:3.
    std::string png = makeImage("png", 8000, 6000);
    auto rel = writeCapturePreview(thumbs.path, "captures/s/big.png", png);
    ASSERT_TRUE(rel) << rel.error().message();
    auto got = sizeOf(thumbs / *rel);
    EXPECT_EQ(got.width, 480);
    EXPECT_EQ(got.height, 360);
}

// The bytes alone decide what an upload is stored as; only the four image
// types are stored at all.
TEST(UploadedImageExtension, TheBytesDecide) {
    struct Case {
        std::string name;
        std::string bytes;
        std::optional<std::string> want;
    } cases[] = {
        {"png", std::string("\x89PNG\r\n\x1A\n0000", 12), ".png"},
        {"jpeg", std::string("\xFF\xD8\xFF\xE0", 4), ".jpg"},
        {"gif", "GIF89a0000", ".gif"},
        {"webp", std::string("RIFF\0\0\0\0WEBPVP8 ", 16), ".webp"},
        {"svg", "<svg xmlns='http://www.w3.org/2000/svg' onload='alert(1)'/>", std::nullopt},
        {"html", "<html><script>alert(1)</script></html>", std::nullopt},
        {"bmp", "BM0000", std::nullopt},
        {"empty", "", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(uploadedImageExtension(c.bytes), c.want) << c.name;
    }
}

}  // namespace
