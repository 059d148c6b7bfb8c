// The two routes the core answers itself.
#pragma once

#include "core/http.hpp"

namespace selvane {

struct App;

// Any method: 200 {"status":"ok"}.
void handleHealthz(App& app, Request& r, ResponseWriter& w);
// Any method: 200 with the server identity.
void handleInfo(App& app, Request& r, ResponseWriter& w);

}  // namespace selvane
