// The hashing gate: a counting semaphore that grants a freed slot to the
// waiter whose account's turn it is, so a sign-in that arrives during a
// burst waits behind one hash per other account rather than behind the
// whole burst, and never loses every race to later arrivals.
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

HashingGate::Slot HashingGate::acquire(std::string_view account) {
    std::unique_lock lock(mu_);
    if (ungranted_ == 0 && inUse_ < slots_) {
        ++inUse_;
        return Slot(this);
    }
    Waiter me;
    auto q = queues_.find(account);
    if (q == queues_.end()) {
        q = queues_.emplace(std::string(account), std::deque<Waiter*>()).first;
        turns_.push_back(q->first);
    }
    q->second.push_back(&me);
    ++ungranted_;
    if (me.cv.wait_for(lock, maxWait_, [&] { return me.granted; })) return Slot(this);
    // The wait ran out: leave the queue (and the round, when it was the
    // account's last waiter).
    --ungranted_;
    q = queues_.find(account);
    std::erase(q->second, &me);
    if (q->second.empty()) {
        turns_.remove(q->first);
        queues_.erase(q);
    }
    return Slot();
}

size_t HashingGate::waiting() {
    std::lock_guard lock(mu_);
    return ungranted_;
}

void HashingGate::release() {
    std::lock_guard lock(mu_);
    if (turns_.empty()) {
        --inUse_;
        return;
    }
    // The slot passes straight to the oldest waiter of the account whose
    // turn it is; that account goes to the back of the round.
    auto q = queues_.find(turns_.front());
    turns_.pop_front();
    Waiter* w = q->second.front();
    q->second.pop_front();
    if (q->second.empty()) {
        queues_.erase(q);
    } else {
        turns_.push_back(q->first);
    }
    w->granted = true;
    --ungranted_;
    w->cv.notify_one();
}

}  // namespace selvane::accounts
