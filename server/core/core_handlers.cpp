/*
 * Answers the health check with a fixed JSON status and the info route with the app's identity as
 * JSON.
 */
#include "core/core_handlers.hpp"

#include "core/app.hpp"

namespace selvane {

void handleHealthz(App&, Request&, ResponseWriter& w) {
    json::object o;
    o["status"] = "ok";
    writeJSON(w, 200, o);
}

void handleInfo(App& app, Request&, ResponseWriter& w) { writeJSON(w, 200, app.info.toJSON()); }

}  // namespace selvane
