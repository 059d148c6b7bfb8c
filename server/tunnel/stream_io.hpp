// Synchronous stream adapters for Beast's HTTP reader and writer: a yamux
// stream, and a socket whose every wait is bounded (the limit can change
// between the phases of a request, such as the wait for response headers
// and the body after it).
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/error_code.hpp>

#include <cerrno>
#include <chrono>
#include <memory>
#include <string>

#include "core/throw_on_error.hpp"
#include "tunnel/yamux.hpp"

namespace selvane::tunnel {

// A write's outcome in Asio's terms: every byte, or a reset connection.
inline size_t wroteAll(const Status& st, size_t total, boost::system::error_code& ec) {
    ec = st ? boost::system::error_code() : boost::asio::error::connection_reset;
    return st ? total : 0;
}

struct YamuxStreamIO {
    std::shared_ptr<yamux::Stream> stream;

    template <class MutableBufferSequence>
    size_t read_some(const MutableBufferSequence& buffers, boost::system::error_code& ec) {
        ec = {};
        for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers);
             ++it) {
            boost::asio::mutable_buffer b(*it);
            if (b.size() == 0) continue;
            auto n = stream->read(static_cast<char*>(b.data()), b.size());
            if (!n) {
                ec = boost::asio::error::connection_reset;
                return 0;
            }
            if (*n == 0) ec = boost::asio::error::eof;
            return *n;
        }
        return 0;
    }
    template <class MutableBufferSequence>
    size_t read_some(const MutableBufferSequence& buffers) {
        return throwOnError([&](auto& ec) { return read_some(buffers, ec); });
    }
    // A serialized header comes as a buffer per field: joined, it leaves as
    // one frame instead of a dozen small ones the peer would wake for.
    template <class ConstBufferSequence>
    size_t write_some(const ConstBufferSequence& buffers, boost::system::error_code& ec) {
        ec = {};
        size_t total = boost::asio::buffer_size(buffers);
        if (total == 0) return 0;
        auto first = boost::asio::const_buffer(*boost::asio::buffer_sequence_begin(buffers));
        Status st = ok();
        if (first.size() == total) {
            st = stream->write(std::string_view(static_cast<const char*>(first.data()), total));
        } else {
            std::string joined(total, '\0');
            boost::asio::buffer_copy(boost::asio::buffer(joined), buffers);
            st = stream->write(joined);
        }
        return wroteAll(st, total, ec);
    }
    template <class ConstBufferSequence>
    size_t write_some(const ConstBufferSequence& buffers) {
        return throwOnError([&](auto& ec) { return write_some(buffers, ec); });
    }
};

// Writes to a yamux stream gathered into one frame: a relayed reply's
// header, body and FIN leave together when the body is at hand, instead of
// as three frames the peer wakes for one by one. flush() sends what is
// gathered; the owner calls it before any wait for more input.
struct BufferedStreamWriter {
    std::shared_ptr<yamux::Stream> stream;
    std::string pending;
    bool failed = false;  // a send to the stream failed
    static constexpr size_t kFlushAt = 64 * 1024;

    Status flush() {
        if (pending.empty()) return ok();
        auto st = stream->write(pending);
        pending.clear();
        failed = failed || !st;
        return st;
    }
    // Sends what is gathered with the stream's FIN.
    Status finish() {
        auto st = stream->writeAndClose(pending);
        pending.clear();
        return st;
    }

    template <class ConstBufferSequence>
    size_t write_some(const ConstBufferSequence& buffers, boost::system::error_code& ec) {
        size_t total = boost::asio::buffer_size(buffers);
        size_t at = pending.size();
        pending.resize(at + total);
        boost::asio::buffer_copy(boost::asio::buffer(pending.data() + at, total), buffers);
        return wroteAll(pending.size() < kFlushAt ? ok() : flush(), total, ec);
    }
    template <class ConstBufferSequence>
    size_t write_some(const ConstBufferSequence& buffers) {
        return throwOnError([&](auto& ec) { return write_some(buffers, ec); });
    }
};

struct BoundedSocketIO {
    int fd = -1;
    std::chrono::milliseconds limit{10000};
    // Output gathered for the other side goes out before a read waits.
    BufferedStreamWriter* flushBeforeWait = nullptr;

    bool waitFor(short events, boost::system::error_code& ec) {
        pollfd p{fd, events, 0};
        for (;;) {
            int r = ::poll(&p, 1, static_cast<int>(limit.count()));
            if (r > 0) return true;
            if (r == 0) {
                ec = boost::asio::error::timed_out;
                return false;
            }
            if (errno != EINTR) {
                ec = boost::system::error_code(errno, boost::system::system_category());
                return false;
            }
        }
    }

    template <class MutableBufferSequence>
    size_t read_some(const MutableBufferSequence& buffers, boost::system::error_code& ec) {
        ec = {};
        iovec iov[16];
        int count = 0;
        for (auto it = boost::asio::buffer_sequence_begin(buffers);
             it != boost::asio::buffer_sequence_end(buffers) && count < 16; ++it) {
            boost::asio::mutable_buffer b(*it);
            if (b.size() > 0) iov[count++] = {b.data(), b.size()};
        }
        if (count == 0) return 0;
        // The socket does not block: bytes already there are read without a
        // wait, and only an empty socket is waited on.
        for (;;) {
            ssize_t n = ::readv(fd, iov, count);
            if (n > 0) return static_cast<size_t>(n);
            if (n == 0) {
                ec = boost::asio::error::eof;
                return 0;
            }
            if (errno == EINTR) continue;
            if (errno != EAGAIN) {
                ec = boost::system::error_code(errno, boost::system::system_category());
                return 0;
            }
            if (flushBeforeWait && !flushBeforeWait->flush()) {
                ec = boost::asio::error::connection_reset;
                return 0;
            }
            if (!waitFor(POLLIN, ec)) return 0;
        }
    }
    template <class MutableBufferSequence>
    size_t read_some(const MutableBufferSequence& buffers) {
        return throwOnError([&](auto& ec) { return read_some(buffers, ec); });
    }
    template <class ConstBufferSequence>
    size_t write_some(const ConstBufferSequence& buffers, boost::system::error_code& ec) {
        ec = {};
        iovec iov[16];
        int count = 0;
        for (auto it = boost::asio::buffer_sequence_begin(buffers);
             it != boost::asio::buffer_sequence_end(buffers) && count < 16; ++it) {
            boost::asio::const_buffer b(*it);
            if (b.size() > 0) iov[count++] = {const_cast<void*>(b.data()), b.size()};
        }
        if (count == 0) return 0;
        msghdr msg{};
        msg.msg_iov = iov;
        msg.msg_iovlen = static_cast<size_t>(count);
        for (;;) {
            ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
            if (n >= 0) return static_cast<size_t>(n);
            if (errno == EINTR) continue;
            if (errno != EAGAIN) {
                ec = boost::system::error_code(errno, boost::system::system_category());
                return 0;
            }
            if (!waitFor(POLLOUT, ec)) return 0;
        }
    }
    template <class ConstBufferSequence>
    size_t write_some(const ConstBufferSequence& buffers) {
        return throwOnError([&](auto& ec) { return write_some(buffers, ec); });
    }
};

}  // namespace selvane::tunnel
