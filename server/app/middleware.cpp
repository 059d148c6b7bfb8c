/*
 * Adapts the web client's view-mode redirect to the application's middleware signature, ignoring
 * the App argument.
 */
#include "app/middleware.hpp"

#include "webclient/view_mode.hpp"

namespace selvane::app {

http::Handler viewPreferenceMiddleware(App&, http::Handler next) {
    return webclient::viewPreferenceMiddleware(std::move(next));
}

}  // namespace selvane::app
