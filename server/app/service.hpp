// The running server: identity, application object, HTTP server and its
// listener, once-only shutdown and the done signal.
//
// Start-up order (see docs/architecture.md): NewService builds the identity
// and the HTTP server over a not yet built application object; Start binds
// the port and starts serving behind a gate (/healthz answers, every other
// request waits); only then Init builds the application object (database,
// restores, background work) and opens the gate. So a second process that
// finds the port taken never touches the running instance's data directory,
// and its probe finds a running instance even during a slow start.
#pragma once

#include <chrono>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "app/app.hpp"
#include "core/error.hpp"
#include "http/request.hpp"

namespace selvane::http {
class HttpServer;
}

namespace selvane::app {

struct Options {
    std::string host;
    int64_t port = 0;
    http::Handler webFiles;  // empty: the embedded web client
};

// Host from SELVANE_HOST else "0.0.0.0", port from SELVANE_PORT else 51345.
Options DefaultOptions();
// Host name, bind host, port, LAN address and start time (UTC).
ServerInfo NewServerInfo(std::string bindHost, int64_t port);
// A listen failure caused by an address already in use.
bool isAddressInUseError(const Error& err);

class Service {
public:
    // Blank host and a port outside 1..65535 fall back to the environment.
    // The data paths are the ones the process resolved at start.
    static Result<std::unique_ptr<Service>> NewService(Options opts, DataPaths paths);
    ~Service();

    // Binds, listens and serves behind the start-up gate. Errors: "selvane service already started",
    // "selvane address already in use: <addr>" (cause errAddressInUse),
    // "listen on <addr>: ...".
    Status Start();
    // Builds the application object (its errors unchanged), opens the gate
    // and starts the serve task. Call once, after Start succeeded.
    Status init();
    // Once only; a second caller waits for the first and gets no error.
    // Drains the HTTP server until the deadline (errDeadlineExceeded when it
    // passed), closes the application object in any case, then fires done.
    Status Shutdown(std::chrono::steady_clock::time_point deadline);

    // "http://<lan>:<port>", else "http://127.0.0.1:<port>".
    std::string EntryURL() const;
    const ServerInfo& info() const { return info_; }
    App& app() { return *app_; }
    int64_t port() const { return info_.port; }

    // Blocks until the service has ended.
    void waitDone();
    bool waitDoneFor(std::chrono::milliseconds d);
    // The error serving ended with; none for a normal end.
    std::optional<Error> serveErr();

    // The operation an applied desktop update calls: after 250 ms, Shutdown
    // with 5 s, on a thread of its own; returns at once.
    std::function<void()> restartOperation();

private:
    Service() = default;
    void finish(Status result);
    void configureDesktopUpdateRestart();

    ServerInfo info_;
    std::unique_ptr<App> app_;             // declared before server_: outlives it
    std::unique_ptr<http::HttpServer> server_;
    std::thread serveThread_;

    std::mutex mu_;  // started_ only
    bool started_ = false;
    bool initialized_ = false;
    std::atomic<bool> stopping_{false};  // set before the HTTP server is shut down

    std::mutex shutdownMu_;
    std::condition_variable shutdownCv_;
    int shutdownState_ = 0;  // 0 not begun, 1 running, 2 finished

    std::mutex doneMu_;
    std::condition_variable doneCv_;
    bool done_ = false;
    std::optional<Error> serveErr_;
};

}  // namespace selvane::app
