// Capture previews through libvips' C interface (loaded on the first one,
// media/vips_library.hpp), so no exception leaves this file: every vips
// failure becomes an error value with vips' own text.
#include "media/capture_preview.hpp"

#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>

#include "core/cpu_cores.hpp"
#include "core/fs_paths.hpp"
#include "core/text.hpp"
#include "media/asset_paths.hpp"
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

// Reads only the header through the one loader the first bytes name; the
// loaders are lazy, so no pixel is decoded here.
Result<ImageSize> checkImageHeader(const VipsLibrary& v, std::string_view bytes) {
    VipsImage* out = nullptr;
    void* buf = const_cast<char*>(bytes.data());
    size_t len = bytes.size();
    int rc = -1;
    switch (sniffCaptureImageFormat(bytes)) {
        case CaptureImageFormat::jpeg: rc = v.vips_jpegload_buffer(buf, len, &out, nullptr); break;
        case CaptureImageFormat::png: rc = v.vips_pngload_buffer(buf, len, &out, nullptr); break;
        case CaptureImageFormat::gif: rc = v.vips_gifload_buffer(buf, len, &out, nullptr); break;
        case CaptureImageFormat::webp: rc = v.vips_webpload_buffer(buf, len, &out, nullptr); break;
        case CaptureImageFormat::unknown: return fail("image: unknown format");
    }
    if (rc != 0) return fail(v.takeError("image: cannot be read"));
    ImagePtr image(out, {&v});
    ImageSize size{v.vips_image_get_width(out), v.vips_image_get_height(out)};
    if (int64_t(size.width) * size.height > kMaxCapturePreviewPixels) {
        return fail(fmt::format("image: {}x{} exceeds the pixel limit", size.width, size.height));
    }
    return size;
}

// The thumbnail operation shrinks while it loads (JPEG and WebP decode at a
// fraction of their size, PNG and GIF stream a few lines at a time), so a
// huge picture never lies in memory whole. It runs now, into a small image
// in memory, so that broken pixel data is a decode failure rather than an
// encode one.
Result<ImagePtr> decodePreview(const VipsLibrary& v, std::string_view bytes) {
    auto from = checkImageHeader(v, bytes);
    if (!from) return fail(from.error());
    // The size rule is ours; libvips only shrinks to exactly that size.
    ImageSize to = resizeImageToMaxDimension(*from, kCapturePreviewMaxDimension);
    VipsImage* out = nullptr;
    if (v.vips_thumbnail_buffer(const_cast<char*>(bytes.data()), bytes.size(), &out, to.width, "height", to.height,
                              "size", VIPS_SIZE_FORCE, "no_rotate", TRUE,
                              "option_string", "access=sequential", nullptr) != 0) {
        return fail(v.takeError("image: cannot be decoded"));
    }
    ImagePtr small(out, {&v});
    VipsImage* mem = v.vips_image_copy_memory(small.get());
    if (!mem) return fail(v.takeError("image: cannot be decoded"));
    return ImagePtr(mem, {&v});
}

// One decode per two usable cores at a time: a large picture holds tens of
// MB while it shrinks, and previews are rare enough that half the cores keep
// them quick. When the last one ends, the heap pages the decoders used go
// back to the system instead of staying with the process.
DecodeGate& previewGate() {
    static DecodeGate gate(static_cast<unsigned>(std::max(1, usableCpuCores() / 2)));
    return gate;
}

}  // namespace

DecodeGate::DecodeGate(unsigned slots) : slots_(std::max(1u, slots)) {}

DecodeGate::Slot DecodeGate::enter() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return active_ < slots_; });
    ++active_;
    peak_ = std::max(peak_, active_);
    return Slot(this);
}

void DecodeGate::leave() {
    bool last = false;
    {
        std::lock_guard lk(mu_);
        --active_;
        last = active_ == 0;
    }
    cv_.notify_one();
    if (last) ::malloc_trim(0);
}

unsigned DecodeGate::peak() const {
    std::lock_guard lk(mu_);
    return peak_;
}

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
    auto slot = previewGate().enter();
    auto lib = startedVips();
    if (!lib) return fail(wrap("decode capture image", lib.error()));
    const VipsLibrary& v = **lib;
    // The buffers libvips keeps for this thread go back once the preview
    // is written, not when the thread ends.
    struct VipsThreadBuffers {
        const VipsLibrary& v;
        ~VipsThreadBuffers() { v.vips_thread_shutdown(); }
    } threadBuffers{v};
    auto small = decodePreview(v, bytes);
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
