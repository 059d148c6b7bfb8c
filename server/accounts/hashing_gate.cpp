// The hashing gate: a counting semaphore that grants freed slots to the
// oldest waiter, so a sign-in that arrives during a burst waits behind the
// burst's head rather than losing every race to later arrivals.
#include "accounts/hashing_gate.hpp"

#include <utility>

namespace selvane::accounts {

HashingGate::Slot& HashingGate::Slot::operator=(Slot&& o) noexcept {
    if (this != &o) {
        if (gate_) gate_->release();
        gate_ = std::exchange(o.gate_, nullptr);
    }
    return *this;
}

HashingGate::Slot::~Slot() {
    if (gate_) gate_->release();
}

HashingGate::HashingGate(size_t slots, std::chrono::milliseconds maxWait)
    : slots_(slots == 0 ? 1 : slots), maxWait_(maxWait) {}

HashingGate::Slot HashingGate::acquire() {
    std::unique_lock lock(mu_);
    if (ungranted_ == 0 && inUse_ < slots_) {
        ++inUse_;
        return Slot(this);
    }
    auto me = queue_.emplace(queue_.end());
    ++ungranted_;
    bool granted = me->cv.wait_for(lock, maxWait_, [&] { return me->granted; });
    if (!granted) --ungranted_;
    queue_.erase(me);
    if (!granted) return Slot();
    return Slot(this);
}

size_t HashingGate::waiting() {
    std::lock_guard lock(mu_);
    return ungranted_;
}

void HashingGate::release() {
    std::lock_guard lock(mu_);
    // The slot passes straight to the oldest waiter that has not been served.
    for (auto& w : queue_) {
        if (!w.granted) {
            w.granted = true;
            --ungranted_;
            w.cv.notify_one();
            return;
        }
    }
    --inUse_;
}

}  // namespace selvane::accounts
