// A bound on password hashing running at once. Each scrypt run takes 16 MiB
// and a core for tens of milliseconds, so an unbounded burst of logins grows
// the process by gigabytes and starves every other request. Callers wait
// their turn for a limited time; a caller whose wait ran out is told so and
// answers 503 instead of queueing for ever. Turns go round the accounts
// that wait, oldest caller first within each, so a burst of wrong passwords
// for one account costs the others at most one turn each.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

namespace selvane::accounts {

class HashingGate {
public:
    // A held place; released when it goes out of scope.
    class Slot {
    public:
        Slot() = default;
        explicit Slot(HashingGate* gate) : gate_(gate) {}
        Slot(Slot&& o) noexcept : gate_(std::exchange(o.gate_, nullptr)) {}
        Slot& operator=(Slot&& o) noexcept;
        Slot(const Slot&) = delete;
        Slot& operator=(const Slot&) = delete;
        ~Slot();
        explicit operator bool() const { return gate_ != nullptr; }

    private:
        HashingGate* gate_ = nullptr;
    };

    HashingGate(size_t slots, std::chrono::milliseconds maxWait);

    // A slot for a hash on behalf of account, or an empty one when none
    // came free within maxWait.
    Slot acquire(std::string_view account = {});

    size_t slots() const { return slots_; }
    // Callers waiting for a slot now.
    size_t waiting();

private:
    struct Waiter {
        std::condition_variable cv;
        bool granted = false;
    };
    void release();

    const size_t slots_;
    const std::chrono::milliseconds maxWait_;
    std::mutex mu_;
    size_t inUse_ = 0;
    size_t ungranted_ = 0;  // waiters still without a slot
    // Waiters without a slot, per account, oldest first; the accounts in the
    // order of their next turn.
    std::map<std::string, std::deque<Waiter*>, std::less<>> queues_;
    std::list<std::string> turns_;
};

}  // namespace selvane::accounts
