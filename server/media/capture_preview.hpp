// The small JPEG preview stored beside an uploaded capture. Uploads are
// outside input, so only JPEG, PNG, GIF (first frame) and WebP are decoded,
// recognised by their first bytes and handed to that one loader; the other
// image loaders stay blocked and an image above kMaxCapturePreviewPixels is
// refused before its pixels are read, so a crafted file cannot make the
// decoder run away with memory; and the decodes running at once hold no more
// than one budget between them, whatever the number of uploads or cores.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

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

// Decodes bytes, shrinks them to at most 480 px on the longer side (Lanczos,
// shrinking while loading; decodes share one memory budget, the
// SELVANE_IMAGE_DECODE_BUDGET_BYTES setting, media/decode_budget.hpp) and
// writes a JPEG at quality 82 beside the capture; returns the preview's
// relative path. Errors: "capture data is empty", "decode capture image: …",
// "create capture preview dir: …", "create capture preview: …",
// "encode capture preview: …" (the half-written file is removed).
Result<std::string> writeCapturePreview(std::string_view thumbsDir, std::string_view captureRelativePath,
                                        std::string_view bytes);

}  // namespace selvane::media
