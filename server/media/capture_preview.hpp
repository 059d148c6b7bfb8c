// The small JPEG preview stored beside an uploaded capture. Uploads are
// outside input, so only JPEG, PNG, GIF (first frame) and WebP are decoded,
// recognised by their first bytes and handed to that one loader; the other
// image loaders stay blocked and an image above kMaxCapturePreviewPixels is
// refused before its pixels are read, so a crafted file cannot make the
// decoder run away with memory.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "core/error.hpp"

namespace selvane::media {

// 8K video frames fit with room to spare.
inline constexpr int64_t kMaxCapturePreviewPixels = 80'000'000;
inline constexpr int kCapturePreviewMaxDimension = 480;
inline constexpr int kCapturePreviewQuality = 82;

enum class CaptureImageFormat { unknown, jpeg, png, gif, webp };

// The format named by the first bytes of an image.
CaptureImageFormat sniffCaptureImageFormat(std::string_view bytes);

struct ImageSize {
    int width = 0;
    int height = 0;
};

// The size an image gets when its longer side is brought down to maxDimension
// (the other side in proportion, rounded, at least 1). Unchanged for a limit
// of 0 or less, an image without area, or one already within the limit;
// images are only ever made smaller.
ImageSize resizeImageToMaxDimension(ImageSize size, int maxDimension);

// Lets at most `slots` decodes run at once; the others wait their turn. When
// the last running decode leaves, freed heap memory is returned to the
// system.
class DecodeGate {
public:
    explicit DecodeGate(unsigned slots);
    class Slot {
    public:
        explicit Slot(DecodeGate* g) : g_(g) {}
        Slot(Slot&& o) noexcept : g_(std::exchange(o.g_, nullptr)) {}
        Slot(const Slot&) = delete;
        Slot& operator=(const Slot&) = delete;
        Slot& operator=(Slot&&) = delete;
        ~Slot() {
            if (g_) g_->leave();
        }

    private:
        DecodeGate* g_;
    };
    Slot enter();
    // The most decodes that ran at once so far.
    unsigned peak() const;

private:
    void leave();
    mutable std::mutex mu_;
    std::condition_variable cv_;
    unsigned slots_;
    unsigned active_ = 0;
    unsigned peak_ = 0;
};

// Decodes bytes, shrinks them to at most 480 px on the longer side (Lanczos,
// shrinking while loading; one decode per core at a time) and writes a JPEG at quality 82 beside the capture; returns the preview's
// relative path. Errors: "capture data is empty", "decode capture image: …",
// "create capture preview dir: …", "create capture preview: …",
// "encode capture preview: …" (the half-written file is removed).
Result<std::string> writeCapturePreview(std::string_view thumbsDir, std::string_view captureRelativePath,
                                        std::string_view bytes);

}  // namespace selvane::media
