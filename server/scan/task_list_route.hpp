// GET /api/scan-jobs: the merged task list of the signed-in user's libraries.
#pragma once

#include "app/app_fwd.hpp"
#include "http/request.hpp"

namespace selvane::scan {

// Paged when any of libraryPath, taskKind, taskTab, page or pageSize has a
// value; 500 with the failing store's text.
void handleScanJobs(app::App& app, http::Request& r, http::ResponseWriter& w);

}  // namespace selvane::scan
