// The duplicates page's two routes: its state (the selected library's scan
// status, index summary and groups) and the start of a scan.
#pragma once

#include "app/app_fwd.hpp"
#include "http/request.hpp"

namespace selvane::scan {

// GET /api/duplicate-videos/state?libraryPath=...: an unknown library shows
// the first one; no library at all answers 200 with empty values.
void handleDuplicateVideoState(app::App& app, http::Request& r, http::ResponseWriter& w);
// POST /api/duplicate-videos/scan {"path": ...}: 202 with the running status;
// 400 for no path or a library that is not the user's, 409 for a folder that
// cannot be scanned or a scan already running.
void handleStartDuplicateVideoScan(app::App& app, http::Request& r, http::ResponseWriter& w);

}  // namespace selvane::scan
