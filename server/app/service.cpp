/*
 * Runs the application as a service in a fixed order: NewService builds an empty App and an HTTP
 * server that holds every request but /healthz; Start binds the port and starts the server; init
 * builds the App through initApp, releases held requests and runs serve on its own thread;
 * Shutdown stops the server and closes the App. A done flag under doneMu_ is set once, by
 * whichever of the serve thread or Shutdown finishes first, and wakes waitDone and waitDoneFor
 * callers. mu_ guards started_ and initialized_, shutdownMu_ guards the three-step shutdownState_.
 */
#include "app/route_table.hpp"
#include "app/service.hpp"

#include "accounts/desktop_update.hpp"

#include <unistd.h>

#include <cerrno>

#include "app/info_routes.hpp"
#include "app/process_env.hpp"
#include "http/file_server.hpp"
#include "http/server.hpp"
#include "core/log.hpp"
#include "core/text.hpp"

namespace selvane::app {

namespace {

std::string joinHostPort(const std::string& host, int64_t port) {
    if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, port);
    return fmt::format("{}:{}", host, port);
}

}  // namespace

Options DefaultOptions() {
    Options o;
    o.host = envOrDefault("SELVANE_HOST", "0.0.0.0");
    // A missing, non-numeric or non-positive SELVANE_PORT gives 51345.
    o.port = envOrDefaultInt("SELVANE_PORT", 51345);
    return o;
}

ServerInfo NewServerInfo(std::string bindHost, int64_t port) {
    ServerInfo info;
    char host[256] = {};
    // Passing one byte less than the buffer keeps a zero terminator even when the name is
    // truncated; on failure hostname stays empty.
    if (::gethostname(host, sizeof host - 1) == 0) info.hostname = host;
    info.bindHost = std::move(bindHost);
    info.port = port;
    info.lanIP = localIPv4();
    info.startedAt = Time::now();
    return info;
}

bool isAddressInUseError(const Error& err) {
    // Three tests, in order: the error's identity, then its errno (EADDRINUSE or EEXIST), then the
    // phrase in any message along the cause chain, ignoring case.
    if (err.is(kErrAddressInUse)) return true;
    int e = err.sysErrno();
    if (e == EADDRINUSE || e == EEXIST) return true;
    for (const Error* cur = &err; cur; cur = cur->cause()) {
        if (contains(toLower(cur->message()), "address already in use")) return true;
    }
    return false;
}

Result<std::unique_ptr<Service>> Service::NewService(Options opts, DataPaths paths) {
    // Empty data paths are the one hard failure; host and port fall back instead.
    if (paths.empty()) return fail("data dir is empty");
    std::string host = trim(opts.host);
    if (host.empty()) host = envOrDefault("SELVANE_HOST", "0.0.0.0");
    int64_t port = opts.port;
    // Not range-tested again: an environment port above 65535 fails at listen.
    if (port < 1 || port > 65535) port = envOrDefaultInt("SELVANE_PORT", 51345);

    std::unique_ptr<Service> svc(new Service());
    svc->info_ = NewServerInfo(host, port);
    // The application object is built by Init once the port is ours; the HTTP
    // server only needs its identity and the data paths now.
    svc->app_ = std::make_unique<App>();
    // The App gets its own copy of the info; init copies it back after initApp, which may change
    // it.
    svc->app_->info = svc->info_;
    svc->app_->paths = std::move(paths);
    // The embedded tree is compiled in, so taking it cannot fail here.
    http::Handler webFiles = opts.webFiles ? std::move(opts.webFiles) : http::embeddedWebFileServer();
    svc->server_ = newHTTPServer(*svc->app_, std::move(webFiles));
    // Until Init is done only the health check answers (a second start's
    // probe must not time out on it); every other request waits.
    svc->server_->holdRequests({"/healthz"}, [app = svc->app_.get()](http::Request& r, http::ResponseWriter& w) {
        handleHealthz(*app, r, w);
    });
    return svc;
}

Service::~Service() {
    // Joins the serve thread, which ends only once the server has stopped.
    if (serveThread_.joinable()) serveThread_.join();
}

Status Service::Start() {
    std::lock_guard lk(mu_);
    if (started_) return fail("selvane service already started");
    auto st = server_->listen();
    if (!st) {
        std::string addr = joinHostPort(info_.bindHost, info_.port);
        const Error& err = st.error();
        if (isAddressInUseError(err)) {
            // An error already in the "<address-in-use name>: ..." form is passed on unchanged;
            // any other address-in-use error is replaced by that form with errAddressInUse as its
            // cause, so the launch code can recognize it.
            if (err.is(kErrAddressInUse) && startsWith(err.message(), kErrAddressInUse.name)) return st;
            return fail(Error::withCause(fmt::format("{}: {}", kErrAddressInUse.name, addr), errAddressInUse()));
        }
        if (startsWith(err.message(), "listen on ")) return st;
        return fail(wrap("listen on " + addr, err));
    }
    if (auto st = server_->start(); !st) return st;
    // started_ is set only when both listen and start succeed, so a failed Start can be called
    // again.
    started_ = true;
    return ok();
}

Status Service::init() {
    {
        std::lock_guard lk(mu_);
        if (!started_) return fail("selvane service not started");
        if (initialized_) return fail("selvane service already initialized");
        // initialized_ is set before initApp runs, so after a failed initApp a second init returns
        // "already initialized" instead of retrying.
        initialized_ = true;
    }
    if (auto st = initApp(*app_, info_, app_->paths); !st) return st;
    info_ = app_->info;
    // Held requests are released only after the App is complete, so they never reach a half-built
    // App.
    server_->releaseHeld();
    serveThread_ = std::thread([this] {
        auto result = server_->serve();
        // After Shutdown stopped the server, Shutdown itself fires done.
        if (stopping_) return;
        finish(result);
    });
    // The restart hook is set after initApp, since it is attached to the App's desktopUpdate
    // object.
    configureDesktopUpdateRestart();
    return ok();
}

Status Service::Shutdown(std::chrono::steady_clock::time_point deadline) {
    {
        std::unique_lock lk(shutdownMu_);
        if (shutdownState_ != 0) {
            // A second or concurrent caller waits for the first shutdown to finish and returns ok,
            // not the first caller's result.
            shutdownCv_.wait(lk, [&] { return shutdownState_ == 2; });
            return ok();
        }
        shutdownState_ = 1;
    }
    bool started;
    {
        std::lock_guard lk(mu_);
        started = started_;
    }
    Status result = ok();
    if (started) {
        // stopping_ is set before the server stops, so the serve thread returns without calling
        // finish and the done signal below comes from Shutdown.
        stopping_ = true;
        result = server_->shutdown(deadline);
    }
    // A request still running past the deadline keeps its own lease; the
    // pool refuses new ones from here on.
    app_->close();
    // If the serve thread already finished with an error, that result stays: finish ignores every
    // call after the first.
    finish(ok());
    {
        std::lock_guard lk(shutdownMu_);
        shutdownState_ = 2;
    }
    shutdownCv_.notify_all();
    return result;
}

void Service::finish(Status result) {
    std::lock_guard lk(doneMu_);
    // Only the first result counts; a later ok or error changes nothing.
    if (done_) return;
    if (!result) serveErr_ = result.error();
    done_ = true;
    doneCv_.notify_all();
}

std::string Service::EntryURL() const {
    // The LAN address is preferred, so other devices can use the URL; without one it falls back to
    // loopback.
    if (!info_.lanIP.empty()) return fmt::format("http://{}:{}", info_.lanIP, info_.port);
    return fmt::format("http://127.0.0.1:{}", info_.port);
}

void Service::waitDone() {
    std::unique_lock lk(doneMu_);
    doneCv_.wait(lk, [&] { return done_; });
}

bool Service::waitDoneFor(std::chrono::milliseconds d) {
    std::unique_lock lk(doneMu_);
    // Returns true if done was set within d, false on timeout.
    return doneCv_.wait_for(lk, d, [&] { return done_; });
}

std::optional<Error> Service::serveErr() {
    std::lock_guard lk(doneMu_);
    return serveErr_;
}

std::function<void()> Service::restartOperation() {
    return [this] {
        // Each call starts its own detached thread that captures this, so the Service must outlive
        // it; it waits 250 ms, then shuts down with a five-second deadline and discards the
        // result.
        std::thread([this] {
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
            (void)Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(5));
        }).detach();
    };
}

void Service::configureDesktopUpdateRestart() {
    // Nothing is set when the App has no desktopUpdate object.
    if (app_ && app_->desktopUpdate) app_->desktopUpdate->setRestartFunc(restartOperation());
}

}  // namespace selvane::app
