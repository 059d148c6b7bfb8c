// JPEG to RGB rows through libjpeg; see jpeg_decode.hpp.
#include "media/jpeg_decode.hpp"

#include <jpeglib.h>

#include <csetjmp>
#include <new>

namespace selvane::media {

namespace {

// libjpeg reports a fatal error through error_exit, which must not return:
// it jumps back to the decode, which gives up. No object with a destructor
// lives between the jump's two ends, and the sink is only called between
// two libjpeg calls.
struct JpegErrors {
    jpeg_error_mgr mgr;
    std::jmp_buf jump;
};

[[noreturn]] void jumpOut(j_common_ptr info) { std::longjmp(reinterpret_cast<JpegErrors*>(info->err)->jump, 1); }

// Warnings (damaged data) are not worth a line on the console per picture.
void dropMessage(j_common_ptr) {}

// Far above any thumbnail; a header claiming more goes to libvips and its limits.
constexpr uint64_t kMaxPixels = uint64_t{1} << 26;

// The sink's begin, with an allocation failure in it taken as a stop.
bool sinkBegins(RgbRowSink& sink, int width, int height) {
    try {
        return sink.begin(width, height);
    } catch (const std::bad_alloc&) {
        return false;
    }
}

struct PixelsSink final : RgbRowSink {
    int& width;
    int& height;
    std::vector<uint8_t>& pixels;
    PixelsSink(int& w, int& h, std::vector<uint8_t>& p) : width(w), height(h), pixels(p) {}
    bool begin(int w, int h) override {
        width = w;
        height = h;
        pixels.resize(size_t(w) * 3 * size_t(h));
        return true;
    }
    uint8_t* rowAt(int y) override { return pixels.data() + size_t(width) * 3 * size_t(y); }
    void rowDone(int) override {}
};

}  // namespace

bool decodeJpegRows(std::FILE* file, RgbRowSink& sink) {
    jpeg_decompress_struct info{};
    JpegErrors errors{};
    info.err = jpeg_std_error(&errors.mgr);
    errors.mgr.error_exit = jumpOut;
    errors.mgr.output_message = dropMessage;
    if (setjmp(errors.jump)) {
        jpeg_destroy_decompress(&info);
        return false;
    }
    jpeg_create_decompress(&info);
    jpeg_stdio_src(&info, file);
    jpeg_read_header(&info, TRUE);
    bool handled = info.data_precision == 8 &&
                   ((info.jpeg_color_space == JCS_YCbCr && info.num_components == 3) ||
                    (info.jpeg_color_space == JCS_RGB && info.num_components == 3) ||
                    (info.jpeg_color_space == JCS_GRAYSCALE && info.num_components == 1)) &&
                   uint64_t{info.image_width} * info.image_height <= kMaxPixels;
    if (!handled) {
        jpeg_destroy_decompress(&info);
        return false;
    }
    info.out_color_space = JCS_RGB;
    jpeg_start_decompress(&info);
    if (!sinkBegins(sink, static_cast<int>(info.output_width), static_cast<int>(info.output_height))) {
        jpeg_destroy_decompress(&info);
        return false;
    }
    while (info.output_scanline < info.output_height) {
        int y = static_cast<int>(info.output_scanline);
        JSAMPROW at = sink.rowAt(y);
        jpeg_read_scanlines(&info, &at, 1);
        sink.rowDone(y);
    }
    jpeg_finish_decompress(&info);
    jpeg_destroy_decompress(&info);
    return true;
}

bool decodeJpegRgb(std::FILE* file, int& width, int& height, std::vector<uint8_t>& pixels) {
    PixelsSink sink(width, height, pixels);
    return decodeJpegRows(file, sink);
}

}  // namespace selvane::media
