// The playback routes of a video: its bytes ("/api/videos/source", GET and
// HEAD, the own file or the 360p copy, with byte ranges and conditional
// requests through the one file-serving path), the state of both playback
// choices ("/api/videos/playback/state") and the request for the 360p copy
// ("/api/videos/playback/low"). The source route's replies carry
// "Referrer-Policy: no-referrer", since its address may hold a session token.
#pragma once

#include "app/app_fwd.hpp"
#include "http/request.hpp"

namespace selvane::media {

void handleVideoSource(app::App& app, http::Request& r, http::ResponseWriter& w);
void handleVideoPlaybackState(app::App& app, http::Request& r, http::ResponseWriter& w);
void handleGenerateLowPlayback(app::App& app, http::Request& r, http::ResponseWriter& w);

}  // namespace selvane::media
