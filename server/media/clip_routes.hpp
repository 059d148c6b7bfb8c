// The clip routes of a video: the state of its clip job
// ("/api/videos/clip/state", GET) and the start of a clip
// ("/api/videos/clip", POST). A clip is at most 60 seconds; a range whose
// whole-second start and end match an existing clip of the video is refused.
#pragma once

#include "app/app_fwd.hpp"
#include "http/request.hpp"

namespace selvane::media {

void handleVideoClipState(app::App& app, http::Request& r, http::ResponseWriter& w);
void handleVideoClip(app::App& app, http::Request& r, http::ResponseWriter& w);

}  // namespace selvane::media
