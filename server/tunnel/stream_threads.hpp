// The threads that serve a tunnel's streams, one per stream. Each is joined
// by its owner, never detached: finished ones are joined when the next one
// starts, the rest by joinAll, so none outlives what it borrowed (the relay
// transport, the hub).
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

namespace selvane::tunnel {

class StreamThreads {
public:
    StreamThreads() = default;
    StreamThreads(const StreamThreads&) = delete;
    StreamThreads& operator=(const StreamThreads&) = delete;
    ~StreamThreads() { joinAll(); }

    void spawn(std::function<void()> fn) {
        std::list<Entry> finished;
        {
            std::lock_guard lk(mu_);
            for (auto it = running_.begin(); it != running_.end();) {
                auto next = std::next(it);
                if (it->done->load()) finished.splice(finished.end(), running_, it);
                it = next;
            }
            auto done = std::make_shared<std::atomic<bool>>(false);
            running_.push_back({std::thread([fn = std::move(fn), done] {
                                    fn();
                                    done->store(true);
                                }),
                                done});
        }
        for (auto& e : finished) e.thread.join();
    }

    // Waits for every thread started so far.
    void joinAll() {
        std::list<Entry> all;
        {
            std::lock_guard lk(mu_);
            all.swap(running_);
        }
        for (auto& e : all) e.thread.join();
    }

    // Threads that have not finished yet.
    size_t running() const {
        std::lock_guard lk(mu_);
        size_t n = 0;
        for (const auto& e : running_) n += e.done->load() ? 0 : 1;
        return n;
    }

    size_t size() const {
        std::lock_guard lk(mu_);
        return running_.size();
    }

private:
    struct Entry {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    mutable std::mutex mu_;
    std::list<Entry> running_;
};

}  // namespace selvane::tunnel
