// The bounded encoder queue; see encoder_queue.hpp. Worker threads are made
// on demand up to the slot count and then live until stop, so an idle
// server holds none.
#include "media/encoder_queue.hpp"

#include <algorithm>

namespace selvane::media {

EncoderQueue::EncoderQueue(size_t slots) : slots_(std::max<size_t>(slots, 1)) {}

EncoderQueue::~EncoderQueue() { stop(); }

size_t EncoderQueue::defaultSlots() {
    size_t cores = std::thread::hardware_concurrency();
    // Half the cores, kept between 1 and 4: 16 cores give 8, clamped to 4, and 1 core gives 0,
    // raised to 1.
    return std::clamp<size_t>(cores / 2, 1, 4);
}

EncoderQueue::Ticket EncoderQueue::submit(Job job) {
    std::lock_guard lk(mu_);
    // After stop the job is dropped without running, and the caller gets the reserved ticket 0.
    if (stopped_) return 0;
    Ticket t = next_++;
    waiting_.push_back({t, std::move(job)});
    // A thread is added only when no worker is waiting and fewer than slots_ exist; otherwise one
    // waiting worker is woken. The thread count therefore never exceeds slots_.
    if (idle_ == 0 && workers_.size() < slots_) {
        workers_.emplace_back([this] { work(); });
    } else {
        cv_.notify_one();
    }
    return t;
}

EncoderQueue::Job EncoderQueue::withdraw(Ticket ticket) {
    std::lock_guard lk(mu_);
    auto it = std::find_if(waiting_.begin(), waiting_.end(), [&](const Entry& e) { return e.ticket == ticket; });
    // An empty Job means the ticket was never queued, has already been taken by a worker, was
    // withdrawn before, or was cleared by stop.
    if (it == waiting_.end()) return {};
    Job job = std::move(it->job);
    waiting_.erase(it);
    return job;
}

void EncoderQueue::stop() {
    std::vector<std::thread> workers;
    {
        std::lock_guard lk(mu_);
        stopped_ = true;
        waiting_.clear();
        // The threads are moved out under the lock and joined after it is released, because each
        // worker must reacquire mu_ to see stopped_ and return.
        workers.swap(workers_);
    }
    cv_.notify_all();
    for (auto& t : workers) {
        if (t.joinable()) t.join();
    }
}

size_t EncoderQueue::waiting() const {
    std::lock_guard lk(mu_);
    return waiting_.size();
}

size_t EncoderQueue::running() const {
    std::lock_guard lk(mu_);
    return running_;
}

void EncoderQueue::work() {
    std::unique_lock lk(mu_);
    for (;;) {
        // idle_ counts the workers blocked here, and submit reads it to decide whether a new
        // thread is needed.
        ++idle_;
        cv_.wait(lk, [&] { return stopped_ || !waiting_.empty(); });
        --idle_;
        // stopped_ is tested before the queue is looked at, so a woken worker exits even if an
        // entry is still queued.
        if (stopped_) return;
        Job job = std::move(waiting_.front().job);
        waiting_.pop_front();
        ++running_;
        // The job runs without the lock, so submit, withdraw and the counters stay available
        // meanwhile. The job is destroyed before relocking, so its captured state is freed outside
        // the mutex.
        lk.unlock();
        job();
        job = nullptr;
        lk.lock();
        --running_;
    }
}

}  // namespace selvane::media
