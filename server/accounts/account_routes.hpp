// The account routes: login, registration, logout, session state, session
// restore and change of password.
#pragma once

#include "http/request.hpp"
#include "app/app_fwd.hpp"

namespace selvane::accounts {


void handleLogin(app::App& app, http::Request& r, http::ResponseWriter& w);
void handleRegister(app::App& app, http::Request& r, http::ResponseWriter& w);
void handleLogout(app::App& app, http::Request& r, http::ResponseWriter& w);
void handleSession(app::App& app, http::Request& r, http::ResponseWriter& w);
void handleRestoreSession(app::App& app, http::Request& r, http::ResponseWriter& w);
void handleChangePassword(app::App& app, http::Request& r, http::ResponseWriter& w);

// True when the central service relayed the request (its session or node header).
bool isCenterProxiedRequest(const http::Request& r);

}  // namespace selvane::accounts
