// POST "/api/videos/asset/delete": deletes one capture, GIF or clip of a
// video, its row first (one transaction of the store), then its files. The
// files are named by the asset's "/thumbnails/" URL, which comes from the
// request, so each is removed only inside the thumbnails directory; a file
// that cannot be removed is logged and the reply still reports success,
// since the row is already gone.
#pragma once

#include "app/app_fwd.hpp"
#include "http/request.hpp"

namespace selvane::media {

void handleDeleteVideoAsset(app::App& app, http::Request& r, http::ResponseWriter& w);

}  // namespace selvane::media
