// GET /api/assets/state: the captures, GIFs or clips of one library, 60 to
// a page, newest first, each with its video's cover and thumbnail strip.
#pragma once

#include "app/app_fwd.hpp"
#include "http/request.hpp"

namespace selvane::library {

void handleLibraryAssetsState(app::App& app, http::Request& r, http::ResponseWriter& w);

}  // namespace selvane::library
