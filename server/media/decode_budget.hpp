// A bound on the memory that picture decodes hold at once, counted in bytes
// of decoded pixels rather than in decodes: one huge picture costs what many
// small ones cost, and the bound is the same on every machine whatever its
// cores. Each decode asks for its estimate before it reads a pixel and
// waits, in arrival order, until it fits beside the decodes already
// running; so a large one is not passed over for ever by a stream of small
// ones. A decode estimated above the whole budget counts as all of it: it
// waits for the others to end and runs alone. When the last running decode
// ends, the heap pages the decoders freed go back to the system.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <utility>

namespace selvane::media {

class DecodeBudget {
public:
    // A budget below 1 byte counts as 1, so every decode runs alone.
    explicit DecodeBudget(int64_t bytes);
    DecodeBudget(const DecodeBudget&) = delete;
    DecodeBudget& operator=(const DecodeBudget&) = delete;

    // Held while a decode runs; gives its bytes back when it ends.
    class Grant {
    public:
        Grant(DecodeBudget* budget, int64_t bytes) : budget_(budget), bytes_(bytes) {}
        Grant(Grant&& o) noexcept : budget_(std::exchange(o.budget_, nullptr)), bytes_(o.bytes_) {}
        Grant(const Grant&) = delete;
        Grant& operator=(const Grant&) = delete;
        Grant& operator=(Grant&&) = delete;
        ~Grant() {
            if (budget_) budget_->release(bytes_);
        }

    private:
        DecodeBudget* budget_;
        int64_t bytes_;
    };

    // Waits until the estimate fits (see above) and admits the decode.
    Grant admit(int64_t bytes);

    // Decodes waiting to be admitted now.
    size_t waiting() const;

private:
    void release(int64_t bytes);

    const int64_t capacity_;
    mutable std::mutex mu_;
    std::condition_variable cv_;
    int64_t used_ = 0;
    size_t running_ = 0;
    uint64_t nextTicket_ = 0;
    uint64_t serving_ = 0;
};

}  // namespace selvane::media
