// The routes of the 360p cache page: the state of one library's running,
// ready and failed jobs, and the retry, delete and cancel of jobs. Library
// checks answer 400, the video check 404, before any job is touched.
#pragma once

#include "app/app_fwd.hpp"
#include "http/request.hpp"

namespace selvane::media {

void handlePlaybackCacheState(app::App& app, http::Request& r, http::ResponseWriter& w);
void handleRetryPlaybackCache(app::App& app, http::Request& r, http::ResponseWriter& w);
void handleDeletePlaybackCache(app::App& app, http::Request& r, http::ResponseWriter& w);
void handleCancelPlaybackCache(app::App& app, http::Request& r, http::ResponseWriter& w);

}  // namespace selvane::media
