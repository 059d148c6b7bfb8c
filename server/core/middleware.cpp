#include "core/middleware.hpp"

namespace selvane {

// Pass-through until the web client's page choice lands.
Handler viewPreferenceMiddleware(App&, Handler next) { return next; }

}  // namespace selvane
