#include "media/jpeg_decode.hpp"

#include <gtest/gtest.h>
#include <vips/vips.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "support/test_util.hpp"

namespace selvane::media {
namespace {

struct Picture {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> pixels;
};

// A picture with detail in every channel, so that chroma subsampling,
// the inverse DCT and the colour conversion all show in the pixels.
VipsImage* pattern(int w, int h) {
    std::vector<uint8_t> rgb;
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            rgb.push_back(static_cast<uint8_t>((x * 7 + y * 3) % 256));
            rgb.push_back(static_cast<uint8_t>((x * y) % 251));
            rgb.push_back(static_cast<uint8_t>(((x / 8 + y / 8) % 2) * 200 + x % 50));
        }
    }
    VipsImage* img = vips_image_new_from_memory_copy(rgb.data(), rgb.size(), w, h, 3, VIPS_FORMAT_UCHAR);
    EXPECT_NE(img, nullptr) << vips_error_buffer();
    img->Type = VIPS_INTERPRETATION_sRGB;
    return img;
}

// What libvips gives for the file: its JPEG loader, made 8-bit sRGB.
Picture viaVips(const std::string& path) {
    Picture p;
    VipsImage* in = nullptr;
    EXPECT_EQ(vips_jpegload(path.c_str(), &in, nullptr), 0) << vips_error_buffer();
    VipsImage* rgb = nullptr;
    EXPECT_EQ(vips_colourspace(in, &rgb, VIPS_INTERPRETATION_sRGB, nullptr), 0) << vips_error_buffer();
    g_object_unref(in);
    size_t size = 0;
    auto* mem = static_cast<uint8_t*>(vips_image_write_to_memory(rgb, &size));
    p.width = vips_image_get_width(rgb);
    p.height = vips_image_get_height(rgb);
    p.pixels.assign(mem, mem + size);
    g_free(mem);
    g_object_unref(rgb);
    return p;
}

// Equal bytes, or where they first differ (a picture is too long to print).
::testing::AssertionResult samePixels(const std::vector<uint8_t>& got, const std::vector<uint8_t>& want) {
    if (got == want) return ::testing::AssertionSuccess();
    size_t i = 0;
    while (i < got.size() && i < want.size() && got[i] == want[i]) ++i;
    return ::testing::AssertionFailure() << got.size() << " bytes against " << want.size() << ", first difference at "
                                         << i;
}

bool viaLibjpeg(const std::string& path, Picture& p) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return false;
    bool ok = decodeJpegRgb(f, p.width, p.height, p.pixels);
    std::fclose(f);
    return ok;
}

class JpegDecode : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_EQ(vips_init("test"), 0); }
    testing::TempDir dir;
};

// The scan scores what libvips would have decoded, to the byte, for every
// kind of JPEG a thumbnail can be, damaged ones included.
TEST_F(JpegDecode, GivesLibvipsPixelsForEveryKindOfPicture) {
    VipsImage* colour = pattern(97, 61);
    VipsImage* grey = nullptr;
    ASSERT_EQ(vips_colourspace(colour, &grey, VIPS_INTERPRETATION_B_W, nullptr), 0);
    struct Case {
        const char* name;
        VipsImage* img;
        bool progressive;
        VipsForeignSubsample subsample;
    };
    for (const auto& c : std::vector<Case>{
             {"4:2:0", colour, false, VIPS_FOREIGN_SUBSAMPLE_ON},
             {"4:4:4", colour, false, VIPS_FOREIGN_SUBSAMPLE_OFF},
             {"progressive", colour, true, VIPS_FOREIGN_SUBSAMPLE_ON},
             {"grey", grey, false, VIPS_FOREIGN_SUBSAMPLE_AUTO},
         }) {
        std::string path = dir / (std::string(c.name) + ".jpg");
        ASSERT_EQ(
            vips_jpegsave(c.img, path.c_str(), "interlace", c.progressive, "subsample_mode", c.subsample, nullptr), 0)
            << vips_error_buffer();
        Picture got;
        ASSERT_TRUE(viaLibjpeg(path, got)) << c.name;
        Picture want = viaVips(path);
        EXPECT_EQ(got.width, 97) << c.name;
        EXPECT_EQ(got.height, 61) << c.name;
        EXPECT_TRUE(samePixels(got.pixels, want.pixels)) << c.name;

        // Cut short: the rest is filled as libvips fills it, not refused.
        std::ifstream in(path, std::ios::binary);
        std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::string cut = dir / (std::string(c.name) + "-cut.jpg");
        std::ofstream(cut, std::ios::binary) << data.substr(0, data.size() * 2 / 3);
        ASSERT_TRUE(viaLibjpeg(cut, got)) << c.name;
        EXPECT_TRUE(samePixels(got.pixels, viaVips(cut).pixels)) << c.name;
    }
    g_object_unref(grey);
    g_object_unref(colour);
}

// A picture it does not handle is left to libvips, with nothing reported.
TEST_F(JpegDecode, DeclinesWhatItDoesNotHandle) {
    VipsImage* colour = pattern(16, 16);
    VipsImage* cmyk = nullptr;
    ASSERT_EQ(vips_bandjoin_const1(colour, &cmyk, 255, nullptr), 0);
    cmyk->Type = VIPS_INTERPRETATION_CMYK;
    ASSERT_EQ(vips_jpegsave(cmyk, (dir / "cmyk.jpg").c_str(), nullptr), 0) << vips_error_buffer();
    g_object_unref(cmyk);
    g_object_unref(colour);
    std::ofstream(dir / "header-only.jpg", std::ios::binary) << std::string("\xff\xd8\xff\xe0\x00\x10JFIF", 10);
    std::ofstream(dir / "text.jpg", std::ios::binary) << "not a picture";
    for (const char* name : {"cmyk.jpg", "header-only.jpg", "text.jpg"}) {
        Picture got;
        EXPECT_FALSE(viaLibjpeg(dir / name, got)) << name;
    }
}

}  // namespace
}  // namespace selvane::media
