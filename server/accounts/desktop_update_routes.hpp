// The desktop update routes: "/api/desktop-update/state" (GET),
// "/api/desktop-update/download" and "/api/desktop-update/apply" (POST).
// Each answers the manager's state; a message of the operation fills
// `error` when the state has none. The body is never read.
#pragma once

#include "app/app_fwd.hpp"
#include "http/request.hpp"

namespace selvane::accounts {

void handleDesktopUpdateState(app::App& app, http::Request& r, http::ResponseWriter& w);
void handleDesktopUpdateDownload(app::App& app, http::Request& r, http::ResponseWriter& w);
void handleDesktopUpdateApply(app::App& app, http::Request& r, http::ResponseWriter& w);

}  // namespace selvane::accounts
