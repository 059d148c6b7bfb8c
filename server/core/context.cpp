/*
 * Every Context made by withCancel, withDeadline or withTimeout shares one ContextState with its
 * copies. Ending it records a reason, wakes all waiters and runs the registered callbacks one at a
 * time. A child registers a callback in its parent that ends the child with the parent's reason,
 * and removes that registration when it ends itself, so finished children do not pile up in the
 * parent. Deadlines are fired by a single detached timer thread that holds states weakly, and
 * cancel functions hold weak pointers too, so only Context copies keep a state alive.
 */
#include "core/context.hpp"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace selvane {
namespace detail {

struct ContextState : std::enable_shared_from_this<ContextState> {
    std::mutex mu;
    std::condition_variable cv;
    // Set once by end(); deadlineHit records whether a deadline rather than a cancel caused it.
    bool ended = false;
    bool deadlineHit = false;
    std::optional<Context::Clock::time_point> deadline;
    // Starts at 1 because 0 means "no registration" to onDone's callers and to removeOnDone.
    uint64_t nextId = 1;
    std::map<uint64_t, std::function<void()>> callbacks;
    // The callback end() runs right now, and on which thread: its removal
    // waits for it, as its owner may free what it uses once removed.
    uint64_t runningId = 0;
    std::thread::id runningOn;
    std::weak_ptr<ContextState> parent;
    uint64_t parentRegistration = 0;

    void end(bool byDeadline) {
        std::unique_lock lk(mu);
        // The early return keeps the first reason: cancelling after a deadline fired still reports
        // the deadline.
        if (ended) return;
        ended = true;
        deadlineHit = byDeadline;
        cv.notify_all();
        // One at a time, each taken out under the lock: one removed before
        // its turn never runs.
        while (!callbacks.empty()) {
            auto it = callbacks.begin();
            runningId = it->first;
            runningOn = std::this_thread::get_id();
            {
                auto fn = std::move(it->second);
                callbacks.erase(it);
                lk.unlock();
                // fn runs without the lock, so it may call done, onDone or removeOnDone on this
                // context without deadlocking.
                fn();
            }
            lk.lock();
            runningId = 0;
            // Wakes removeOnDone callers waiting for this callback to finish.
            cv.notify_all();
        }
        lk.unlock();
        // Drops this context's entry in the parent; when the parent is the one ending, the entry
        // is already gone and the erase does nothing.
        if (auto p = parent.lock()) {
            std::lock_guard lk(p->mu);
            p->callbacks.erase(parentRegistration);
        }
    }
};

namespace {

// One thread fires every deadline; contexts are held weakly so a dropped
// context does not linger until its deadline.
class DeadlineTimer {
public:
    static DeadlineTimer& instance() {
        static DeadlineTimer* t = new DeadlineTimer();  // never destroyed: lives as long as the process
        return *t;
    }
    void add(Context::Clock::time_point when, std::weak_ptr<ContextState> s) {
        {
            std::lock_guard lk(mu_);
            queue_.emplace(when, std::move(s));
        }
        cv_.notify_one();
    }

private:
    DeadlineTimer() { std::thread([this] { run(); }).detach(); }
    void run() {
        std::unique_lock lk(mu_);
        for (;;) {
            if (queue_.empty()) {
                cv_.wait(lk);
                continue;
            }
            auto it = queue_.begin();
            auto now = Context::Clock::now();
            if (it->first > now) {
                // Loops after waking, so an earlier deadline added meanwhile (add notifies) is
                // taken first.
                cv_.wait_until(lk, it->first);
                continue;
            }
            auto weak = it->second;
            queue_.erase(it);
            // Released so that end's callbacks may add new deadlines from this thread without
            // deadlocking on mu_.
            lk.unlock();
            if (auto s = weak.lock()) s->end(true);
            lk.lock();
        }
    }
    std::mutex mu_;
    std::condition_variable cv_;
    std::multimap<Context::Clock::time_point, std::weak_ptr<ContextState>> queue_;
};

std::shared_ptr<ContextState> makeChild(const std::shared_ptr<ContextState>& parent) {
    auto s = std::make_shared<ContextState>();
    if (!parent) return s;
    std::unique_lock lk(parent->mu);
    s->deadline = parent->deadline;
    // A parent that has already ended yields a child born ended with the same reason and never
    // registered in it.
    if (parent->ended) {
        bool byDeadline = parent->deadlineHit;
        lk.unlock();
        s->ended = true;
        s->deadlineHit = byDeadline;
        return s;
    }
    uint64_t id = parent->nextId++;
    std::weak_ptr<ContextState> weak = s;
    std::weak_ptr<ContextState> weakParent = parent;
    // Both captures are weak, so the parent's map keeps neither the child nor the parent alive.
    parent->callbacks.emplace(id, [weak, weakParent] {
        if (auto c = weak.lock()) {
            bool byDeadline = false;
            if (auto p = weakParent.lock()) {
                std::lock_guard plk(p->mu);
                byDeadline = p->deadlineHit;
            }
            c->end(byDeadline);
        }
    });
    s->parent = parent;
    s->parentRegistration = id;
    return s;
}

}  // namespace
}  // namespace detail

Context::Context() = default;

Context Context::background() { return Context(); }

std::pair<Context, CancelFunc> Context::withCancel(const Context& parent) {
    auto s = detail::makeChild(parent.state_);
    std::weak_ptr<detail::ContextState> weak = s;
    return {Context(s), [weak] {
                if (auto c = weak.lock()) c->end(false);
            }};
}

std::pair<Context, CancelFunc> Context::withDeadline(const Context& parent, Clock::time_point deadline) {
    auto s = detail::makeChild(parent.state_);
    {
        std::lock_guard lk(s->mu);
        // Keeps the earlier deadline: with the parent due in 5 s and 10 s asked, the child keeps 5
        // s, which then arrives through the parent.
        if (!s->deadline || deadline < *s->deadline) s->deadline = deadline;
    }
    bool alreadyEnded;
    {
        std::lock_guard lk(s->mu);
        alreadyEnded = s->ended;
    }
    if (!alreadyEnded) {
        // A deadline already past ends the child at once as a deadline; later ones go to the timer
        // for the requested time.
        if (deadline <= Clock::now()) {
            s->end(true);
        } else {
            detail::DeadlineTimer::instance().add(deadline, s);
        }
    }
    std::weak_ptr<detail::ContextState> weak = s;
    return {Context(s), [weak] {
                if (auto c = weak.lock()) c->end(false);
            }};
}

std::pair<Context, CancelFunc> Context::withTimeout(const Context& parent, Clock::duration timeout) {
    return withDeadline(parent, Clock::now() + timeout);
}

bool Context::done() const {
    if (!state_) return false;
    std::lock_guard lk(state_->mu);
    return state_->ended;
}

std::optional<Error> Context::err() const {
    if (!state_) return std::nullopt;
    std::lock_guard lk(state_->mu);
    if (!state_->ended) return std::nullopt;
    return state_->deadlineHit ? errDeadlineExceeded() : errCanceled();
}

std::optional<Context::Clock::time_point> Context::deadline() const {
    if (!state_) return std::nullopt;
    std::lock_guard lk(state_->mu);
    return state_->deadline;
}

bool Context::waitFor(Clock::duration timeout) const {
    if (!state_) {
        // A background context never ends, so waitFor sleeps the full timeout and returns false,
        // and wait below blocks forever.
        std::this_thread::sleep_for(timeout);
        return false;
    }
    std::unique_lock lk(state_->mu);
    return state_->cv.wait_for(lk, timeout, [&] { return state_->ended; });
}

void Context::wait() const {
    if (!state_) {
        for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
    }
    std::unique_lock lk(state_->mu);
    state_->cv.wait(lk, [&] { return state_->ended; });
}

uint64_t Context::onDone(std::function<void()> fn) const {
    if (!state_) return 0;
    std::unique_lock lk(state_->mu);
    if (state_->ended) {
        lk.unlock();
        // Already ended: fn runs at once on the caller's thread and 0 is returned, so a later
        // removeOnDone(0) does nothing.
        fn();
        return 0;
    }
    uint64_t id = state_->nextId++;
    state_->callbacks.emplace(id, std::move(fn));
    return id;
}

void Context::removeOnDone(uint64_t id) const {
    if (!state_ || id == 0) return;
    std::unique_lock lk(state_->mu);
    state_->callbacks.erase(id);
    // Called from inside the callback itself, there is nothing to wait for.
    if (state_->runningOn == std::this_thread::get_id()) return;
    // Waits only while end() runs this very callback on another thread; afterwards fn cannot run
    // again since it was already erased.
    state_->cv.wait(lk, [&] { return state_->runningId != id; });
}

}  // namespace selvane
