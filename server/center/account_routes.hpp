// The account routes: login, registration, logout, session state, session
// restore and change of password.
#pragma once

#include "core/http.hpp"

namespace selvane {

struct App;

void handleLogin(App& app, Request& r, ResponseWriter& w);
void handleRegister(App& app, Request& r, ResponseWriter& w);
void handleLogout(App& app, Request& r, ResponseWriter& w);
void handleSession(App& app, Request& r, ResponseWriter& w);
void handleRestoreSession(App& app, Request& r, ResponseWriter& w);
void handleChangePassword(App& app, Request& r, ResponseWriter& w);

// True when the central service relayed the request (its session or node header).
bool isCenterProxiedRequest(const Request& r);

}  // namespace selvane
