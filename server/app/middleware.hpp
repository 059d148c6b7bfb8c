// The view-mode redirect, the outer of the two middleware layers around
// the router (authentication, in accounts, is the inner one).
#pragma once

#include "http/request.hpp"

namespace selvane::app {

struct App;

// Desktop/mobile page redirect (web client).
http::Handler viewPreferenceMiddleware(App& app, http::Handler next);

}  // namespace selvane::app
