// POST /api/videos/playback-heartbeat: checks a beat and the caller's right
// to the video, queues it without waiting and answers at once.
#pragma once

#include "app/app_fwd.hpp"
#include "http/request.hpp"

namespace selvane::library {

void handleVideoPlaybackHeartbeat(app::App& app, http::Request& r, http::ResponseWriter& w);

}  // namespace selvane::library
