// Synchronous stream adapters for Beast's HTTP reader and writer: a yamux
// stream, a yamux stream whose writes are held until the writer would wait
// (so a reply's head and a body already at hand leave as one frame, with
// the FIN), and a socket whose every wait is bounded (the limit can change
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
#include <functional>
#include <memory>
#include <string>

#include "core/throw_on_error.hpp"
#include "tunnel/yamux.hpp"

namespace selvane::tunnel {

// Hands put each non-empty buffer of the sequence until put fails; the
// bytes of the buffers it took, with connection_reset in ec on a failure.
template <class ConstBufferSequence, class Put>
size_t writeEachBuffer(const ConstBufferSequence& buffers, boost::system::error_code& ec, Put&& put) {
    ec = {};
    size_t total = 0;
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers); ++it) {
        boost::asio::const_buffer b(*it);
        if (b.size() == 0) continue;
        if (!put(std::string_view(static_cast<const char*>(b.data()), b.size()))) {
            ec = boost::asio::error::connection_reset;
            return total;
        }
        total += b.size();
    }
    return total;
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
    template <class ConstBufferSequence>
    size_t write_some(const ConstBufferSequence& buffers, boost::system::error_code& ec) {
        return writeEachBuffer(buffers, ec, [&](std::string_view piece) { return stream->write(piece); });
    }
    template <class ConstBufferSequence>
    size_t write_some(const ConstBufferSequence& buffers) {
        return throwOnError([&](auto& ec) { return write_some(buffers, ec); });
    }
};

// Bytes written to it are held until flush(), finish() or the held bytes
// reach a data frame's size; a write that fails is reported by the next.
struct HeldStreamWriter {
    static constexpr size_t kFlushAt = 64 * 1024;

    std::shared_ptr<yamux::Stream> stream;
    std::string held = {};
    bool failed = false;

    void flush() {
        if (held.empty() || failed) return;
        failed = !stream->write(held);
        held.clear();
    }
    // What is held, then the FIN, in one write.
    Status finish() {
        if (failed) return fail("yamux: stream write failed");
        auto st = stream->writeAndClose(held);
        held.clear();
        return st;
    }

    template <class ConstBufferSequence>
    size_t write_some(const ConstBufferSequence& buffers, boost::system::error_code& ec) {
        return writeEachBuffer(buffers, ec, [&](std::string_view piece) {
            if (held.size() + piece.size() < kFlushAt) {
                held.append(piece);
            } else {
                // A large piece goes out as it is rather than copied.
                flush();
                if (!failed) failed = !stream->write(piece);
            }
            return !failed;
        });
    }
    template <class ConstBufferSequence>
    size_t write_some(const ConstBufferSequence& buffers) {
        return throwOnError([&](auto& ec) { return write_some(buffers, ec); });
    }
};

// The descriptor must be non-blocking: reads are tried first and waited
// for only when nothing is there.
struct BoundedSocketIO {
    int fd = -1;
    std::chrono::milliseconds limit{10000};
    // Runs before a read waits (a relay sends on what it holds).
    std::function<void()> beforeWait = {};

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
            if (beforeWait) beforeWait();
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
