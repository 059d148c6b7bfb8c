// POST /api/videos/capture: stores a still image that the player grabbed and
// uploaded as a multipart form, with a small JPEG preview beside it, and
// records it as a capture of the video at its whole second.
#pragma once

#include <cstdint>

#include "app/app_fwd.hpp"
#include "http/request.hpp"

namespace selvane::library {

inline constexpr int64_t kMaxCaptureUploadBytes = 20 << 20;
// Values and the image held in memory while the form is read; larger file
// parts go to temporary files.
inline constexpr int64_t kCaptureFormMemoryBudget = 21 << 20;

void handleVideoCapture(app::App& app, http::Request& r, http::ResponseWriter& w);

}  // namespace selvane::library
