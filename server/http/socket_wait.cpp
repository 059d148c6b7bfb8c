// Blocking waits on a connection's socket, each ended by the no-progress
// limit. The socket stays non-blocking (the event loop owns it); these calls
// try first and poll only when the kernel has nothing to give or take.
#include "http/socket_wait.hpp"

#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <climits>

namespace selvane::http::httpimpl {

namespace {

// Bytes sent but not yet taken by the peer; -1 when unknown.
int unacknowledged(int fd) {
    int n = 0;
    return ::ioctl(fd, SIOCOUTQ, &n) == 0 ? n : -1;
}

}  // namespace

bool waitReady(int fd, short events, std::chrono::milliseconds limit, PeerWaits& waits) {
    if (!waits.enter()) {
        errno = EBUSY;
        return false;
    }
    struct Leave {
        PeerWaits& w;
        ~Leave() { w.leave(); }
    } leave{waits};
    waits.beforeBlock();
    using Clock = std::chrono::steady_clock;
    // A socket may stay unwritable for long while its queue drains: the
    // kernel reports room only once much of it is free. Bytes the peer took
    // count as progress, from when they were seen taken: the queue is looked
    // at every slice, since the segments in flight when the wait begins are
    // taken at once by a peer that then reads nothing, and seen only at the
    // limit they would start it over.
    int queued = (events & POLLOUT) ? unacknowledged(fd) : -1;
    auto slice = std::clamp<std::chrono::milliseconds>(limit / 20, std::chrono::milliseconds(50),
                                                       std::chrono::milliseconds(500));
    auto moved = Clock::now();
    for (;;) {
        auto now = Clock::now();
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(moved + limit - now);
        if (left.count() <= 0) {
            errno = ETIMEDOUT;
            return false;
        }
        if (queued >= 0) left = std::min(left, slice);
        pollfd p{fd, events, 0};
        int n = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 1 << 30)));
        if (n > 0) return true;  // ready, or an error the next call reports
        if (n < 0 && errno != EINTR) return false;
        if (queued >= 0) {
            int q = unacknowledged(fd);
            if (q >= 0 && q < queued) moved = Clock::now();
            if (q >= 0) queued = q;
        }
    }
}

bool sendBuffers(int fd, const std::vector<boost::asio::const_buffer>& bufs, bool more,
                 std::chrono::milliseconds limit, PeerWaits& waits) {
    std::vector<iovec> iov;
    iov.reserve(bufs.size());
    for (const auto& b : bufs)
        if (b.size() > 0) iov.push_back({const_cast<void*>(b.data()), b.size()});
    int flags = MSG_NOSIGNAL | MSG_DONTWAIT | (more ? MSG_MORE : 0);
    size_t idx = 0;
    while (idx < iov.size()) {
        msghdr m{};
        m.msg_iov = &iov[idx];
        m.msg_iovlen = std::min<size_t>(iov.size() - idx, IOV_MAX);
        ssize_t n = ::sendmsg(fd, &m, flags);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                if (!waitReady(fd, POLLOUT, limit, waits)) return false;
                continue;
            }
            return false;
        }
        size_t k = static_cast<size_t>(n);
        while (idx < iov.size() && k >= iov[idx].iov_len) k -= iov[idx++].iov_len;
        if (idx < iov.size()) {
            iov[idx].iov_base = static_cast<char*>(iov[idx].iov_base) + k;
            iov[idx].iov_len -= k;
        }
    }
    return true;
}

size_t receiveSome(int fd, iovec* iov, size_t count, std::chrono::milliseconds limit, PeerWaits& waits,
                   boost::system::error_code& ec) {
    for (;;) {
        msghdr m{};
        m.msg_iov = iov;
        m.msg_iovlen = count;
        ssize_t n = ::recvmsg(fd, &m, MSG_DONTWAIT);
        if (n > 0) return static_cast<size_t>(n);
        if (n == 0) {
            ec = boost::asio::error::eof;
            return 0;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            if (waitReady(fd, POLLIN, limit, waits)) continue;
            if (errno == ETIMEDOUT) {
                ec = boost::asio::error::timed_out;
                return 0;
            }
        }
        ec = boost::system::error_code(errno, boost::system::system_category());
        return 0;
    }
}

}  // namespace selvane::http::httpimpl
