// The decode budget; see decode_budget.hpp.
#include "media/decode_budget.hpp"

#include <malloc.h>

#include <algorithm>

namespace selvane::media {

DecodeBudget::DecodeBudget(int64_t bytes) : capacity_(std::max<int64_t>(1, bytes)) {}

DecodeBudget::Grant DecodeBudget::admit(int64_t bytes) {
    // An estimate above the budget costs exactly the whole budget, so it waits for used_ to reach
    // 0 and then runs alone. With capacity 100, a request of 250 costs 100. A negative estimate
    // costs 0.
    int64_t cost = std::clamp<int64_t>(bytes, 0, capacity_);
    std::unique_lock lk(mu_);
    uint64_t ticket = nextTicket_++;
    // Only the holder of the next ticket may enter, so a small decode queued behind a large one
    // waits for it.
    cv_.wait(lk, [&] { return serving_ == ticket && used_ + cost <= capacity_; });
    ++serving_;
    used_ += cost;
    ++running_;
    lk.unlock();
    // The next in line may fit beside this one.
    cv_.notify_all();
    return Grant(this, cost);
}

void DecodeBudget::release(int64_t bytes) {
    bool last = false;
    {
        std::lock_guard lk(mu_);
        used_ -= bytes;
        last = --running_ == 0;
    }
    cv_.notify_all();
    // Trimming happens outside the lock, and only when no decode is running.
    if (last) ::malloc_trim(0);
}

size_t DecodeBudget::waiting() const {
    std::lock_guard lk(mu_);
    return static_cast<size_t>(nextTicket_ - serving_);
}

}  // namespace selvane::media
