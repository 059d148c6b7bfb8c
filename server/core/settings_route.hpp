// "/api/settings/state": the player shortcut bindings of the session user.
#pragma once

#include "core/http.hpp"

namespace selvane {

struct App;

// GET reads, POST replaces the whole binding set; other methods 405.
void handleSettingsState(App& app, Request& r, ResponseWriter& w);
void handleGetSettingsState(App& app, Request& r, ResponseWriter& w);
void handleUpdateSettingsState(App& app, Request& r, ResponseWriter& w);

}  // namespace selvane
