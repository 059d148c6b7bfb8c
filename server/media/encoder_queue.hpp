// The one bounded queue every long FFmpeg encode runs through (360p copies
// now, clips and merges later): at most `slots` jobs run at once, each on a
// thread of the queue, the rest wait in submission order. A job that has not
// started can be withdrawn, so a cancelled job need not wait for a slot to
// end. Stopping drops the waiting jobs and joins the running ones; callers
// cancel their running jobs' contexts first so the join is short.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace selvane::media {

class EncoderQueue {
public:
    using Job = std::function<void()>;
    using Ticket = uint64_t;  // 0 is never a ticket

    // slots below 1 count as 1.
    explicit EncoderQueue(size_t slots);
    ~EncoderQueue();
    EncoderQueue(const EncoderQueue&) = delete;
    EncoderQueue& operator=(const EncoderQueue&) = delete;

    // A few at a time: half the cores, at least 1 and at most 4.
    static size_t defaultSlots();

    // Queues a job; 0 once the queue is stopped (the job is dropped).
    Ticket submit(Job job);
    // The job back out of the queue when it has not started; empty otherwise.
    Job withdraw(Ticket ticket);
    // Drops the waiting jobs and waits for the running ones. Idempotent.
    void stop();

    size_t slots() const { return slots_; }
    size_t waiting() const;
    size_t running() const;

private:
    void work();

    struct Entry {
        Ticket ticket;
        Job job;
    };
    const size_t slots_;
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::deque<Entry> waiting_;
    std::vector<std::thread> workers_;
    size_t running_ = 0;
    size_t idle_ = 0;
    Ticket next_ = 1;
    bool stopped_ = false;
};

}  // namespace selvane::media
