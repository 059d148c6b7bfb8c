// Handler tests call a handler straight, but a request reaches it only
// through its row of the route table, which answers the methods the route
// does not take. This runs that row first, the way the router does.
#pragma once

#include "app/app.hpp"
#include "app/route_table.hpp"
#include "http/server.hpp"

namespace selvane::testing {

// True when the row of r's path answered (its 405); false when the handler
// is to run, or when no row has the path (a test's placeholder target).
inline bool routeTableAnswers(app::App& app, http::Request& r, http::ResponseWriter& w) {
    for (auto& row : app::buildRouteTable(app, nullptr)) {
        if (row.path != r.path) continue;
        bool reached = false;
        row.handler = [&reached](http::Request&, http::ResponseWriter&) { reached = true; };
        http::newRouter({std::move(row)})(r, w);
        return !reached;
    }
    return false;
}

}  // namespace selvane::testing
