// The two middleware layers around the router, outermost first:
// view-mode redirect, then authentication.
#pragma once

#include "core/http.hpp"

namespace selvane {

struct App;

// Desktop/mobile page redirect (web client).
Handler viewPreferenceMiddleware(App& app, Handler next);
// Session check; puts the session record into the request (accounts).
Handler authMiddleware(App& app, Handler next);

}  // namespace selvane
