/*
 * Answers /healthz with a fixed status, and /api/info with the server identity, which is encoded
 * on the first request and reused afterwards.
 */
#include "app/info_routes.hpp"

#include "app/app.hpp"

namespace selvane::app {

void handleHealthz(App&, http::Request&, http::ResponseWriter& w) {
    json::object o;
    o["status"] = "ok";
    writeJSON(w, 200, o);
}

void handleInfo(App& app, http::Request&, http::ResponseWriter& w) {
    // An encoding failure is cached too, as the text "null".
    std::call_once(app.infoBodyOnce, [&] { app.infoBody = encodeJSON(app.info.toJSON()).value_or("null") + "\n"; });
    writeEncodedJSON(w, 200, app.infoBody);
}

}  // namespace selvane::app
