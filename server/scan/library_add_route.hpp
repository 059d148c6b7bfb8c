// POST /api/libraries: adds a folder of the server's disk as a video library
// of the signed-in user and starts its first (or a new) scan. Another user's
// library at the same root, or one around or inside it, is refused, and so
// are the server's data folder and the folders inside it (judged by real
// path; a folder around the data folder is allowed, its scans skip it); the
// user's own library is refused with "library_exists" unless the request
// asks for a rescan. A legacy library without owner at the root is purged
// first. When the scan cannot start, the library row stays and a later add
// with rescanExisting scans it.
#pragma once

#include "app/app_fwd.hpp"
#include "http/request.hpp"

namespace selvane::scan {

void handleAddLibrary(app::App& app, http::Request& r, http::ResponseWriter& w);

}  // namespace selvane::scan
