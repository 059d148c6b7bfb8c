// A run of the encoder queue registered with its kind's runs by library
// (core/keyed_runs.hpp): registered before its row is written, so a hold of
// the library refuses it and a stop of the library waits for it; a stop
// that cancels it while it still waits for a slot withdraws it from the
// queue and runs it at once on the stopping thread (it sees its context
// cancelled and ends); it ends after its work, or when a stopped queue
// drops the work.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "core/context.hpp"
#include "core/keyed_runs.hpp"
#include "media/encoder_queue.hpp"

namespace selvane::media {

class QueuedRun {
public:
    // Registers a run of key; an empty one (false) when runs refuses it.
    static QueuedRun start(KeyedRuns& runs, std::string key, EncoderQueue& encoders);

    explicit operator bool() const { return run_ && *run_; }
    const Context& ctx() const { return run_->ctx(); }
    uint64_t serial() const { return run_->serial(); }
    // Queues the work with the run's context; the run ends once it returns.
    void submit(std::function<void(const Context&)> work);

private:
    std::shared_ptr<KeyedRuns::Run> run_;
    std::shared_ptr<std::atomic<EncoderQueue::Ticket>> ticket_;
    EncoderQueue* encoders_ = nullptr;
};

}  // namespace selvane::media
