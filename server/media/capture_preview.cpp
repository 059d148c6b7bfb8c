// Capture previews through libvips' C interface, so no exception leaves this
// file: every vips failure becomes an error value with vips' own text.
#include "media/capture_preview.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <fmt/format.h>
#include <vips/vips.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>

#include "core/fs_paths.hpp"
#include "core/text.hpp"
#include "media/asset_paths.hpp"

namespace selvane::media {
namespace {

struct ImageUnref {
    void operator()(VipsImage* im) const {
        if (im) g_object_unref(im);
    }
};
using ImagePtr = std::unique_ptr<VipsImage, ImageUnref>;

Error vipsError(std::string_view fallback) {
    std::string text = trim(vips_error_buffer());
    vips_error_clear();
    return Error(text.empty() ? std::string(fallback) : text);
}

Status ensureVips() {
    static std::once_flag once;
    static bool ready = false;
    std::call_once(once, [] {
        ready = vips_init("selvane") == 0;
        // Loaders that vips marks untrusted (and every format we never
        // decode) stay out of reach of uploaded bytes.
        if (ready) vips_block_untrusted_set(TRUE);
    });
    if (!ready) return fail(vipsError("libvips did not start"));
    return ok();
}

Result<ImagePtr> loadImage(std::string_view bytes) {
    if (auto st = ensureVips(); !st) return fail(st.error());
    VipsImage* out = nullptr;
    const void* buf = bytes.data();
    size_t len = bytes.size();
    int rc = -1;
    switch (sniffCaptureImageFormat(bytes)) {
        case CaptureImageFormat::jpeg:
            rc = vips_jpegload_buffer(const_cast<void*>(buf), len, &out, "access", VIPS_ACCESS_SEQUENTIAL, nullptr);
            break;
        case CaptureImageFormat::png:
            rc = vips_pngload_buffer(const_cast<void*>(buf), len, &out, "access", VIPS_ACCESS_SEQUENTIAL, nullptr);
            break;
        case CaptureImageFormat::gif:
            rc = vips_gifload_buffer(const_cast<void*>(buf), len, &out, "access", VIPS_ACCESS_SEQUENTIAL, nullptr);
            break;
        case CaptureImageFormat::webp:
            rc = vips_webpload_buffer(const_cast<void*>(buf), len, &out, "access", VIPS_ACCESS_SEQUENTIAL, nullptr);
            break;
        case CaptureImageFormat::unknown:
            return fail("image: unknown format");
    }
    if (rc != 0) return fail(vipsError("image: cannot be read"));
    ImagePtr image(out);
    int64_t pixels = int64_t(vips_image_get_width(out)) * vips_image_get_height(out);
    if (pixels > kMaxCapturePreviewPixels) {
        return fail(fmt::format("image: {}x{} exceeds the pixel limit", vips_image_get_width(out),
                                vips_image_get_height(out)));
    }
    return image;
}

Result<ImagePtr> resizeImage(ImagePtr image, int maxDimension) {
    ImageSize from{vips_image_get_width(image.get()), vips_image_get_height(image.get())};
    ImageSize to = resizeImageToMaxDimension(from, maxDimension);
    if (to.width == from.width && to.height == from.height) return image;
    VipsImage* out = nullptr;
    double hscale = double(to.width) / from.width;
    double vscale = double(to.height) / from.height;
    if (vips_resize(image.get(), &out, hscale, "vscale", vscale, "kernel", VIPS_KERNEL_LANCZOS3, nullptr) != 0) {
        return fail(vipsError("resize failed"));
    }
    return ImagePtr(out);
}

// Runs the load and the shrink now, into a small image in memory, so that
// broken pixel data is a decode failure rather than an encode one.
Result<ImagePtr> decodePreview(std::string_view bytes) {
    auto image = loadImage(bytes);
    if (!image) return fail(image.error());
    auto small = resizeImage(std::move(*image), kCapturePreviewMaxDimension);
    if (!small) return fail(small.error());
    VipsImage* mem = vips_image_copy_memory(small->get());
    if (!mem) return fail(vipsError("image: cannot be decoded"));
    return ImagePtr(mem);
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
    auto small = decodePreview(bytes);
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
        if (vips_jpegsave_buffer(small->get(), &jpeg, &len, "Q", kCapturePreviewQuality, "strip", TRUE,
                                 nullptr) != 0) {
            return fail(vipsError("jpeg encoder failed"));
        }
        std::unique_ptr<void, decltype(&g_free)> owned(jpeg, &g_free);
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
