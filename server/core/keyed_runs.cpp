// Start locks, runs and holds by key; see keyed_runs.hpp.
#include "core/keyed_runs.hpp"

#include <utility>
#include <vector>

namespace selvane {

// ---- KeyedLocks ----

struct KeyedLocks::Guard::Slot {
    // Counts holders and waiters alike; lock() raises it under the owner's mu_ before blocking on
    // mu, so release never erases a slot that someone is about to wait on.
    std::mutex mu;
    int users = 0;
};

KeyedLocks::Guard::Guard(KeyedLocks* owner, std::string key, std::shared_ptr<Slot> slot)
    : owner_(owner), key_(std::move(key)), slot_(std::move(slot)) {}

// Taking owner_ leaves the moved-from guard empty, so its destructor releases nothing and the lock
// is released exactly once.
KeyedLocks::Guard::Guard(Guard&& o) noexcept
    : owner_(std::exchange(o.owner_, nullptr)), key_(std::move(o.key_)), slot_(std::move(o.slot_)) {}

KeyedLocks::Guard& KeyedLocks::Guard::operator=(Guard&& o) noexcept {
    if (this != &o) {
        release();
        owner_ = std::exchange(o.owner_, nullptr);
        key_ = std::move(o.key_);
        slot_ = std::move(o.slot_);
    }
    return *this;
}

KeyedLocks::Guard::~Guard() { release(); }

void KeyedLocks::Guard::release() {
    if (!owner_) return;
    // The key's mutex is unlocked before the map lock is taken, so a waiter can go on at once;
    // slot_ keeps the Slot alive even after its map entry is erased.
    slot_->mu.unlock();
    std::lock_guard lk(owner_->mu_);
    if (--slot_->users == 0) owner_->slots_.erase(key_);
    owner_ = nullptr;
    slot_.reset();
}

// Example: two threads lock "/m": the first makes the slot (users 1) and takes mu; the second
// finds the same slot (users 2) and blocks; the second release brings users to 0 and erases the
// entry.
KeyedLocks::Guard KeyedLocks::lock(std::string key) {
    std::shared_ptr<Guard::Slot> slot;
    {
        std::lock_guard lk(mu_);
        auto& s = slots_[key];
        if (!s) s = std::make_shared<Guard::Slot>();
        slot = s;
        ++slot->users;
    }
    slot->mu.lock();
    return Guard(this, std::move(key), std::move(slot));
}

size_t KeyedLocks::size() const {
    std::lock_guard lk(mu_);
    return slots_.size();
}

// ---- KeyedRuns::Run ----

KeyedRuns::Run::Run(Run&& o) noexcept
    : owner_(std::exchange(o.owner_, nullptr)),
      serial_(std::exchange(o.serial_, 0)),
      key_(std::move(o.key_)),
      ctx_(std::move(o.ctx_)),
      done_(std::move(o.done_)) {}

KeyedRuns::Run& KeyedRuns::Run::operator=(Run&& o) noexcept {
    if (this != &o) {
        end();
        owner_ = std::exchange(o.owner_, nullptr);
        serial_ = std::exchange(o.serial_, 0);
        key_ = std::move(o.key_);
        ctx_ = std::move(o.ctx_);
        done_ = std::move(o.done_);
    }
    return *this;
}

KeyedRuns::Run::~Run() { end(); }

void KeyedRuns::Run::end() {
    // Clearing owner_ first makes end() run once, even when an explicit end is followed by the
    // destructor.
    if (auto* owner = std::exchange(owner_, nullptr)) owner->end(serial_);
}

// ---- KeyedRuns::Hold ----

KeyedRuns::Hold::Hold(Hold&& o) noexcept : owner_(std::exchange(o.owner_, nullptr)), key_(std::move(o.key_)) {}

KeyedRuns::Hold& KeyedRuns::Hold::operator=(Hold&& o) noexcept {
    if (this != &o) {
        release();
        owner_ = std::exchange(o.owner_, nullptr);
        key_ = std::move(o.key_);
    }
    return *this;
}

KeyedRuns::Hold::~Hold() { release(); }

void KeyedRuns::Hold::release() {
    if (auto* owner = std::exchange(owner_, nullptr)) owner->release(key_);
}

// ---- KeyedRuns ----

KeyedRuns::Run KeyedRuns::start(std::string key, CancelFunc onCancel) {
    // Both contexts are made before mu_ is taken, so the lock covers only the hold check and the
    // registration; a refused start drops them.
    auto [ctx, cancelCtx] = Context::withCancel(Context::background());
    auto [done, raiseDone] = Context::withCancel(Context::background());
    Run run;
    {
        std::lock_guard lk(mu_);
        if (stopping_ || holds_.count(key)) return Run();
        // Serials start at 1, so serial 0 marks an empty handle.
        run.serial_ = ++nextSerial_;
        runs_[run.serial_] = Entry{key, cancelCtx, std::move(onCancel), raiseDone, false};
    }
    run.owner_ = this;
    run.key_ = std::move(key);
    run.ctx_ = std::move(ctx);
    run.done_ = std::move(done);
    return run;
}

void KeyedRuns::end(uint64_t serial) {
    CancelFunc raiseDone;
    {
        std::lock_guard lk(mu_);
        auto it = runs_.find(serial);
        if (it == runs_.end()) return;
        // The done signal is raised after mu_ is released; cv_ is notified under it so a waiting
        // stop re-checks its predicate.
        raiseDone = std::move(it->second.raiseDone);
        runs_.erase(it);
        cv_.notify_all();
    }
    // The run's context is left as it is: a child of no parent, it holds
    // nothing to give back, and the end of a run is no cancellation.
    if (raiseDone) raiseDone();
}

KeyedRuns::Hold KeyedRuns::hold(std::string key) {
    std::lock_guard lk(mu_);
    // A count per key: two holds give 2, and the key stays held until both are released.
    ++holds_[key];
    return Hold(this, std::move(key));
}

void KeyedRuns::release(const std::string& key) {
    std::lock_guard lk(mu_);
    auto it = holds_.find(key);
    if (it != holds_.end() && --it->second <= 0) holds_.erase(it);
}

bool KeyedRuns::held(std::string_view key) const {
    std::lock_guard lk(mu_);
    return holds_.find(key) != holds_.end();
}

bool KeyedRuns::stopping() const {
    std::lock_guard lk(mu_);
    return stopping_;
}

CancelFunc KeyedRuns::takeCancelLocked(Entry& e) {
    // The cancelled flag makes cancellation happen at most once per entry, whether it comes from
    // cancel, stopKey or stopAll.
    if (e.cancelled) return {};
    e.cancelled = true;
    // The closure copies cancelCtx and takes onCancel, so it can run after the lock is released
    // even if the run ends and its entry is erased meanwhile.
    return [cancelCtx = e.cancelCtx, onCancel = std::move(e.onCancel)] {
        if (cancelCtx) cancelCtx();
        if (onCancel) onCancel();
    };
}

bool KeyedRuns::cancel(uint64_t serial) {
    CancelFunc fn;
    {
        std::lock_guard lk(mu_);
        auto it = runs_.find(serial);
        if (it == runs_.end()) return false;
        fn = takeCancelLocked(it->second);
    }
    // Runs outside mu_: an onCancel that ends its own run calls end(), which takes mu_ again.
    if (!fn) return false;
    fn();
    return true;
}

size_t KeyedRuns::sizeLocked(std::string_view key) const {
    size_t n = 0;
    for (const auto& [serial, e] : runs_) {
        if (e.key == key) ++n;
    }
    return n;
}

bool KeyedRuns::stopKey(std::string_view key, std::chrono::milliseconds wait) {
    std::vector<CancelFunc> cancels;
    {
        std::lock_guard lk(mu_);
        for (auto& [serial, e] : runs_) {
            if (e.key != key) continue;
            // Only runs registered at this moment are cancelled; the wait below counts every run
            // of key still registered whenever it checks.
            if (auto fn = takeCancelLocked(e)) cancels.push_back(std::move(fn));
        }
    }
    for (auto& fn : cancels) fn();
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, wait, [&] { return sizeLocked(key) == 0; });
}

bool KeyedRuns::stopAll(std::chrono::milliseconds wait) {
    std::vector<CancelFunc> cancels;
    {
        std::lock_guard lk(mu_);
        // A repeat call neither cancels nor waits; stopping_ was set under the same lock that
        // start() checks, so no run has registered since.
        if (stopping_) return runs_.empty();
        stopping_ = true;
        for (auto& [serial, e] : runs_) {
            if (auto fn = takeCancelLocked(e)) cancels.push_back(std::move(fn));
        }
    }
    for (auto& fn : cancels) fn();
    std::unique_lock lk(mu_);
    // Each end() notifies cv_, so the predicate is re-checked as runs go; false means the wait ran
    // out with runs left.
    return cv_.wait_for(lk, wait, [&] { return runs_.empty(); });
}

size_t KeyedRuns::size() const {
    std::lock_guard lk(mu_);
    return runs_.size();
}

size_t KeyedRuns::size(std::string_view key) const {
    std::lock_guard lk(mu_);
    return sizeLocked(key);
}

}  // namespace selvane
