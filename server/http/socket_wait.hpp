// Blocking socket I/O for the thread that runs a handler: every wait for the
// peer is bounded by the no-progress limit, so a peer that stops reading or
// sending (an unread reply, a promised body that never comes) frees its
// thread once that much time passes with no byte moved, while a slow
// transfer that keeps moving goes on.
#pragma once

#include <sys/uio.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <vector>

#include "core/throw_on_error.hpp"

namespace selvane::http::httpimpl {

// Waits until fd is ready for events (POLLIN/POLLOUT); false when the limit
// passed with no byte moved (errno ETIMEDOUT) or the wait failed. While
// waiting to write, bytes the peer takes from the send queue are progress.
bool waitReady(int fd, short events, std::chrono::milliseconds limit);

// Writes every byte of bufs, with MSG_MORE when more data follows at once;
// false when the peer failed or let the limit pass with nothing taken.
bool sendBuffers(int fd, const std::vector<boost::asio::const_buffer>& bufs, bool more,
                 std::chrono::milliseconds limit);

// Reads once into iov; 0 with ec set on end of stream (eof), a stall
// (timed_out) or an error.
size_t receiveSome(int fd, iovec* iov, size_t count, std::chrono::milliseconds limit, boost::system::error_code& ec);

// A synchronous read stream over a connected socket for Beast's parser,
// with the no-progress limit on every wait.
struct TimedSocket {
    int fd;
    std::chrono::milliseconds limit;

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
        return receiveSome(fd, iov, count, limit, ec);
    }
    template <class MutableBufferSequence>
    size_t read_some(const MutableBufferSequence& buffers) {
        return throwOnError([&](auto& ec) { return read_some(buffers, ec); });
    }
};

}  // namespace selvane::http::httpimpl
