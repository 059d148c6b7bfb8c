// Cancellation and deadlines, carried through child processes, downloads,
// waits and database calls. A child context ends when its parent ends.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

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
    // Returns an id for removeOnDone; fn must not block long.
    uint64_t onDone(std::function<void()> fn) const;
    void removeOnDone(uint64_t id) const;

private:
    explicit Context(std::shared_ptr<detail::ContextState> s) : state_(std::move(s)) {}
    std::shared_ptr<detail::ContextState> state_;
};

}  // namespace selvane
