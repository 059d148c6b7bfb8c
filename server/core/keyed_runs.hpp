// The kit every kind of background work builds its starts and stops from:
// start locks by key, and runs registered by key (a library's root path)
// with their cancel function, their done signal and the holds that refuse
// new runs of a key.
//
// A run is registered before it writes anything, and the check for a hold
// and the registration are one step under one lock. So once a hold of a key
// is taken, every run of that key either registered before it (and a stop
// of the key, which cancels it and waits for its end, comes after) or is
// refused: nothing of the key starts again until the hold goes. A run ends
// when its handle goes, on every way out of its work; the stops wait for
// that. Cancel actions and done signals run outside the lock, so an action
// may end the run it cancels (a queued run withdrawn from its queue).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/context.hpp"

namespace selvane {

// One mutex per key, made on first use and dropped once nobody holds or
// waits for it, so keys named by requests do not pile up.
class KeyedLocks {
public:
    class Guard {
    public:
        Guard() = default;
        Guard(Guard&& o) noexcept;
        Guard& operator=(Guard&& o) noexcept;
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        ~Guard();

    private:
        friend class KeyedLocks;
        struct Slot;
        Guard(KeyedLocks* owner, std::string key, std::shared_ptr<Slot> slot);
        void release();
        KeyedLocks* owner_ = nullptr;
        std::string key_;
        std::shared_ptr<Slot> slot_;
    };

    KeyedLocks() = default;
    KeyedLocks(const KeyedLocks&) = delete;
    KeyedLocks& operator=(const KeyedLocks&) = delete;

    // Blocks until the key's lock is free and takes it.
    Guard lock(std::string key);
    // Keys with a lock held or waited for.
    size_t size() const;

private:
    mutable std::mutex mu_;
    std::map<std::string, std::shared_ptr<Guard::Slot>, std::less<>> slots_;
};

class KeyedRuns {
public:
    // One registered run. Its context ends when a stop cancels the run; its
    // done signal is raised when the run ends, which is when the handle goes
    // or end() is called. An empty handle is a refused start.
    class Run {
    public:
        Run() = default;
        Run(Run&& o) noexcept;
        Run& operator=(Run&& o) noexcept;
        Run(const Run&) = delete;
        Run& operator=(const Run&) = delete;
        ~Run();

        explicit operator bool() const { return owner_ != nullptr; }
        uint64_t serial() const { return serial_; }
        const std::string& key() const { return key_; }
        const Context& ctx() const { return ctx_; }
        const Context& done() const { return done_; }
        void end();

    private:
        friend class KeyedRuns;
        KeyedRuns* owner_ = nullptr;
        uint64_t serial_ = 0;
        std::string key_;
        Context ctx_;
        Context done_;
    };

    // While a hold lives, no run of its key can start. Holds of one key nest.
    class Hold {
    public:
        Hold() = default;
        Hold(Hold&& o) noexcept;
        Hold& operator=(Hold&& o) noexcept;
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;
        ~Hold();

    private:
        friend class KeyedRuns;
        Hold(KeyedRuns* owner, std::string key) : owner_(owner), key_(std::move(key)) {}
        void release();
        KeyedRuns* owner_ = nullptr;
        std::string key_;
    };

    KeyedRuns() = default;
    KeyedRuns(const KeyedRuns&) = delete;
    KeyedRuns& operator=(const KeyedRuns&) = delete;

    // Registers a run of key; an empty handle while the key is held or once
    // stopAll has begun. onCancel runs after the run's context is cancelled,
    // at most once, when something cancels the run before it ended.
    Run start(std::string key, CancelFunc onCancel = {});
    Hold hold(std::string key);
    bool held(std::string_view key) const;
    bool stopping() const;

    // Cancels one run; false when it has ended or was cancelled before.
    bool cancel(uint64_t serial);
    // Cancels every run of key and waits up to `wait` for them to end;
    // false when one is still running then.
    bool stopKey(std::string_view key, std::chrono::milliseconds wait);
    // Refuses every later start, cancels every run and waits up to `wait`
    // for all to end; false when one is still running then. Once stopping,
    // a later call only reports whether every run has ended.
    bool stopAll(std::chrono::milliseconds wait);
    // Runs not yet ended, of every key or of one.
    size_t size() const;
    size_t size(std::string_view key) const;

private:
    struct Entry {
        std::string key;
        CancelFunc cancelCtx;
        CancelFunc onCancel;
        CancelFunc raiseDone;
        bool cancelled = false;
    };
    void end(uint64_t serial);
    void release(const std::string& key);
    // Takes the cancel actions of the entry under mu_ (held by the caller).
    CancelFunc takeCancelLocked(Entry& e);
    size_t sizeLocked(std::string_view key) const;

    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::map<uint64_t, Entry> runs_;
    std::map<std::string, int, std::less<>> holds_;
    uint64_t nextSerial_ = 0;
    bool stopping_ = false;
};

}  // namespace selvane
