// POST /api/videos/gif: FFmpeg makes an animated GIF of at most 8 seconds of
// a video, with a still JPEG of its first frame beside it, and the GIF is
// recorded as an asset of the video.
#pragma once

#include <chrono>

#include "app/app_fwd.hpp"
#include "http/request.hpp"

namespace selvane::library {

inline constexpr double kMaxGIFDurationSeconds = 8;
// Far above what 8 seconds at 480 px take; only a stuck FFmpeg meets it, and
// it is then killed with its process group.
inline constexpr std::chrono::minutes kGIFRunDeadline{5};

void handleVideoGIF(app::App& app, http::Request& r, http::ResponseWriter& w);

}  // namespace selvane::library
