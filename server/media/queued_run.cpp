// Runs of the encoder queue; see queued_run.hpp.
#include "media/queued_run.hpp"

namespace selvane::media {

QueuedRun QueuedRun::start(KeyedRuns& runs, std::string key, EncoderQueue& encoders) {
    QueuedRun q;
    q.encoders_ = &encoders;
    q.ticket_ = std::make_shared<std::atomic<EncoderQueue::Ticket>>(0);
    q.run_ = std::make_shared<KeyedRuns::Run>(
        runs.start(std::move(key), [queue = &encoders, ticket = q.ticket_] {
            if (auto waiting = queue->withdraw(ticket->load())) waiting();
        }));
    return q;
}

void QueuedRun::submit(std::function<void(const Context&)> work) {
    auto job = [run = run_, work = std::move(work)] {
        work(run->ctx());
        run->end();
    };
    EncoderQueue::Ticket t = encoders_->submit(std::move(job));
    if (t == 0) return;
    ticket_->store(t);
    // A stop that came before the ticket was known could not withdraw it.
    if (run_->ctx().done()) {
        if (auto waiting = encoders_->withdraw(t)) waiting();
    }
}

}  // namespace selvane::media
