// The player page's routes for one video: its detail, the persons seen in
// it, and four small edits (display name, like count, multi-player join,
// cover thumbnail). Each checks that the video belongs to the session's
// user; an unknown, missing, quarantined or foreign video is 404
// "没有找到对应的视频".
#pragma once

#include "app/app_fwd.hpp"
#include "http/request.hpp"

namespace selvane::library {

void handleVideoDetail(app::App& app, http::Request& r, http::ResponseWriter& w);
void handleVideoPersons(app::App& app, http::Request& r, http::ResponseWriter& w);
void handleVideoName(app::App& app, http::Request& r, http::ResponseWriter& w);
void handleVideoLike(app::App& app, http::Request& r, http::ResponseWriter& w);
void handleVideoMultiPlayerJoin(app::App& app, http::Request& r, http::ResponseWriter& w);
void handleVideoCover(app::App& app, http::Request& r, http::ResponseWriter& w);

// Whether the detail lists persons: the first non-blank of includePersons
// and includeVideoPersons; "0", "no", "off", "false" turn them off.
bool includeVideoPersons(const http::Request& r);

}  // namespace selvane::library
