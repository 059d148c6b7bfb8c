// "/api/settings/state": the player shortcut bindings of the session user.
#pragma once

#include "http/request.hpp"
#include "app/app_fwd.hpp"

namespace selvane::api {


// GET reads, POST replaces the whole binding set (the route table takes no
// other method).
void handleSettingsState(app::App& app, http::Request& r, http::ResponseWriter& w);
void handleGetSettingsState(app::App& app, http::Request& r, http::ResponseWriter& w);
void handleUpdateSettingsState(app::App& app, http::Request& r, http::ResponseWriter& w);

}  // namespace selvane::api
