// The threads of the event loops. Handlers run on loop threads and may block
// on the database or a child process: a monitor adds a helper thread to a
// loop whose threads all sit in handlers that made no progress for a tick,
// up to a bound; threads waiting on a slow peer's socket do not count
// against that bound (they have one of their own, Options::waitingThreads,
// under a high safety cap), so slow clients cannot starve new requests. A helper retires after a second with nothing
// to run, or with its loop never all in handlers. A handler that says it
// waits on another server (a relay), or that is about to block on its own
// client's socket, lets its loop go instead: the loop gets a spare or a new
// thread only when it has no other free one, and the handler's thread
// becomes a spare once it is done. Once a stretch of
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

// Runs one handler of the loop (waiting up to a second for it when the
// turn says so) and returns how many ran; an exception that escapes a
// completion handler is logged and counts as one, so the caller looks at
// the thread's state after every handler.
template <class Turn>
size_t runGuarded(Turn turn) {
    try {
        return turn();
    } catch (const std::exception& e) {
        logf("http: event loop: {}", e.what());
    } catch (...) {
        logf("http: event loop: unknown exception");
    }
    return 1;
}

// The loop this thread runs, and the one it let go while its handler waits
// on a peer.
thread_local Loop* tlsRunning = nullptr;
thread_local Loop* tlsLetGo = nullptr;

}  // namespace

void HttpServer::Core::startLoopThread(Loop& loop) {
    ++threadsTotal;
    ++loop.threads;
    // The thread shares ownership: a handler still running after the server
    // object is gone must find its loop intact.
    ioThreads.emplace_back([self = shared_from_this(), &loop]() mutable {
        self->runLoops(&loop, false);
        self.reset();
    });
}

bool HttpServer::Core::leftLoopForPeer() const { return tlsLetGo != nullptr; }

void HttpServer::Core::giveRunner(Loop& loop) {
    if (threadsStopped) return;
    if (!spares.empty()) {
        Spare* spare = spares.back();
        spares.pop_back();
        spare->loop = &loop;
        ++loop.threads;
        spare->cv.notify_one();
        return;
    }
    spawnHelper(loop);
}

void HttpServer::Core::spawnHelper(Loop& loop) {
    // Threads waiting on a peer's socket do not count against the bound
    // (their own bound is kept where they wait): slow readers and senders
    // must not starve the rest.
    size_t total = threadsTotal, waiting = std::min<size_t>(peerWaits.count(), total);
    if (threadsStopped || total >= std::max(kThreadCap, maxThreads + loops.size())) return;
    if (total - waiting >= maxThreads + loops.size()) return;
    ++threadsTotal;
    ++loop.threads;
    std::thread t([self = shared_from_this(), &loop]() mutable {
        self->runLoops(&loop, true);
        self.reset();
    });
    auto id = t.get_id();
    helpers.emplace(id, std::move(t));
}

void HttpServer::Core::letLoopGoForPeer() {
    if (tlsRunning && !tlsLetGo) topUpNow(*tlsRunning);
}

void HttpServer::Core::topUpNow(Loop& loop) {
    std::lock_guard lk(threadsMu);
    if (tlsLetGo == &loop) return;  // let go already
    if (tlsRunning != &loop || tlsLetGo) {
        // Not one of the loop's own threads: the loop gets a helper at once
        // when every thread of it is in a handler.
        if (loop.inHandler >= loop.threads) {
            loop.fullAt = std::chrono::steady_clock::now().time_since_epoch().count();
            spawnHelper(loop);
        }
        return;
    }
    tlsLetGo = &loop;
    --loop.threads;
    --loop.inHandler;
    if (loop.inHandler >= loop.threads) giveRunner(loop);
}

void HttpServer::Core::runLoops(Loop* loop, bool helper) {
    constexpr auto kKeep = std::chrono::seconds(1);
    for (;;) {
        tlsRunning = loop;
        size_t ran = runGuarded([&] { return helper ? loop->io->run_one_for(kKeep) : loop->io->run_one(); });
        if (loop->io->stopped()) return;
        if (tlsLetGo) {
            // The handler that let the loop go is done: the thread goes back
            // to its loop when no other thread there is free, else it waits
            // as a spare, taken by the next loop that needs a thread.
            std::unique_lock lk(threadsMu);
            tlsLetGo = nullptr;
            if (threadsStopped) return;
            if (loop->inHandler >= loop->threads) {
                ++loop->threads;
                continue;
            }
            Spare self;
            spares.push_back(&self);
            self.cv.wait_for(lk, kKeep, [&] { return self.loop || threadsStopped; });
            if (self.loop) {
                loop = self.loop;
                helper = true;
                continue;
            }
            std::erase(spares, &self);
            if (!threadsStopped) retireLocked();
            return;
        }
        if (!helper) continue;
        // A helper that found nothing to run for a second retires, and so
        // does one whose loop was never all in handlers for a second (one
        // that stalled once, say): a second thread on a loop that keeps up
        // only adds hand-offs, each event waking the other thread. One that
        // retired after each handler would be started anew for the next
        // blocking handler, a thread start per request under load.
        auto now = std::chrono::steady_clock::now().time_since_epoch();
        bool unneeded = now - std::chrono::steady_clock::duration(loop->fullAt.load()) >= kKeep;
        if ((ran == 0 || unneeded) && loop->threads > loop->inHandler + 1) {
            std::lock_guard lk(threadsMu);
            if (threadsStopped) return;
            if (loop->threads > loop->inHandler + 1) {
                --loop->threads;
                retireLocked();
                return;
            }
        }
    }
}

void HttpServer::Core::retireLocked() {
    --threadsTotal;
    // A helper's thread is joined by the monitor; a loop's first thread, by
    // the server's end.
    auto it = helpers.find(std::this_thread::get_id());
    if (it != helpers.end()) {
        retired.push_back(std::move(it->second));
        helpers.erase(it);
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
