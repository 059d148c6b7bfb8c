// The heartbeat queue: a deque under one lock with a condition the writer
// waits on; the writer's Context is cancelled at stop, which also ends a
// write in progress (its database lease is interrupted).
#include "library/heartbeat_queue.hpp"

#include "core/log.hpp"
#include "core/text.hpp"
#include "store/playback_store.hpp"

namespace selvane::library {

// Only stores the database and the capacity; no writer runs until startPlaybackHeartbeatWriter is
// called.
PlaybackHeartbeatQueue::PlaybackHeartbeatQueue(store::Db& db, size_t capacity) : db_(db), capacity_(capacity) {}

// Stopping here joins the writer, so the thread never runs on after db_, the lock or the queue are
// gone.
PlaybackHeartbeatQueue::~PlaybackHeartbeatQueue() { stopPlaybackHeartbeatWriter(); }

bool PlaybackHeartbeatQueue::enqueuePlaybackHeartbeat(std::string_view videoCode, bool playSessionStart,
                                                      const Time& at, double playedSeconds,
                                                      double positionSeconds) {
    // The job is built and its code trimmed before the lock is taken, so the lock covers only the
    // size check and the push.
    playbackHeartbeatJob job{trim(videoCode), playedSeconds, positionSeconds, playSessionStart, at};
    {
        std::lock_guard lock(mu_);
        // With capacity 256, a beat arriving while 256 wait is refused until the writer pops one.
        if (jobs_.size() < capacity_) {
            jobs_.push_back(std::move(job));
            wake_.notify_one();
            return true;
        }
    }
    // Logging happens outside the lock. job is still intact because it is moved only on the
    // accepting branch.
    logf("playback heartbeat queue full; dropping heartbeat for {}", job.videoCode);
    return false;
}

size_t PlaybackHeartbeatQueue::queued() const {
    std::lock_guard lock(mu_);
    return jobs_.size();
}

void PlaybackHeartbeatQueue::startPlaybackHeartbeatWriter() {
    // cancel_ doubles as the running flag, so a second start while a writer runs does nothing.
    if (cancel_) return;
    auto [ctx, cancel] = Context::withCancel(Context::background());
    {
        std::lock_guard lock(mu_);
        // Clears the flag left by an earlier stop; without this a restarted writer would return at
        // its first wait.
        stopping_ = false;
    }
    cancel_ = cancel;
    // The thread gets its own copy of the context handle.
    writer_ = std::thread([this, ctx = ctx] { runPlaybackHeartbeatWriter(ctx); });
}

void PlaybackHeartbeatQueue::stopPlaybackHeartbeatWriter() {
    if (!cancel_) return;
    {
        std::lock_guard lock(mu_);
        stopping_ = true;
    }
    wake_.notify_all();
    // stopping_ and the notify wake a writer that is waiting. The cancel interrupts one that is
    // writing, whose loop then sees stopping_ and returns.
    cancel_();
    if (writer_.joinable()) writer_.join();
    // Clearing cancel_ lets a later start run a fresh writer.
    cancel_ = nullptr;
}

void PlaybackHeartbeatQueue::runPlaybackHeartbeatWriter(const Context& ctx) {
    for (;;) {
        playbackHeartbeatJob job;
        {
            std::unique_lock lock(mu_);
            // stopping_ is tested before the queue, so once stop is asked the beats still queued
            // are left unwritten.
            wake_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
            if (stopping_) return;
            job = std::move(jobs_.front());
            jobs_.pop_front();
        }
        // The write runs outside the lock, so enqueue never waits on the database.
        writePlaybackHeartbeatJob(ctx, job);
    }
}

void PlaybackHeartbeatQueue::writePlaybackHeartbeatJob(const Context& ctx, const playbackHeartbeatJob& job) {
    // Each beat's deadline is derived from the writer's context, so stop cancels it as well.
    auto [writeCtx, release] = scoped(Context::withTimeout(ctx, kPlaybackHeartbeatWriteDeadline));
    auto st = store::recordVideoPlaybackHeartbeatContext(writeCtx, db_, job.videoCode, job.createdAt,
                                                        job.playSessionStart, job.playedSeconds,
                                                        job.positionSeconds);
    if (st) return;
    const Error& err = st.error();
    // A beat that ran out of time or met the stop is dropped without a word.
    if (err.is(kErrCanceled) || err.is(kErrDeadlineExceeded) || contains(err.message(), "context canceled") ||
        contains(err.message(), "context deadline exceeded")) {
        return;
    }
    // Any other failure is logged and the beat is lost; it is not put back or retried.
    logf("record playback heartbeat failed for {}: {}", job.videoCode, err.message());
}

}  // namespace selvane::library
