// The HTTP server: Beast/Asio network threads read requests (5 s for the
// header lines), handlers run on a bounded worker pool and may block;
// replies of any size are streamed.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "core/http.hpp"

namespace selvane {

struct App;

// Exact paths plus the subtree entries "/thumbnails/" and "/".
struct Route {
    std::string path;
    Handler handler;
};

using Middleware = std::function<Handler(Handler next)>;

// Router of the route table: exact entry, else the longest subtree entry
// (a path ending in "/"); paths not in clean form answer 301 to the clean one.
Handler newRouter(std::vector<Route> routes);

// Adds Cache-Control: no-store for .html/.js/.css, "/" and "/api/" paths.
Handler cacheDisabled(Handler next);

class HttpServer {
public:
    struct Options {
        std::string host;
        int64_t port = 0;
        std::chrono::seconds headerTimeout{5};
        size_t workers = 0;  // 0: a default sized for blocking handlers
    };

    HttpServer(Options opts, Handler handler);
    ~HttpServer();

    // Binds and listens; fails with "listen on host:port: ..." or an
    // address-in-use error whose cause is errAddressInUse (see Service).
    Status listen();
    int64_t port() const;  // the bound port (useful with port 0 in tests)
    // Serves until shutdown; returns the serve error (none after shutdown).
    Status serve();
    // Stops accepting, closes idle connections and waits for running
    // requests up to the deadline; errDeadlineExceeded when it passed.
    Status shutdown(std::chrono::steady_clock::time_point deadline);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The route table of the application (one place; each subsystem adds rows).
std::vector<Route> buildRouteTable(App& app, Handler webFiles);

}  // namespace selvane
