// The playback heartbeat queue and its one writer. Request threads put beats
// in without ever waiting: at most kPlaybackHeartbeatQueueCapacity wait in
// memory and a beat that finds the queue full is dropped (the client is told
// "busy" and sends the next one). One writer thread records the beats in
// queue order, each under a 1.5 s deadline so that a slow database cannot
// stall the queue behind one beat. Stopping cancels the writer and returns
// without writing what is still queued; the queue itself lives on.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "core/context.hpp"
#include "core/time.hpp"

namespace selvane::store {
class Db;
}

namespace selvane::library {

inline constexpr size_t kPlaybackHeartbeatQueueCapacity = 256;
inline constexpr std::chrono::milliseconds kPlaybackHeartbeatWriteDeadline{1500};

// One queued beat.
struct playbackHeartbeatJob {
    std::string videoCode;
    double playedSeconds = 0;
    double positionSeconds = 0;
    bool playSessionStart = false;
    Time createdAt;
};

class PlaybackHeartbeatQueue {
public:
    explicit PlaybackHeartbeatQueue(store::Db& db, size_t capacity = kPlaybackHeartbeatQueueCapacity);
    ~PlaybackHeartbeatQueue();
    PlaybackHeartbeatQueue(const PlaybackHeartbeatQueue&) = delete;
    PlaybackHeartbeatQueue& operator=(const PlaybackHeartbeatQueue&) = delete;

    // Non-blocking put; false (and a log line) when the queue is full.
    bool enqueuePlaybackHeartbeat(std::string_view videoCode, bool playSessionStart, const Time& at,
                                  double playedSeconds, double positionSeconds);
    // Starts the writer unless one runs.
    void startPlaybackHeartbeatWriter();
    // Cancels the writer and waits for it; beats still queued are not written.
    void stopPlaybackHeartbeatWriter();

    size_t queued() const;

private:
    void runPlaybackHeartbeatWriter(const Context& ctx);
    void writePlaybackHeartbeatJob(const Context& ctx, const playbackHeartbeatJob& job);

    store::Db& db_;
    const size_t capacity_;
    mutable std::mutex mu_;
    std::condition_variable wake_;
    std::deque<playbackHeartbeatJob> jobs_;
    bool stopping_ = false;
    // Set and cleared only by start and stop, which run one after the other.
    CancelFunc cancel_;
    std::thread writer_;
};

}  // namespace selvane::library
