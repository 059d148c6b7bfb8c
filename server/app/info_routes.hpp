// The two routes the application answers itself: /healthz and /api/info.
#pragma once

#include "http/request.hpp"

namespace selvane::app {

struct App;

// Any method: 200 {"status":"ok"}.
void handleHealthz(App& app, http::Request& r, http::ResponseWriter& w);
// Any method: 200 with the server identity.
void handleInfo(App& app, http::Request& r, http::ResponseWriter& w);

}  // namespace selvane::app
