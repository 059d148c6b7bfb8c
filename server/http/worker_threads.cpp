// The threads of the event loops. Handlers run on loop threads and may block
// on the database or a child process: a monitor adds a helper thread to a
// loop whose threads all sit in handlers that made no progress for a tick,
// up to a bound; threads waiting on a slow peer's socket do not count
// against that bound (only against a high safety cap), so slow clients
// cannot starve new requests. A helper retires after a second with nothing
// to run, or with its loop never all in handlers. Once a stretch of
// requests is over, the same monitor gives the owner its idle notice
// (Options::onLoadIdle). An exception that
// escapes a completion handler is logged and the loop goes on: one bad
// connection never ends the process.
#include <algorithm>
#include <exception>

#include "core/log.hpp"
#include "http/server_core.hpp"

namespace selvane::http {

using httpimpl::Loop;
using httpimpl::kThreadCap;

namespace {

// Runs one turn of the loop (all of it, or one handler for up to a
// second); false once the loop is stopped.
template <class Turn>
void runGuarded(Loop& loop, Turn turn) {
    for (;;) {
        try {
            turn();
            return;
        } catch (const std::exception& e) {
            logf("http: event loop: {}", e.what());
        } catch (...) {
            logf("http: event loop: unknown exception");
        }
        if (loop.io->stopped()) return;
    }
}

}  // namespace

void HttpServer::Core::startLoopThread(Loop& loop) {
    ++threadsTotal;
    ++loop.threads;
    // The thread shares ownership: a handler still running after the server
    // object is gone must find its loop intact.
    ioThreads.emplace_back([self = shared_from_this(), &loop]() mutable {
        runGuarded(loop, [&] { loop.io->run(); });
        self.reset();
    });
}

void HttpServer::Core::spawnHelper(Loop& loop) {
    // Threads waiting on a peer's socket do not count against the bound:
    // slow readers and senders must not starve the rest.
    size_t total = threadsTotal, waiting = std::min<size_t>(parked, total);
    if (threadsStopped || total >= std::max(kThreadCap, maxThreads + loops.size())) return;
    if (total - waiting >= maxThreads + loops.size()) return;
    ++threadsTotal;
    ++loop.threads;
    std::thread t([self = shared_from_this(), &loop]() mutable {
        self->helperLoop(loop);
        self.reset();
    });
    auto id = t.get_id();
    helpers.emplace(id, std::move(t));
}

void HttpServer::Core::topUpNow(Loop& loop) {
    std::lock_guard lk(threadsMu);
    if (loop.inHandler >= loop.threads) {
        loop.fullAt = std::chrono::steady_clock::now().time_since_epoch().count();
        spawnHelper(loop);
    }
}

void HttpServer::Core::helperLoop(Loop& loop) {
    constexpr auto kKeep = std::chrono::seconds(1);
    for (;;) {
        size_t ran = 0;
        runGuarded(loop, [&] { ran = loop.io->run_one_for(kKeep); });
        if (loop.io->stopped()) return;
        // A helper that found nothing to run for a second retires, and so
        // does one whose loop was never all in handlers for a second (one
        // that stalled once, say): a second thread on a loop that keeps up
        // only adds hand-offs, each event waking the other thread. One that
        // retired after each handler would be started anew for the next
        // blocking handler, a thread start per request under load.
        auto now = std::chrono::steady_clock::now().time_since_epoch();
        bool unneeded = now - std::chrono::steady_clock::duration(loop.fullAt.load()) >= kKeep;
        if ((ran == 0 || unneeded) && loop.threads > loop.inHandler + 1) {
            std::lock_guard lk(threadsMu);
            if (threadsStopped) return;
            if (loop.threads > loop.inHandler + 1) {
                --loop.threads;
                --threadsTotal;
                auto it = helpers.find(std::this_thread::get_id());
                if (it != helpers.end()) {
                    retired.push_back(std::move(it->second));
                    helpers.erase(it);
                }
                return;
            }
        }
    }
}

void HttpServer::Core::monitorLoop() {
    std::unique_lock lk(threadsMu);
    // The idle notice: the last tick with a handler running or finished,
    // and whether a stretch of requests has gone unnoticed since.
    auto lastBusy = std::chrono::steady_clock::now();
    bool loadUnnoticed = false;
    while (!threadsStopped) {
        threadsCv.wait_for(lk, std::chrono::milliseconds(20));
        if (threadsStopped) break;
        for (auto& t : retired) t.join();
        retired.clear();
        bool busy = inHandler > 0;
        auto now = std::chrono::steady_clock::now();
        for (auto& l : loops) {
            uint64_t done = l->handled;
            if (l->inHandler >= l->threads) l->fullAt = now.time_since_epoch().count();
            // Every thread of the loop is in a handler and none finished since
            // the last tick: they may all be blocked, so add one.
            if (l->inHandler >= l->threads && done == l->seen) spawnHelper(*l);
            busy = busy || done != l->seen;
            l->seen = done;
        }
        if (!opts.onLoadIdle) continue;
        if (busy) {
            lastBusy = now;
            loadUnnoticed = true;
        } else if (loadUnnoticed && now - lastBusy >= opts.loadIdleAfter) {
            loadUnnoticed = false;
            lk.unlock();
            opts.onLoadIdle();
            lk.lock();
        }
    }
}

}  // namespace selvane::http
