// The server-side folder browser and the retired native folder picker.
#pragma once

#include "core/http.hpp"

namespace selvane {

struct App;

// GET /api/directories?path=...: the sub-folders of a folder, or the drives.
void handleDirectories(App& app, Request& r, ResponseWriter& w);
// POST /api/pick-directory: retired, always 410.
void handlePickDirectory(App& app, Request& r, ResponseWriter& w);

}  // namespace selvane
