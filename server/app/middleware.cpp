#include "app/middleware.hpp"

namespace selvane::app {

// Pass-through until the web client's page choice lands.
http::Handler viewPreferenceMiddleware(App&, http::Handler next) { return next; }

}  // namespace selvane::app
