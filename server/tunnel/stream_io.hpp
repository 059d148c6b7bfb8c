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
#include <boost/system/system_error.hpp>

#include <cerrno>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "tunnel/yamux.hpp"

namespace selvane::tunnel {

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
        boost::system::error_code ec;
        size_t n = read_some(buffers, ec);
        if (ec) throw boost::system::system_error(ec);
        return n;
    }
    template <class ConstBufferSequence>
    size_t write_some(const ConstBufferSequence& buffers, boost::system::error_code& ec) {
        ec = {};
        size_t total = 0;
        for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers);
             ++it) {
            boost::asio::const_buffer b(*it);
            if (b.size() == 0) continue;
            if (!stream->write(std::string_view(static_cast<const char*>(b.data()), b.size()))) {
                ec = boost::asio::error::connection_reset;
                return total;
            }
            total += b.size();
        }
        return total;
    }
    template <class ConstBufferSequence>
    size_t write_some(const ConstBufferSequence& buffers) {
        boost::system::error_code ec;
        size_t n = write_some(buffers, ec);
        if (ec) throw boost::system::system_error(ec);
        return n;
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
        ec = {};
        size_t total = 0;
        for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers);
             ++it) {
            boost::asio::const_buffer b(*it);
            std::string_view piece(static_cast<const char*>(b.data()), b.size());
            if (held.size() + piece.size() < kFlushAt) {
                held.append(piece);
            } else {
                // A large piece goes out as it is rather than copied.
                flush();
                if (!failed) failed = !stream->write(piece);
            }
            if (failed) {
                ec = boost::asio::error::connection_reset;
                return total;
            }
            total += piece.size();
        }
        return total;
    }
    template <class ConstBufferSequence>
    size_t write_some(const ConstBufferSequence& buffers) {
        boost::system::error_code ec;
        size_t n = write_some(buffers, ec);
        if (ec) throw boost::system::system_error(ec);
        return n;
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
        boost::system::error_code ec;
        size_t n = read_some(buffers, ec);
        if (ec) throw boost::system::system_error(ec);
        return n;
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
        boost::system::error_code ec;
        size_t n = write_some(buffers, ec);
        if (ec) throw boost::system::system_error(ec);
        return n;
    }
};

}  // namespace selvane::tunnel
