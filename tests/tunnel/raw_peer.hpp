// A yamux peer of the tests' own: raw frames written and read by hand
// (not through the session's framing code) over one end of a socket pair,
// and a session on the other end.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <gtest/gtest.h>

#include "tunnel/yamux.hpp"

namespace selvane::tunnel::rawpeer {

// A transport over one end of a socket pair.
class SocketTransport : public yamux::Transport {
public:
    explicit SocketTransport(int fd) : fd_(fd) {}
    ~SocketTransport() override { ::close(fd_); }
    // Retries only on EINTR. A count of 0 means the other end shut down or closed its socket.
    Result<size_t> read(char* buf, size_t n) override {
        for (;;) {
            ssize_t r = ::recv(fd_, buf, n, 0);
            if (r >= 0) return static_cast<size_t>(r);
            if (errno != EINTR) return fail(sysError("recv", errno));
        }
    }
    Status write(std::string_view data) override {
        while (!data.empty()) {
            // Loops until every byte is sent. MSG_NOSIGNAL turns a closed peer into an EPIPE error
            // instead of a SIGPIPE that would kill the test process.
            ssize_t r = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
            if (r < 0) {
                if (errno == EINTR) continue;
                return fail(sysError("send", errno));
            }
            data.remove_prefix(static_cast<size_t>(r));
        }
        return ok();
    }
    // Shuts the socket down without closing it, so a recv blocked on this end returns 0. The
    // descriptor itself is released only by the destructor.
    void close() override { ::shutdown(fd_, SHUT_RDWR); }

private:
    int fd_;
};

inline std::pair<int, int> socketPair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    return {fds[0], fds[1]};
}

// The test's own peer: frames as raw bytes, big-endian, written by hand.
struct RawFrame {
    uint8_t version = 0, type = 0;
    uint16_t flags = 0;
    uint32_t id = 0, length = 0;
    std::string payload;
};

class RawPeer {
public:
    explicit RawPeer(int fd) : fd_(fd) {}
    ~RawPeer() { ::close(fd_); }

    // The length is written as given, apart from the payload. For window updates and pings it
    // carries a value with no bytes behind it. For example, id 0x01020304 goes out as bytes 01 02
    // 03 04.
    void send(uint8_t type, uint16_t flags, uint32_t id, uint32_t length, std::string_view payload = {}) {
        unsigned char h[12] = {0,
                               type,
                               static_cast<unsigned char>(flags >> 8),
                               static_cast<unsigned char>(flags),
                               static_cast<unsigned char>(id >> 24),
                               static_cast<unsigned char>(id >> 16),
                               static_cast<unsigned char>(id >> 8),
                               static_cast<unsigned char>(id),
                               static_cast<unsigned char>(length >> 24),
                               static_cast<unsigned char>(length >> 16),
                               static_cast<unsigned char>(length >> 8),
                               static_cast<unsigned char>(length)};
        // The header and payload go out in one buffer, so the session may read them in one piece
        // or split.
        std::string out(reinterpret_cast<char*>(h), 12);
        out.append(payload);
        size_t off = 0;
        while (off < out.size()) {
            ssize_t n = ::send(fd_, out.data() + off, out.size() - off, MSG_NOSIGNAL);
            if (n <= 0) return;
            off += static_cast<size_t>(n);
        }
    }

    // The next frame; nullopt once the session closed the connection.
    std::optional<RawFrame> next() {
        unsigned char h[12];
        if (!readFull(reinterpret_cast<char*>(h), 12)) return std::nullopt;
        RawFrame f;
        f.version = h[0];
        f.type = h[1];
        f.flags = static_cast<uint16_t>(h[2] << 8 | h[3]);
        f.id = uint32_t(h[4]) << 24 | uint32_t(h[5]) << 16 | uint32_t(h[6]) << 8 | h[7];
        f.length = uint32_t(h[8]) << 24 | uint32_t(h[9]) << 16 | uint32_t(h[10]) << 8 | h[11];
        // Only data frames carry bytes after the header. For every other type the length is a
        // value, so reading on would swallow the next frame.
        if (f.type == 0 && f.length > 0) {
            f.payload.resize(f.length);
            if (!readFull(f.payload.data(), f.length)) return std::nullopt;
        }
        return f;
    }

    // The next frame of a type, skipping others (pings of the keep-alive).
    std::optional<RawFrame> nextOf(uint8_t type) {
        // next() returns nullopt at the end of the connection, so this loop ends once the session
        // closes.
        for (;;) {
            auto f = next();
            if (!f || f->type == type) return f;
        }
    }

private:
    // Returns false on end of file or error, even partway through. A frame cut short is reported
    // the same as no frame.
    bool readFull(char* buf, size_t n) {
        size_t got = 0;
        while (got < n) {
            ssize_t r = ::recv(fd_, buf + got, n - got, 0);
            if (r <= 0) return false;
            got += static_cast<size_t>(r);
        }
        return true;
    }
    int fd_;
};

// Values of the header's type byte, as next() and nextOf() compare them.
inline constexpr uint8_t kData = 0, kWindow = 1, kPing = 2, kGoAway = 3;

// Without the keep-alive, the peer sees no pings it didn't ask for, so a next() that expects one
// frame type isn't surprised.
inline yamux::Config quietConfig() {
    yamux::Config c;
    c.enableKeepAlive = false;
    return c;
}

struct RawFixture {
    std::shared_ptr<yamux::Session> session;
    std::unique_ptr<RawPeer> peer;

    // The session runs on end a and the hand-written peer on end b.
    explicit RawFixture(yamux::Session::Role role, yamux::Config cfg = quietConfig()) {
        auto [a, b] = socketPair();
        session = yamux::Session::start(std::make_unique<SocketTransport>(a), role, cfg);
        peer = std::make_unique<RawPeer>(b);
    }
    // The session is closed here, before the members are destroyed. The peer is destroyed first,
    // closing end b, and the session pointer is released after it.
    ~RawFixture() { session->close(); }
};

}  // namespace selvane::tunnel::rawpeer
