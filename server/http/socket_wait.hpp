// Blocking socket I/O for the thread that runs a handler: every wait for the
// peer is bounded by the no-progress limit, so a peer that stops reading or
// sending (an unread reply, a promised body that never comes) frees its
// thread once that much time passes with no byte moved, while a slow
// transfer that keeps moving goes on. The threads so waiting at once are
// bounded too: a flood of peers that never read or send cannot take every
// thread, and a wait past the bound fails at once as a stall would later.
// A thread that blocks hands its event loop to another first, so the loop's
// other connections never wait for the server to notice it blocked.
#pragma once

#include <sys/uio.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/error_code.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <vector>

#include "core/throw_on_error.hpp"

namespace selvane::http::httpimpl {

// An amount held at once over all connections (bytes, threads), under a
// limit.
class BoundedCount {
public:
    explicit BoundedCount(size_t limit) : limit_(limit) {}
    void setLimit(size_t limit) { limit_ = limit; }  // before serving
    // False when n more would pass the limit.
    bool take(size_t n) {
        size_t cur = held_.load();
        do {
            if (n > limit_ || cur > limit_ - n) return false;
        } while (!held_.compare_exchange_weak(cur, cur + n));
        return true;
    }
    void give(size_t n) { held_ -= n; }
    size_t held() const { return held_.load(); }

private:
    std::atomic<size_t> held_{0};
    size_t limit_;
};

// The threads blocked on peers' sockets now, and how many may be.
class PeerWaits {
public:
    explicit PeerWaits(size_t limit) : count_(limit) {}
    void setLimit(size_t limit) { count_.setLimit(limit); }  // before serving
    // Run by a thread that got room to wait, before it blocks.
    void setBeforeBlock(std::function<void()> f) { beforeBlock_ = std::move(f); }  // before serving
    void beforeBlock() const {
        if (beforeBlock_) beforeBlock_();
    }
    // False when the bound is reached: the caller must not wait.
    bool enter() { return count_.take(1); }
    void leave() { count_.give(1); }
    size_t count() const { return count_.held(); }

private:
    BoundedCount count_;
    std::function<void()> beforeBlock_;
};

// Waits until fd is ready for events (POLLIN/POLLOUT); false when the limit
// passed with no byte moved (errno ETIMEDOUT), when waits has no room
// (errno EBUSY) or the wait failed. While waiting to write, bytes the peer
// takes from the send queue are progress.
bool waitReady(int fd, short events, std::chrono::milliseconds limit, PeerWaits& waits);

// Writes every byte of bufs, with MSG_MORE when more data follows at once;
// false when the peer failed or let the limit pass with nothing taken.
bool sendBuffers(int fd, const std::vector<boost::asio::const_buffer>& bufs, bool more,
                 std::chrono::milliseconds limit, PeerWaits& waits);

// Reads once into iov; 0 with ec set on end of stream (eof), a stall
// (timed_out), no room to wait (device_or_resource_busy) or an error.
size_t receiveSome(int fd, iovec* iov, size_t count, std::chrono::milliseconds limit, PeerWaits& waits,
                   boost::system::error_code& ec);

// A synchronous read stream over a connected socket for Beast's parser,
// with the no-progress limit on every wait.
struct TimedSocket {
    int fd;
    std::chrono::milliseconds limit;
    PeerWaits& waits;

    template <class MutableBufferSequence>
    size_t read_some(const MutableBufferSequence& buffers, boost::system::error_code& ec) {
        iovec iov[16];
        size_t count = 0;
        for (auto it = boost::asio::buffer_sequence_begin(buffers);
             it != boost::asio::buffer_sequence_end(buffers) && count < 16; ++it) {
            boost::asio::mutable_buffer b(*it);
            if (b.size() > 0) iov[count++] = {b.data(), b.size()};
        }
        ec = {};
        if (count == 0) return 0;
        return receiveSome(fd, iov, count, limit, waits, ec);
    }
    template <class MutableBufferSequence>
    size_t read_some(const MutableBufferSequence& buffers) {
        return throwOnError([&](auto& ec) { return read_some(buffers, ec); });
    }
};

}  // namespace selvane::http::httpimpl
