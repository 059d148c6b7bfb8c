// The merged video routes: GET /api/merge-videos/state (a library's merged
// videos), POST /api/merge-videos/rename and POST /api/merge-videos/delete.
// The file a request names is resolved inside the library's merged folder
// and checked on the disk before anything is moved or removed.
#pragma once

#include "app/app_fwd.hpp"
#include "http/request.hpp"

namespace selvane::media {

void handleMergeVideosState(app::App& app, http::Request& r, http::ResponseWriter& w);
void handleRenameMergedVideo(app::App& app, http::Request& r, http::ResponseWriter& w);
void handleDeleteMergedVideo(app::App& app, http::Request& r, http::ResponseWriter& w);

}  // namespace selvane::media
