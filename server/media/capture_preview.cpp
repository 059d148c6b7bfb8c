// Capture previews through libvips' C interface (loaded on the first one,
// media/vips_library.hpp), so no exception leaves this file: every vips
// failure becomes an error value with vips' own text.
#include "media/capture_preview.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>

#include "core/build_settings.hpp"
#include "core/fs_paths.hpp"
#include "core/text.hpp"
#include "media/asset_paths.hpp"
#include "media/decode_budget.hpp"
#include "media/vips_library.hpp"

namespace selvane::media {
namespace {

struct ImageUnref {
    const VipsLibrary* v = nullptr;
    void operator()(VipsImage* im) const {
        if (im) v->g_object_unref(im);
    }
};
using ImagePtr = std::unique_ptr<VipsImage, ImageUnref>;

Result<const VipsLibrary*> startedVips() {
    auto lib = vipsLibrary();
    if (!lib) return lib;
    static std::once_flag once;
    std::call_once(once, [v = *lib] {
        // Loaders that vips marks untrusted (and every format we never
        // decode) stay out of reach of uploaded bytes. No operation is
        // cached (vipsLibrary), so none keeps a pointer into an upload
        // buffer freed after the request.
        v->vips_block_untrusted_set(TRUE);
    });
    return lib;
}

// Opens the picture through the one loader its first bytes name. The loaders
// are lazy and sequential: nothing is decoded until pixels are asked for,
// and then a streaming loader hands them over a few rows at a time.
Result<ImagePtr> openImage(const VipsLibrary& v, std::string_view bytes, CaptureImageFormat format) {
    VipsImage* out = nullptr;
    void* buf = const_cast<char*>(bytes.data());
    size_t len = bytes.size();
    auto seq = VIPS_ACCESS_SEQUENTIAL;
    int rc = -1;
    switch (format) {
        case CaptureImageFormat::jpeg: rc = v.vips_jpegload_buffer(buf, len, &out, "access", seq, nullptr); break;
        case CaptureImageFormat::png: rc = v.vips_pngload_buffer(buf, len, &out, "access", seq, nullptr); break;
        case CaptureImageFormat::gif: rc = v.vips_gifload_buffer(buf, len, &out, "access", seq, nullptr); break;
        case CaptureImageFormat::webp: rc = v.vips_webpload_buffer(buf, len, &out, "access", seq, nullptr); break;
        case CaptureImageFormat::unknown: return fail("image: unknown format");
    }
    if (rc != 0) return fail(v.takeError("image: cannot be read"));
    return ImagePtr(out, {&v});
}

// Whether the loader holds the whole picture before the shrink gets a row:
// an interlaced PNG and a progressive JPEG (vips marks both "interlaced"),
// a GIF frame, and any WebP but a plain lossy one.
bool holdsWholePicture(const VipsLibrary& v, VipsImage* image, CaptureImageFormat format, std::string_view bytes) {
    if (format == CaptureImageFormat::gif) return true;
    if (format == CaptureImageFormat::webp) return bytes.substr(12, 4) != "VP8 ";
    return v.vips_image_get_typeof(image, "interlaced") != 0;
}

// What the header tells before any pixel is decoded.
struct ImageHeader {
    CaptureImageFormat format = CaptureImageFormat::unknown;
    ImageSize size;
    bool alpha = false;
    // The decode's share of the budget: the decoded pixels (width, height,
    // bands, bytes per band) for a streaming loader, which never holds them
    // all at once; twice that for one that holds the whole picture, for its
    // copy (a progressive JPEG keeps 16-bit coefficients) and the shrink
    // working beside it.
    int64_t decodeBytes = 0;
};

Result<ImageHeader> readImageHeader(const VipsLibrary& v, std::string_view bytes) {
    ImageHeader h;
    h.format = sniffCaptureImageFormat(bytes);
    auto image = openImage(v, bytes, h.format);
    if (!image) return fail(image.error());
    VipsImage* im = image->get();
    h.size = {v.vips_image_get_width(im), v.vips_image_get_height(im)};
    int64_t pixels = int64_t(h.size.width) * h.size.height;
    if (pixels > kMaxCapturePreviewPixels) {
        return fail(fmt::format("image: {}x{} exceeds the pixel limit", h.size.width, h.size.height));
    }
    h.alpha = v.vips_image_hasalpha(im);
    int64_t decoded = pixels * v.vips_image_get_bands(im) * int64_t(v.vips_format_sizeof(v.vips_image_get_format(im)));
    h.decodeBytes = holdsWholePicture(v, im, h.format, bytes) ? 2 * decoded : decoded;
    return h;
}

// Shrinks the picture to the preview's size and decodes it now, into a
// small image in memory, so that broken pixel data is a decode failure
// rather than an encode one. The thumbnail operation shrinks JPEG and WebP
// while loading them. Shrinking a picture with alpha makes vips premultiply
// its rows into floats, four times their bytes; a PNG or GIF, which no
// loader shrinks, is flattened onto black first (what its JPEG preview gets
// in the end), so its rows stay 8-bit.
Result<ImagePtr> decodePreview(const VipsLibrary& v, std::string_view bytes, const ImageHeader& from) {
    // The size rule is ours; libvips only shrinks to exactly that size.
    ImageSize to = resizeImageToMaxDimension(from.size, kCapturePreviewMaxDimension);
    VipsImage* out = nullptr;
    bool flattenFirst = from.alpha && (from.format == CaptureImageFormat::png || from.format == CaptureImageFormat::gif);
    if (flattenFirst) {
        auto image = openImage(v, bytes, from.format);
        if (!image) return fail(image.error());
        VipsImage* flat = nullptr;
        if (v.vips_flatten(image->get(), &flat, nullptr) != 0) return fail(v.takeError("image: cannot be decoded"));
        ImagePtr flattened(flat, {&v});
        if (v.vips_thumbnail_image(flat, &out, to.width, "height", to.height, "size", VIPS_SIZE_FORCE, "no_rotate",
                                   TRUE, nullptr) != 0) {
            return fail(v.takeError("image: cannot be decoded"));
        }
    } else if (v.vips_thumbnail_buffer(const_cast<char*>(bytes.data()), bytes.size(), &out, to.width, "height",
                                       to.height, "size", VIPS_SIZE_FORCE, "no_rotate", TRUE, "option_string",
                                       "access=sequential", nullptr) != 0) {
        return fail(v.takeError("image: cannot be decoded"));
    }
    ImagePtr small(out, {&v});
    VipsImage* mem = v.vips_image_copy_memory(small.get());
    if (!mem) return fail(v.takeError("image: cannot be decoded"));
    return ImagePtr(mem, {&v});
}

// One budget for every preview decode in the process, its size a build
// setting: the memory decodes hold stays the same on every machine.
DecodeBudget& previewBudget() {
    static DecodeBudget budget(imageDecodeBudgetBytes());
    return budget;
}

}  // namespace

CaptureImageFormat sniffCaptureImageFormat(std::string_view b) {
    if (b.size() >= 3 && b.substr(0, 3) == "\xFF\xD8\xFF") return CaptureImageFormat::jpeg;
    if (b.size() >= 8 && b.substr(0, 8) == "\x89PNG\r\n\x1A\n") return CaptureImageFormat::png;
    if (b.size() >= 6 && (b.substr(0, 6) == "GIF87a" || b.substr(0, 6) == "GIF89a")) return CaptureImageFormat::gif;
    if (b.size() >= 12 && b.substr(0, 4) == "RIFF" && b.substr(8, 4) == "WEBP") return CaptureImageFormat::webp;
    return CaptureImageFormat::unknown;
}

ImageSize resizeImageToMaxDimension(ImageSize size, int maxDimension) {
    if (maxDimension <= 0 || size.width <= 0 || size.height <= 0) return size;
    if (size.width <= maxDimension && size.height <= maxDimension) return size;
    if (size.width >= size.height) {
        int h = int(std::floor(double(size.height) * maxDimension / size.width + 0.5));
        return {maxDimension, std::max(1, h)};
    }
    int w = int(std::floor(double(size.width) * maxDimension / size.height + 0.5));
    return {std::max(1, w), maxDimension};
}

Result<std::string> writeCapturePreview(std::string_view thumbsDir, std::string_view captureRelativePath,
                                        std::string_view bytes) {
    if (bytes.empty()) return fail("capture data is empty");
    auto lib = startedVips();
    if (!lib) return fail(wrap("decode capture image", lib.error()));
    const VipsLibrary& v = **lib;
    // Declared before the thread's buffers so that they go back first and the
    // last decode out of the budget returns them to the system.
    std::optional<DecodeBudget::Grant> admitted;
    // The buffers libvips keeps for this thread go back once the preview
    // is written, not when the thread ends.
    struct VipsThreadBuffers {
        const VipsLibrary& v;
        ~VipsThreadBuffers() { v.vips_thread_shutdown(); }
    } threadBuffers{v};
    auto header = readImageHeader(v, bytes);
    if (!header) return fail(wrap("decode capture image", header.error()));
    admitted.emplace(previewBudget().admit(header->decodeBytes));
    auto small = decodePreview(v, bytes, *header);
    if (!small) return fail(wrap("decode capture image", small.error()));

    std::string rel = capturePreviewRelativePath(captureRelativePath);
    std::string full = joinPath(thumbsDir, replaceAll(rel, "\\", "/"));
    std::string dir = full.substr(0, full.rfind('/'));
    if (auto st = mkdirAll(dir, 0755); !st) return fail(wrap("create capture preview dir", st.error()));
    int fd = ::open(full.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return fail(sysError("create capture preview", errno));

    Status written = [&]() -> Status {
        void* jpeg = nullptr;
        size_t len = 0;
        if (v.vips_jpegsave_buffer(small->get(), &jpeg, &len, "Q", kCapturePreviewQuality, "strip", TRUE,
                                   nullptr) != 0) {
            return fail(v.takeError("jpeg encoder failed"));
        }
        std::unique_ptr<void, decltype(v.g_free)> owned(jpeg, v.g_free);
        return writeAll(fd, std::string_view(static_cast<const char*>(jpeg), len));
    }();
    if (::close(fd) != 0 && written) written = fail(sysError("close", errno));
    if (!written) {
        ::unlink(full.c_str());
        return fail(wrap("encode capture preview", written.error()));
    }
    return rel;
}

}  // namespace selvane::media
