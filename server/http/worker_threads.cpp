// The threads of the event loops. Handlers run on loop threads and may block
// on the database or a child process: a monitor adds a helper thread to a
// loop whose threads all sit in handlers that made no progress for a tick,
// up to a bound; threads waiting on a slow peer's socket do not count
// against that bound (only against a high safety cap), so slow clients
// cannot starve new requests. A helper leaves its loop as soon as another
// thread of it is free (two free threads on one loop pass each event to
// each other, a wake-up per event), unless the monitor found the loop
// stalled within the last second: its handlers block without saying so,
// and the next may too. It then waits as a spare, so the next loop that needs a
// helper gets one without a thread start, and retires after a second
// unused. Once a stretch of requests is over, the same monitor gives the
// owner its idle notice (Options::onLoadIdle). An exception that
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
    if (threadsStopped) return;
    if (!spares.empty()) {
        Spare* spare = spares.back();
        spares.pop_back();
        spare->loop = &loop;
        ++loop.threads;
        spare->cv.notify_one();
        return;
    }
    size_t total = threadsTotal, waiting = std::min<size_t>(parked, total);
    if (threadsStopped || total >= std::max(kThreadCap, maxThreads + loops.size())) return;
    if (total - waiting >= maxThreads + loops.size()) return;
    ++threadsTotal;
    ++loop.threads;
    std::thread t([self = shared_from_this(), &loop]() mutable {
        self->helperLoop(&loop);
        self.reset();
    });
    auto id = t.get_id();
    helpers.emplace(id, std::move(t));
}

void HttpServer::Core::topUpNow(Loop& loop) {
    std::lock_guard lk(threadsMu);
    if (loop.inHandler >= loop.threads) spawnHelper(loop);
}

void HttpServer::Core::helperLoop(Loop* loop) {
    constexpr auto kKeep = std::chrono::seconds(1);
    for (;;) {
        runGuarded(*loop, [&] { loop->io->run_one_for(kKeep); });
        if (loop->io->stopped()) return;
        if (loop->threads <= loop->inHandler + 1) continue;
        auto now = std::chrono::steady_clock::now().time_since_epoch();
        if (now - std::chrono::steady_clock::duration(loop->stalledAt.load()) < kKeep) continue;
        std::unique_lock lk(threadsMu);
        if (threadsStopped) return;
        // Checked again under the lock topUpNow holds, so a handler that
        // has just begun to wait on a peer still leaves a free thread.
        if (loop->threads <= loop->inHandler + 1) continue;
        --loop->threads;
        Spare self;
        spares.push_back(&self);
        self.cv.wait_for(lk, kKeep, [&] { return self.loop || threadsStopped; });
        if (self.loop) {
            loop = self.loop;
            continue;
        }
        std::erase(spares, &self);
        if (threadsStopped) return;
        --threadsTotal;
        auto it = helpers.find(std::this_thread::get_id());
        if (it != helpers.end()) {
            retired.push_back(std::move(it->second));
            helpers.erase(it);
        }
        return;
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
            // Every thread of the loop is in a handler and none finished since
            // the last tick: they may all be blocked, so add one.
            if (l->inHandler >= l->threads && done == l->seen) {
                l->stalledAt = now.time_since_epoch().count();
                spawnHelper(*l);
            }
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
