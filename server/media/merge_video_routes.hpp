// The merge job routes: GET /api/merge-videos/job-state (the library's live
// job) and POST /api/merge-videos/merge (start a merge of selected clips).
#pragma once

#include "app/app_fwd.hpp"
#include "http/request.hpp"

namespace selvane::media {

void handleMergeVideoJobState(app::App& app, http::Request& r, http::ResponseWriter& w);
void handleStartMergeVideos(app::App& app, http::Request& r, http::ResponseWriter& w);

}  // namespace selvane::media
