// Cancellation and deadlines, carried through child processes, downloads,
// waits and database calls. A child context ends when its parent ends.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "core/error.hpp"

namespace selvane {

namespace detail { struct ContextState; }

using CancelFunc = std::function<void()>;

class Context {
public:
    using Clock = std::chrono::steady_clock;

    // A context that never ends.
    static Context background();
    static std::pair<Context, CancelFunc> withCancel(const Context& parent);
    static std::pair<Context, CancelFunc> withDeadline(const Context& parent, Clock::time_point deadline);
    static std::pair<Context, CancelFunc> withTimeout(const Context& parent, Clock::duration timeout);

    Context();  // same as background()

    bool done() const;
    // errCanceled() or errDeadlineExceeded() once done; nullopt before.
    std::optional<Error> err() const;
    std::optional<Clock::time_point> deadline() const;

    // Blocks until done or the timeout passes; true when done.
    bool waitFor(Clock::duration timeout) const;
    void wait() const;
    // Sleeps up to d; false (with err() set) when the context ended first.
    bool sleep(Clock::duration d) const { return !waitFor(d); }

    // Runs fn once when the context ends (at once if it already has).
    // Returns an id for removeOnDone; fn must not block long. Once
    // removeOnDone has returned, fn is not running and never will.
    uint64_t onDone(std::function<void()> fn) const;
    void removeOnDone(uint64_t id) const;

private:
    explicit Context(std::shared_ptr<detail::ContextState> s) : state_(std::move(s)) {}
    std::shared_ptr<detail::ContextState> state_;
};

// Owns a cancel function and runs it once when the scope ends, so a child
// context's timer and its place in the parent are given back on every path.
// Calling it cancels early; the later run at scope end does nothing.
class ScopedCancel {
public:
    ScopedCancel() = default;
    explicit ScopedCancel(CancelFunc fn) : fn_(std::move(fn)) {}
    ScopedCancel(ScopedCancel&& o) noexcept : fn_(std::exchange(o.fn_, nullptr)) {}
    ScopedCancel& operator=(ScopedCancel&& o) noexcept {
        if (this != &o) {
            (*this)();
            fn_ = std::exchange(o.fn_, nullptr);
        }
        return *this;
    }
    ScopedCancel(const ScopedCancel&) = delete;
    ScopedCancel& operator=(const ScopedCancel&) = delete;
    ~ScopedCancel() { (*this)(); }

    void operator()() {
        if (auto fn = std::exchange(fn_, nullptr)) fn();
    }

private:
    CancelFunc fn_;
};

// What withCancel, withDeadline and withTimeout return, with the cancel
// function run at scope end: auto [ctx, cancel] = scoped(Context::withTimeout(...)).
inline std::pair<Context, ScopedCancel> scoped(std::pair<Context, CancelFunc> made) {
    return {std::move(made.first), ScopedCancel(std::move(made.second))};
}

}  // namespace selvane
