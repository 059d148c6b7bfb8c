// The server-side folder browser and the retired native folder picker.
#pragma once

#include "http/request.hpp"
#include "app/app_fwd.hpp"

namespace selvane::scan {

// GET /api/directories?path=...: the sub-folders of a folder, or the drives.
// A path the listing refuses (a NUL byte in it, not a folder) answers 400.
void handleDirectories(app::App& app, http::Request& r, http::ResponseWriter& w);
// POST /api/pick-directory: retired, always 410.
void handlePickDirectory(app::App& app, http::Request& r, http::ResponseWriter& w);

}  // namespace selvane::scan
