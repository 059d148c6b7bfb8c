// The HTTP server: Beast/Asio event loops read request headers (5 s for the
// header lines) and the start of bodies asynchronously; handlers run on the
// loop threads, which a monitor tops up while handlers block (bounded;
// threads waiting on a slow peer's socket do not count, and have a bound of
// their own); replies of any size are streamed. Every blocking socket wait
// ends after the no-progress limit; one descriptor per connection, and when
// descriptors run out the kept-alive connections idle longest make room.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "http/request.hpp"

namespace selvane::http {

// One row of the route table: an exact path, or a subtree entry such as
// "/thumbnails/" and "/".
struct Route {
    std::string path;
    Handler handler;
    // The methods the route takes, in the order its Allow header names them;
    // empty takes every method. Any other answers 405 before the handler runs.
    std::vector<std::string> methods = {};
    // Headers every answer of the route carries, its 405 included.
    std::vector<std::pair<std::string, std::string>> headers = {};
};

using Middleware = std::function<Handler(Handler next)>;

// Router of the route table: exact entry, else the longest subtree entry
// (a path ending in "/"); paths not in clean form answer 301 to the clean one.
// A method the matched row does not take answers 405 with the row's Allow.
Handler newRouter(std::vector<Route> routes);

// Adds Cache-Control: no-store for .html/.js/.css, "/" and "/api/" paths.
Handler cacheDisabled(Handler next);

enum class BodyAccess {
    // The start of the body (up to the JSON limit) is read before the
    // handler runs, on the event loop (100 Continue sent there) and within
    // the server's ceiling for such bodies; one past the ceiling answers 503.
    readAhead,
    // A public route before sign-in: the whole body, at most
    // kMaxUnauthBody, is read before the handler runs, on the event loop and
    // within the server's ceiling for such bodies. A longer one answers 413,
    // one past the ceiling 503; neither is read.
    beforeSignIn,
    // Not read ahead, and 100 Continue only once the handler reads; a rest
    // the handler left unread ends the connection instead of being drained.
    onDemand,
};

inline constexpr size_t kMaxUnauthBody = 64 * 1024;

class HttpServer {
public:
    struct Options {
        std::string host;
        int64_t port = 0;
        std::chrono::seconds headerTimeout{5};
        size_t workers = 0;         // most handlers running at once; 0: a default sized for blocking handlers
        size_t networkThreads = 0;  // event loops; 0: half the cores, 2..4
        bool allowPortZero = false; // tests: port 0 picks a free port
        // A socket wait of a running request with no byte moved for this long
        // ends the connection; 0: the SELVANE_HTTP_STALL_SECONDS build setting.
        std::chrono::milliseconds stallTimeout{0};
        // How a request's body is read (see BodyAccess); asked on the event
        // loop, so it must be cheap and never block. Unset: readAhead.
        std::function<BodyAccess(const Request&)> bodyAccess;
        // Body bytes held at once for beforeSignIn requests, over all
        // connections; 0: the SELVANE_HTTP_UNAUTH_BODY_BYTES build setting.
        size_t unauthBodyCeiling = 0;
        // Body bytes held at once for readAhead requests, over all
        // connections; 0: the SELVANE_HTTP_BODY_BYTES build setting.
        size_t bodyCeiling = 0;
        // Handler threads that may wait on slow peers at once (a body that
        // does not come, a reply not read); a wait past it fails at once and
        // ends the connection. 0: the SELVANE_HTTP_WAITING_THREADS build setting.
        size_t waitingThreads = 0;
        // How long a kept-alive connection waits for its next request; 0: the
        // SELVANE_HTTP_IDLE_SECONDS build setting.
        std::chrono::milliseconds idleTimeout{0};
        // Connections handed to another protocol (a WebSocket): a request with
        // an "Upgrade" header, no body and nothing sent after it is offered to
        // upgradeWanted (asked on the event loop: cheap, never blocking); when
        // it says yes, upgrade owns the socket descriptor from then on (it
        // must not block either) and the server forgets the connection.
        std::function<bool(const Request&)> upgradeWanted;
        std::function<void(Request, int fd)> upgrade;
        // Called once after each stretch of requests, when no handler has run
        // for loadIdleAfter: work best left until the load has gone (giving
        // freed memory back). It runs on the server's monitor thread, which
        // starts no helper thread meanwhile, so it must be short.
        std::function<void()> onLoadIdle;
        std::chrono::milliseconds loadIdleAfter{1000};
    };

    HttpServer(Options opts, Handler handler);
    ~HttpServer();  // shuts down at once if shutdown() was not called

    // "host:port" as listened on.
    std::string address() const;
    // The start-up gate, set before start(): until releaseHeld(), requests
    // whose path is one of passPaths go to passHandler and all others wait,
    // holding no thread. releaseHeld() hands them to the handler; shutdown()
    // closes those still waiting.
    void holdRequests(std::vector<std::string> passPaths, Handler passHandler);
    void releaseHeld();
    // Binds and listens (no SO_REUSEPORT). A failure reads like
    // "listen tcp 0.0.0.0:51345: bind: address already in use" and keeps the
    // errno (EADDRINUSE) for isAddressInUseError; a port outside 1..65535
    // fails with "listen tcp: address 70000: invalid port".
    Status listen();
    int64_t port() const;  // the bound port (useful with port 0 in tests)
    // Starts serving on background threads and returns.
    Status start();
    // Serves until shutdown; returns the serve error (none after shutdown).
    Status serve();
    // Stops accepting, closes idle connections and waits for running
    // requests up to the deadline; errDeadlineExceeded when it passed (the
    // requests still running then have their contexts ended and may finish
    // safely later).
    Status shutdown(std::chrono::steady_clock::time_point deadline);

    struct Core;

private:
    Options opts_;
    std::shared_ptr<Core> core_;
};

}  // namespace selvane::http
