// The relay of one tunnel stream into the local HTTP port; see
// tunnel_relay.hpp. Bodies stream through a fixed buffer in both
// directions, so a large video costs no more memory than a small reply.
#include "tunnel/local_relay.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>

#include "core/log.hpp"
#include "core/text.hpp"
#include "tunnel/stream_io.hpp"

namespace selvane::tunnel {
namespace {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

constexpr size_t kMaxRequestHeader = 1 << 20;

size_t bodyRoomFor(bool done, boost::optional<uint64_t> remaining) {
    if (done) return 0;
    if (remaining) return static_cast<size_t>(std::min<uint64_t>(*remaining, kRelayBuffer));
    return kRelayBuffer;
}

Error ioError(const boost::system::error_code& ec) {
    if (ec == boost::asio::error::timed_out) return Error("timeout awaiting response headers");
    if (ec == boost::asio::error::eof || ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message)
        return Error("EOF");
    return Error(toLower(ec.message()));
}

int connectLocal(int64_t port, std::chrono::milliseconds timeout, Error& err) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        err = sysError("socket", errno);
        return -1;
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno != EINPROGRESS) {
        err = sysError(fmt::format("dial tcp 127.0.0.1:{}", port), errno);
        ::close(fd);
        return -1;
    }
    BoundedSocketIO io{fd, timeout};
    boost::system::error_code ec;
    int soErr = 0;
    socklen_t len = sizeof soErr;
    if (!io.waitFor(POLLOUT, ec) || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soErr, &len) != 0 || soErr != 0) {
        err = ec ? Error(fmt::format("dial tcp 127.0.0.1:{}: i/o timeout", port))
                 : sysError(fmt::format("dial tcp 127.0.0.1:{}", port), soErr);
        ::close(fd);
        return -1;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

// Copies a parsed message's body from `in` to `out` through the serializer
// of the outgoing message; false with ec on the first failure. readFailed
// tells which side broke.
template <class InStream, class Parser, class OutStream, class Message, class Serializer>
bool relayBody(InStream& in, beast::flat_buffer& inBuf, Parser& p, OutStream& out, Message& outMsg, Serializer& sr,
               boost::system::error_code& ec, bool& readFailed) {
    // Sized for what is still to come: most bodies are small or none, and a
    // fresh 64 KiB per request costs page faults.
    size_t room = bodyRoom(p);
    auto buf = std::make_unique_for_overwrite<char[]>(std::max<size_t>(room, 1));
    inBuf.reserve(room);
    auto& outBody = outMsg.body();
    do {
        if (!p.is_done()) {
            p.get().body().data = buf.get();
            p.get().body().size = room;
            bhttp::read(in, inBuf, p, ec);
            if (ec == bhttp::error::need_buffer) ec = {};
            if (ec) {
                readFailed = true;
                return false;
            }
            outBody.size = room - p.get().body().size;
            outBody.data = buf.get();
            outBody.more = !p.is_done();
        } else {
            outBody.data = nullptr;
            outBody.size = 0;
            outBody.more = false;
        }
        bhttp::write(out, sr, ec);
        if (ec == bhttp::error::need_buffer) ec = {};
        if (ec) {
            readFailed = false;
            return false;
        }
    } while (!p.is_done() && !sr.is_done());
    if (!sr.is_done()) {
        outBody.data = nullptr;
        outBody.size = 0;
        outBody.more = false;
        bhttp::write(out, sr, ec);
        if (ec == bhttp::error::need_buffer) ec = {};
        if (ec) {
            readFailed = false;
            return false;
        }
    }
    return true;
}

bool isInterim(unsigned status) { return status >= 100 && status < 200 && status != 101; }

template <bool isRequest>
void copyFraming(const bhttp::parser<isRequest, bhttp::buffer_body>& p, bhttp::message<isRequest, bhttp::buffer_body>& m) {
    if (auto n = p.content_length()) {
        m.content_length(*n);
    } else if (p.chunked()) {
        m.chunked(true);
    }
}

}  // namespace

size_t bodyRoom(const bhttp::basic_parser<true>& p) { return bodyRoomFor(p.is_done(), p.content_length_remaining()); }
size_t bodyRoom(const bhttp::basic_parser<false>& p) { return bodyRoomFor(p.is_done(), p.content_length_remaining()); }

void removeHopByHopHeaders(bhttp::fields& headers) {
    std::vector<std::string> named;
    for (auto it = headers.find(bhttp::field::connection); it != headers.end() && it->name() == bhttp::field::connection;
         ++it) {
        for (auto& token : split(std::string(it->value()), ",")) {
            if (auto t = trim(token); !t.empty()) named.push_back(t);
        }
    }
    for (const auto& n : named) headers.erase(n);
    static const char* const kHopByHop[] = {"Connection", "Proxy-Connection",    "Keep-Alive", "Proxy-Authenticate",
                                            "Proxy-Authorization", "Te", "Trailer", "Transfer-Encoding", "Upgrade"};
    for (const char* n : kHopByHop) headers.erase(n);
}

void writeRelayErrorResponse(yamux::Stream& stream, std::string_view text) {
    std::string body = trim(text);
    if (body.empty()) body = "bad gateway";
    std::string msg = fmt::format(
        "HTTP/1.1 502 Bad Gateway\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: {}\r\n"
        "Connection: close\r\n\r\n{}",
        body.size(), body);
    (void)stream.write(msg);
    (void)stream.close();
}

Result<int> LocalRelayTransport::take(bool& reused) {
    {
        std::lock_guard lk(mu_);
        if (closed_) return fail("relay transport closed");
        auto now = std::chrono::steady_clock::now();
        while (!idle_.empty()) {
            Idle c = idle_.back();
            idle_.pop_back();
            if (now - c.since > opts_.idleTimeout) {
                ::close(c.fd);
                continue;
            }
            busy_.insert(c.fd);
            reused = true;
            return c.fd;
        }
    }
    reused = false;
    Error err("");
    int fd = connectLocal(opts_.port, opts_.headerTimeout, err);
    if (fd < 0) return fail(err);
    std::lock_guard lk(mu_);
    if (closed_) {
        ::close(fd);
        return fail("relay transport closed");
    }
    busy_.insert(fd);
    return fd;
}

void LocalRelayTransport::giveBack(int fd, bool keep) {
    std::lock_guard lk(mu_);
    busy_.erase(fd);
    if (!keep || closed_ || idle_.size() >= opts_.maxIdle) {
        ::close(fd);
        return;
    }
    idle_.push_back({fd, std::chrono::steady_clock::now()});
}

void LocalRelayTransport::closeAll() {
    std::lock_guard lk(mu_);
    closed_ = true;
    for (auto& c : idle_) ::close(c.fd);
    idle_.clear();
    // Their owners close them; this wakes their waits.
    for (int fd : busy_) ::shutdown(fd, SHUT_RDWR);
}

void serveRelayedStream(std::shared_ptr<yamux::Stream> stream, LocalRelayTransport& relay) {
    YamuxStreamIO in{stream};
    beast::flat_buffer inBuf;
    bhttp::request_parser<bhttp::buffer_body> reqp;
    reqp.header_limit(kMaxRequestHeader);
    reqp.body_limit(boost::none);
    boost::system::error_code ec;
    bhttp::read_header(in, inBuf, reqp, ec);
    if (ec) {
        logf("center tunnel read request failed: {}", ioError(ec).message());
        (void)stream->close();
        return;
    }
    const auto& src = reqp.get();
    bool head = src.method() == bhttp::verb::head;
    std::string target(src.target());
    if (auto scheme = target.find("://"); scheme != std::string::npos && target[0] != '/') {
        auto slash = target.find('/', scheme + 3);
        target = slash == std::string::npos ? "/" : target.substr(slash);
    }
    if (target.empty() || target[0] == '?') target = "/" + target;
    std::string localAddr = fmt::format("127.0.0.1:{}", relay.options().port);

    bhttp::request<bhttp::buffer_body> out;
    out.method_string(src.method_string());
    out.target(target);
    out.version(11);
    for (const auto& f : src) out.insert(f.name_string(), f.value());
    removeHopByHopHeaders(out);
    // The body follows the header at once, so the local server must not
    // hold it back for a 100 Continue the relay would never wait for.
    out.erase(bhttp::field::expect);
    out.erase(bhttp::field::content_length);
    if (out.find(bhttp::field::host) == out.end() || trim(std::string(out[bhttp::field::host])).empty())
        out.set(bhttp::field::host, localAddr);
    copyFraming(reqp, out);
    bool hasBody = !reqp.is_done();

    auto proxyFailed = [&](const Error& e) {
        writeRelayErrorResponse(*stream, "proxy local request failed: " + e.message());
    };

    // A kept connection the local server closed in the meantime fails before
    // any answer; a request without a body is then sent once more on a new one.
    std::optional<bhttp::response_parser<bhttp::buffer_body>> respHolder;
    beast::flat_buffer localBuf;
    int fd = -1;
    for (int attempt = 0;; ++attempt) {
        bool reused = false;
        auto got = relay.take(reused);
        if (!got) return proxyFailed(got.error());
        fd = *got;
        BoundedSocketIO local{fd, relay.options().headerTimeout};
        bhttp::request_serializer<bhttp::buffer_body> sr(out);
        bool readFailed = false;
        bhttp::write_header(local, sr, ec);
        if (!ec && !relayBody(in, inBuf, reqp, local, out, sr, ec, readFailed) && readFailed) {
            logf("center tunnel read request failed: {}", ioError(ec).message());
            relay.giveBack(fd, false);
            (void)stream->close();
            return;
        }
        if (!ec) localBuf.clear();
        // Interim answers (1xx other than 101) are not the response: skip them.
        for (bool first = true; !ec && (first || isInterim(respHolder->get().result_int())); first = false) {
            respHolder.emplace();
            respHolder->body_limit(boost::none);
            respHolder->header_limit(kMaxRequestHeader);
            if (head) respHolder->skip(true);
            bhttp::read_header(local, localBuf, *respHolder, ec);
        }
        if (!ec) break;
        relay.giveBack(fd, false);
        bool stale = reused && !hasBody && ec != boost::asio::error::timed_out && attempt == 0;
        if (!stale) return proxyFailed(ioError(ec));
    }

    // The response: status line and headers without hop-by-hop ones, then the body.
    auto& resp = *respHolder;
    const auto& lres = resp.get();
    bhttp::response<bhttp::buffer_body> back;
    back.result(lres.result_int());
    back.reason(lres.reason());
    back.version(11);
    for (const auto& f : lres) back.insert(f.name_string(), f.value());
    removeHopByHopHeaders(back);
    back.erase(bhttp::field::content_length);
    copyFraming(resp, back);
    bool untilClose = !resp.is_done() && !resp.content_length() && !resp.chunked();
    if (untilClose) back.keep_alive(false);
    if (head && lres.has_content_length()) back.set(bhttp::field::content_length, lres[bhttp::field::content_length]);

    // The reply is gathered and leaves whenever the local side makes it wait,
    // so a reply already read whole goes back as one frame with its FIN.
    BufferedStreamWriter reply{stream, {}, false};
    BoundedSocketIO local{fd, relay.options().stallTimeout, &reply};
    bhttp::response_serializer<bhttp::buffer_body> sw(back);
    if (head) sw.split(true);
    bhttp::write_header(reply, sw, ec);
    bool readFailed = false;
    bool fine = !ec;
    if (fine && !head) fine = relayBody(local, localBuf, resp, reply, back, sw, ec, readFailed);
    relay.giveBack(fd, fine && resp.is_done() && resp.keep_alive());
    if (fine) {
        if (auto st = reply.finish(); !st) logf("center tunnel write response failed: {}", st.error().message());
        return;
    }
    // Gathered bytes are sent before a wait, so a failed send shows inside a read.
    if (readFailed && !reply.failed)
        logf("center tunnel read local response failed: {}", ioError(ec).message());
    else
        logf("center tunnel write response failed: {}", ioError(ec).message());
    stream->reset();
}

}  // namespace selvane::tunnel
