// The threads that serve a tunnel's streams, one stream each at a time. A
// thread that finishes a stream waits a while for the next one, so a burst
// of short requests costs a wake-up each, not a thread start. Each thread
// is joined by its owner, never detached: those that went idle long enough
// to end are joined when the next stream starts, the rest by joinAll, so
// none outlives what it borrowed (the relay transport, the hub).
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "core/error.hpp"
#include "tunnel/yamux.hpp"

namespace selvane::tunnel {

// A thread of the pool below; ended is set under the pool's lock.
struct StreamWorker {
    std::thread thread;
    bool ended = false;
};

class StreamThreads {
public:
    // How long a thread waits for another stream before it ends.
    static constexpr std::chrono::seconds kIdleLife{10};

    StreamThreads() = default;
    StreamThreads(const StreamThreads&) = delete;
    StreamThreads& operator=(const StreamThreads&) = delete;
    ~StreamThreads() { joinAll(); }

    // Runs fn on a waiting thread, or on a new one when none waits.
    void spawn(std::function<void()> fn) {
        std::list<StreamWorker> ended;
        {
            std::lock_guard lk(mu_);
            reapLocked(ended);
            tasks_.push_back(std::move(fn));
            ++unfinished_;
            if (idle_ >= tasks_.size()) {
                cv_.notify_one();
            } else {
                auto& w = workers_.emplace_back();
                w.thread = std::thread([this, &w] { work(w); });
            }
        }
        for (auto& w : ended) w.thread.join();
    }

    // Waits for every stream started so far and ends the threads.
    void joinAll() {
        std::list<StreamWorker> all;
        {
            std::lock_guard lk(mu_);
            stopping_ = true;
            all.swap(workers_);
        }
        cv_.notify_all();
        for (auto& w : all) w.thread.join();
        std::lock_guard lk(mu_);
        stopping_ = false;
    }

    // Streams not finished yet, waiting ones included.
    size_t running() const {
        std::lock_guard lk(mu_);
        return unfinished_;
    }

    // Threads started and not yet joined.
    size_t size() const {
        std::lock_guard lk(mu_);
        return workers_.size();
    }

private:
    void work(StreamWorker& self) {
        std::unique_lock lk(mu_);
        for (;;) {
            ++idle_;
            cv_.wait_for(lk, kIdleLife, [&] { return !tasks_.empty() || stopping_; });
            --idle_;
            if (tasks_.empty()) break;  // idle too long, or stopping
            auto fn = std::move(tasks_.front());
            tasks_.pop_front();
            lk.unlock();
            fn();
            fn = nullptr;  // what it captured goes before the count drops
            lk.lock();
            --unfinished_;
        }
        self.ended = true;
    }

    void reapLocked(std::list<StreamWorker>& out) {
        for (auto it = workers_.begin(); it != workers_.end();) {
            auto next = std::next(it);
            if (it->ended) out.splice(out.end(), workers_, it);
            it = next;
        }
    }

    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> tasks_;
    std::list<StreamWorker> workers_;
    size_t idle_ = 0, unfinished_ = 0;
    bool stopping_ = false;
};

}  // namespace selvane::tunnel
