// Listening, accepting, the start-up gate and shutdown. Connections are
// spread over a few event loops (one io_context and one thread each, see
// worker_threads.cpp); each connection (connection.cpp) then stays on its
// loop. Idle keep-alive connections and requests held at the start-up gate
// hold no thread; when an accept finds no descriptor left, the kept-alive
// connections idle longest are closed to make room for the new client.
#include "http/server.hpp"

#include <signal.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "core/build_settings.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "http/connection.hpp"
#include "http/server_core.hpp"

namespace selvane::http {

namespace httpimpl {

std::string lowerMessage(const boost::system::error_code& ec) { return toLower(ec.message()); }

// The errno is attached only for system-category codes; other categories keep just the lowered
// message.
Error netError(const boost::system::error_code& ec) {
    Error e(lowerMessage(ec));
    if (ec.category() == boost::system::system_category()) e.setErrno(ec.value());
    return e;
}

// A host containing ':' is an IPv6 literal and is bracketed: "::1" with 8080 gives "[::1]:8080".
std::string joinHostPort(const std::string& host, int64_t port) {
    if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, port);
    return fmt::format("{}:{}", host, port);
}

}  // namespace httpimpl

using namespace httpimpl;
using Clock = std::chrono::steady_clock;

namespace {

// Kept-alive connections closed each time an accept finds no descriptor.
constexpr size_t kIdleClosedPerTry = 16;

}  // namespace

// New connections go to the loops in turn, by a counter bumped on each accept. Every path through
// the handler re-arms the accept, at once or from the retry timer, so a single accept is pending
// at a time.
void HttpServer::Core::doAccept() {
    Loop& loop = *loops[nextLoop++ % loops.size()];
    acceptor->async_accept(asio::make_strand(*loop.io), [self = shared_from_this(), &loop](beast::error_code ec,
                                                                                         tcp::socket s) {
        // An abort or a closed acceptor comes from shutdown; the chain ends here without
        // re-arming.
        if (ec == asio::error::operation_aborted || !self->acceptor->is_open()) return;
        if (ec) {
            // The client left before it was accepted, so the accept is tried again right away.
            if (ec == asio::error::connection_aborted) {
                self->doAccept();
                return;
            }
            // Out of descriptors: the kept-alive connections idle longest
            // make room, and the accept is tried again once they are closed.
            if ((ec.value() == EMFILE || ec.value() == ENFILE) && ec.category() == boost::system::system_category() &&
                self->closeLongestIdle(kIdleClosedPerTry) > 0) {
                // The back-off is reset, and the 1 ms timer lets the closes posted to the
                // connections' strands run first.
                self->acceptDelay = std::chrono::milliseconds(0);
                self->acceptRetry->expires_after(std::chrono::milliseconds(1));
                self->acceptRetry->async_wait([self](beast::error_code e) {
                    if (!e) self->doAccept();
                });
                return;
            }
            // Out of memory, or nothing to close: wait a little and try again.
            self->acceptDelay = self->acceptDelay.count() == 0 ? std::chrono::milliseconds(5)
                                                                : std::min(self->acceptDelay * 2, std::chrono::milliseconds(1000));
            // The delay starts at 5 ms and doubles on each failure in a row (5, 10, 20 …) up to
            // 1000 ms.
            logf("http: Accept error: accept tcp {}: {}; retrying in {}ms", self->addr, lowerMessage(ec),
                 self->acceptDelay.count());
            self->acceptRetry->expires_after(self->acceptDelay);
            self->acceptRetry->async_wait([self](beast::error_code e) {
                if (!e) self->doAccept();
            });
            return;
        }
        // A successful accept ends any back-off.
        self->acceptDelay = std::chrono::milliseconds(0);
        std::shared_ptr<Conn> conn;
        {
            // The shuttingDown test and the registration share connMu with shutdown's snapshot, so
            // no connection is added after that snapshot. A socket refused here is closed when it
            // is destroyed.
            std::lock_guard lk(self->connMu);
            if (!self->shuttingDown) {
                conn = std::make_shared<Conn>(self, loop, ++self->nextConn, std::move(s));
                self->conns.emplace(conn->id, conn);
            }
        }
        // start runs on the new connection's own strand on the chosen loop.
        if (conn) asio::dispatch(conn->stream.get_executor(), [conn] { conn->start(); });
        self->doAccept();
    });
}

// A non-zero idleSince marks a kept-alive connection waiting for its next request. The oldest
// marks sort first; with 40 idle and most = 16, the 16 oldest are posted for closing. The count
// returned is of closes scheduled, not done.
size_t HttpServer::Core::closeLongestIdle(size_t most) {
    std::vector<std::pair<int64_t, std::shared_ptr<Conn>>> idle;
    {
        std::lock_guard lk(connMu);
        for (auto& [id, weak] : conns) {
            auto c = weak.lock();
            if (!c) continue;
            if (int64_t since = c->idleSince.load(); since != 0) idle.emplace_back(since, std::move(c));
        }
    }
    size_t n = std::min(most, idle.size());
    std::partial_sort(idle.begin(), idle.begin() + static_cast<std::ptrdiff_t>(n), idle.end(),
                      [](const auto& a, const auto& b) { return a.first < b.first; });
    for (size_t i = 0; i < n; ++i) {
        // Closed on its strand, and only if no request came meanwhile.
        asio::post(idle[i].second->stream.get_executor(), [c = idle[i].second] {
            // The state is checked again on the strand, because a request may have arrived since
            // the snapshot.
            if (c->state == ConnState::idle && c->idleSince != 0) c->close();
        });
    }
    return n;
}

HttpServer::HttpServer(Options opts, Handler handler) : opts_(std::move(opts)), core_(std::make_shared<Core>()) {
    core_->opts = opts_;
    core_->handler = std::move(handler);
    // Zero workers keeps the Core's default thread limit.
    if (opts_.workers > 0) core_->maxThreads = opts_.workers;
    size_t n = opts_.networkThreads;
    // The default is half the hardware threads, clamped to 2..4: 16 threads give 4, 2 give 2, and
    // an unknown count (0) gives 2.
    if (n == 0) n = std::clamp<size_t>(std::thread::hardware_concurrency() / 2, 2, 4);
    for (size_t i = 0; i < n; ++i) core_->loops.push_back(std::make_unique<Loop>());
    // The acceptor and its retry timer live on the first loop, where shutdown later closes them.
    core_->acceptor.emplace(*core_->loops[0]->io);
    core_->acceptRetry.emplace(*core_->loops[0]->io);
    auto [ctx, cancel] = Context::withCancel(Context::background());
    core_->baseCtx = ctx;
    core_->cancelBase = cancel;
    core_->addr = joinHostPort(opts_.host, opts_.port);
    // A zero option falls back to the build default.
    core_->stallTimeout = opts_.stallTimeout.count() > 0 ? opts_.stallTimeout : httpStallTimeout();
    core_->idleTimeout = opts_.idleTimeout.count() > 0 ? opts_.idleTimeout : httpIdleTimeout();
    core_->unauthBodies.setLimit(opts_.unauthBodyCeiling > 0 ? opts_.unauthBodyCeiling : httpUnauthBodyCeiling());
    core_->bodies.setLimit(opts_.bodyCeiling > 0 ? opts_.bodyCeiling : httpBodyCeiling());
    core_->peerWaits.setLimit(opts_.waitingThreads > 0 ? opts_.waitingThreads : httpWaitingThreads());
    // Before a thread blocks waiting on a peer, its loop is handed to another thread.
    core_->peerWaits.setBeforeBlock([core = core_.get()] { core->letLoopGoForPeer(); });
    struct sigaction pipe {};
    // SIGPIPE handling is read once, here. The reply writer masks the signal around sendfile only
    // when it was not ignored at this point.
    core_->pipeIgnored = ::sigaction(SIGPIPE, nullptr, &pipe) == 0 && pipe.sa_handler == SIG_IGN;
}

HttpServer::~HttpServer() {
    auto core = core_;
    bool needShutdown;
    {
        std::lock_guard lk(core->connMu);
        needShutdown = !core->shuttingDown;
    }
    // A deadline of now means shutdown does not wait for running requests; it cancels their
    // context at once.
    if (needShutdown) (void)shutdown(Clock::now());
    bool stragglers;
    {
        std::lock_guard lk(core->connMu);
        // stragglers records whether any request was still busy before the loops stop.
        stragglers = core->busy > 0;
    }
    core->cancelBase();
    // Dropping the work guard and stopping each io_context lets the loop threads return.
    for (auto& l : core->loops) {
        l->work.reset();
        l->io->stop();
    }
    std::vector<std::thread> threads;
    {
        std::lock_guard lk(core->threadsMu);
        // threadsStopped is set under threadsMu, and each parked spare thread is woken so it can
        // see it.
        core->threadsStopped = true;
        threads.swap(core->ioThreads);
        for (auto& [id, t] : core->helpers) threads.push_back(std::move(t));
        core->helpers.clear();
        for (auto& t : core->retired) threads.push_back(std::move(t));
        core->retired.clear();
        for (auto* spare : core->spares) spare->cv.notify_one();
    }
    core->threadsCv.notify_all();
    if (core->monitor.joinable()) core->monitor.join();
    // Threads are joined and the network objects destroyed only when no request is in flight.
    // Otherwise every thread is detached, and the shared core lives on through them.
    if (!stragglers && core->inHandler == 0) {
        for (auto& t : threads) t.join();
        core->acceptRetry.reset();
        core->acceptor.reset();
        for (auto& l : core->loops) l->io.reset();  // destroys what still waits on the network side
    } else {
        // A request outlived the shutdown: its thread keeps the server state
        // alive until the handler returns.
        for (auto& t : threads) t.detach();
    }
}

// This is the configured host:port text; with port 0 it still shows 0, while port() gives the
// bound port.
std::string HttpServer::address() const { return core_->addr; }

// Turns the start-up gate on; a later call replaces the pass paths and the handler.
void HttpServer::holdRequests(std::vector<std::string> passPaths, Handler passHandler) {
    std::lock_guard lk(core_->gateMu);
    core_->holding = true;
    core_->passPaths = std::move(passPaths);
    core_->passHandler = std::move(passHandler);
}

// The held connections are taken under gateMu and then run outside it, each on its own strand,
// with the main handler.
void HttpServer::releaseHeld() {
    std::vector<std::shared_ptr<Conn>> held;
    {
        std::lock_guard lk(core_->gateMu);
        core_->holding = false;
        held.swap(core_->held);
    }
    for (auto& c : held) asio::post(c->stream.get_executor(), [c] { c->runHandler(c->core->handler); });
}

// The port listen() actually bound, which differs from the options when port 0 was allowed.
int64_t HttpServer::port() const { return core_->boundPort; }

Status HttpServer::listen() {
    auto& core = *core_;
    if (core.listening) return fail("http server already listening");
    int64_t port = opts_.port;
    // Ports must be 1..65535; 0 is accepted only with allowPortZero, which lets the system pick a
    // port.
    if (port < 1 || port > 65535) {
        if (!(opts_.allowPortZero && port == 0)) return fail(fmt::format("listen tcp: address {}: invalid port", port));
    }
    beast::error_code ec;
    tcp::endpoint ep;
    // An empty host listens on the IPv6 any address; v6_only is turned off below, so IPv4 clients
    // are accepted as well.
    if (opts_.host.empty()) {
        ep = tcp::endpoint(tcp::v6(), static_cast<unsigned short>(port));
    } else {
        // A literal address is used as is. A name is resolved passively, the first IPv4 result is
        // preferred, and otherwise the first result is used.
        auto address = asio::ip::make_address(opts_.host, ec);
        if (!ec) {
            ep = tcp::endpoint(address, static_cast<unsigned short>(port));
        } else {
            tcp::resolver resolver(*core.loops[0]->io);
            auto results = resolver.resolve(opts_.host, std::to_string(port), tcp::resolver::passive, ec);
            if (ec || results.empty())
                return fail(wrap("listen tcp", wrap("lookup " + opts_.host, netError(ec))));
            ep = results.begin()->endpoint();
            for (const auto& e : results) {
                if (e.endpoint().address().is_v4()) {
                    ep = e.endpoint();
                    break;
                }
            }
        }
    }
    auto& acc = *core.acceptor;
    acc.open(ep.protocol(), ec);
    // Only the unspecified IPv6 address is made dual-stack; specific addresses keep the system
    // setting.
    if (!ec && ep.address().is_v6() && ep.address().is_unspecified()) acc.set_option(asio::ip::v6_only(false), ec);
    // Reuse of an address in TIME_WAIT only; never SO_REUSEPORT.
    if (!ec) acc.set_option(tcp::acceptor::reuse_address(true), ec);
    if (ec) return fail(wrap("listen tcp " + core.addr, wrap("socket", netError(ec))));
    acc.bind(ep, ec);
    if (ec) {
        // After a failed bind or listen the acceptor is closed again and listening stays false, so
        // listen() can be called once more.
        beast::error_code ignore;
        acc.close(ignore);
        return fail(wrap("listen tcp " + core.addr, wrap("bind", netError(ec))));
    }
    acc.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        beast::error_code ignore;
        acc.close(ignore);
        return fail(wrap("listen tcp " + core.addr, wrap("listen", netError(ec))));
    }
    // The port is read back from the socket, so a requested 0 yields the port the system chose.
    core.boundPort = acc.local_endpoint(ec).port();
    core.listening = true;
    return ok();
}

// start needs a successful listen() first and is refused after shutdown; a second call does
// nothing. Each work guard keeps its io_context running while it has nothing to do.
Status HttpServer::start() {
    auto& core = *core_;
    if (!core.listening) return fail("http server is not listening");
    {
        std::lock_guard lk(core.connMu);
        if (core.shuttingDown) return fail("http: Server closed");
    }
    if (core.started) return ok();
    core.started = true;
    {
        std::lock_guard lk(core.threadsMu);
        for (auto& l : core.loops) {
            l->work.emplace(asio::make_work_guard(*l->io));
            core.startLoopThread(*l);
        }
        core.monitor = std::thread([c = core_.get()] { c->monitorLoop(); });
    }
    // The first accept is armed only after every loop thread exists.
    core.doAccept();
    return ok();
}

// Blocks until shutdown sets serveEnded, and returns ok even when shutdown missed its deadline.
Status HttpServer::serve() {
    if (auto st = start(); !st) return st;
    std::unique_lock lk(core_->serveMu);
    core_->serveCv.wait(lk, [&] { return core_->serveEnded; });
    return ok();
}

Status HttpServer::shutdown(std::chrono::steady_clock::time_point deadline) {
    auto core = core_;
    std::vector<std::shared_ptr<Conn>> conns;
    {
        std::unique_lock lk(core->connMu);
        if (core->shuttingDown) {
            // A second caller waits for the first one.
            bool done = core->connCv.wait_until(lk, deadline, [&] { return core->shutdownDone; });
            if (!done) return fail(errDeadlineExceeded());
            return ok();
        }
        // The snapshot is taken under the same lock as the flag, so it includes every registered
        // connection.
        core->shuttingDown = true;
        for (auto& [id, weak] : core->conns)
            if (auto c = weak.lock()) conns.push_back(std::move(c));
    }
    // Requests still held at the start-up gate never run.
    std::vector<std::shared_ptr<Conn>> held;
    {
        std::lock_guard lk(core->gateMu);
        held.swap(core->held);
    }
    // Held requests are dropped on their own strands and never reach a handler.
    for (auto& c : held) asio::post(c->stream.get_executor(), [c] { c->abandon(); });
    held.clear();
    if (core->started) {
        // The acceptor is closed on the first loop, where its accept runs. The pending accept then
        // ends with an abort and does not re-arm, and cancelling the timer stops a back-off retry.
        asio::post(*core->loops[0]->io, [core] {
            beast::error_code ec;
            core->acceptor->close(ec);
            core->acceptRetry->cancel();
        });
        // Only idle connections close now. Busy ones finish their request, and their reply carries
        // Connection: close because shuttingDown is set.
        for (auto& c : conns) {
            asio::post(c->stream.get_executor(), [c] {
                if (c->state == ConnState::idle) c->close();
            });
        }
    } else {
        // No loop thread runs before start(), so the acceptor is closed here directly.
        beast::error_code ec;
        core->acceptor->close(ec);
    }
    conns.clear();

    Status result = ok();
    {
        std::unique_lock lk(core->connMu);
        // Waits for busy to reach zero; on timeout the result is a deadline error, and the base
        // context is then cancelled.
        if (!core->connCv.wait_until(lk, deadline, [&] { return core->busy == 0; })) result = fail(errDeadlineExceeded());
    }
    if (!result) core->cancelBase();  // requests still running see their context end
    {
        std::lock_guard lk(core->connMu);
        // shutdownDone releases callers waiting in a second shutdown, and serveEnded releases
        // serve().
        core->shutdownDone = true;
    }
    core->connCv.notify_all();
    {
        std::lock_guard lk(core->serveMu);
        core->serveEnded = true;
    }
    core->serveCv.notify_all();
    return result;
}

}  // namespace selvane::http
