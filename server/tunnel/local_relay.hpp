// Relaying one tunnel stream into this server's own HTTP port: the stream
// carries one HTTP/1.1 request, which goes to 127.0.0.1 so it meets the
// same middleware (authentication included) as any direct request, and the
// response streams back. Hop-by-hop headers are dropped both ways. Relays
// run on the tunnel's own event loop: a request costs no hand-off to a
// thread of its own and back.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/fields.hpp>

#include "core/error.hpp"
#include "tunnel/yamux.hpp"

namespace selvane::tunnel {

// Drops every header that the "Connection" header names, then the fixed
// hop-by-hop set ("Connection", "Proxy-Connection", "Keep-Alive",
// "Proxy-Authenticate", "Proxy-Authorization", "Te", "Trailer",
// "Transfer-Encoding", "Upgrade").
void removeHopByHopHeaders(boost::beast::http::fields& headers);

// The buffer a relayed body needs once its header is read: none when the
// message is whole, its remaining length up to 64 KiB, else 64 KiB. Beast
// reads no more than a buffer's free room (512 bytes at first), so a buffer
// that small costs a read per 512 bytes of a large body.
inline constexpr size_t kRelayBuffer = 64 * 1024;
size_t bodyRoom(const boost::beast::http::basic_parser<true>& p);
size_t bodyRoom(const boost::beast::http::basic_parser<false>& p);

// Connections to the local port, kept for reuse by the relays of one
// session: at most 16 idle, each closed after 30 s idle. They stay with the
// relays' loop, so a reused one costs that loop no new registration; the
// pool is closed (closeAll) while that loop's io_context still exists.
// closeAll also ends those in use, so a session that ends does not wait on
// a slow local request.
class LocalRelayTransport {
public:
    using Socket = boost::asio::ip::tcp::socket;

    struct Options {
        int64_t port = 0;
        std::chrono::milliseconds headerTimeout{10000};  // connect and response headers
        std::chrono::milliseconds stallTimeout{60000};   // any later wait with no byte moved
        size_t maxIdle = 16;
        std::chrono::milliseconds idleTimeout{30000};
    };

    explicit LocalRelayTransport(Options opts) : opts_(opts) {}
    ~LocalRelayTransport() { closeAll(); }

    const Options& options() const { return opts_; }
    // An idle connection, now in use; null when none is kept.
    Result<std::unique_ptr<Socket>> takeIdle();
    // A connection the caller made, in use from now on; fails (the caller
    // closes it) once closed.
    Status adopt(int fd);
    // Back to the idle set, or closed when it may not be kept.
    void giveBack(std::unique_ptr<Socket> s, bool keep);
    void closeAll();

private:
    struct Idle {
        std::unique_ptr<Socket> sock;
        std::chrono::steady_clock::time_point since;
    };
    Options opts_;
    std::mutex mu_;
    std::vector<Idle> idle_;
    std::set<int> busy_;
    bool closed_ = false;
};

// Serves one stream the central service opened, on `loop` (the session's
// own event loop; it never blocks there): reads the request, sends it to
// the local port and writes the response back; failures of the local side
// answer 502 "proxy local request failed: <cause>". A stream that breaks
// (reset, or its session ended) ends its relay at once.
void startRelayedStream(boost::asio::any_io_executor loop, std::shared_ptr<yamux::Stream> stream,
                        std::shared_ptr<LocalRelayTransport> relay);

}  // namespace selvane::tunnel
