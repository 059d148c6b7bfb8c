// The route table of the application and the HTTP server built over it.
#pragma once

#include <memory>
#include <vector>

#include "app/app_fwd.hpp"
#include "http/server.hpp"

namespace selvane::app {

// The server of the application: route table, static file routes and the
// middleware (view-mode redirect, then authentication, then the router).
// Logs its three start-up lines. Not yet listening.
std::unique_ptr<http::HttpServer> newHTTPServer(App& app, http::Handler webFiles);

// The route table of the application (one place; each subsystem adds rows).
std::vector<http::Route> buildRouteTable(App& app, http::Handler webFiles);

}  // namespace selvane::app
