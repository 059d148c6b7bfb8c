// The relay of one tunnel stream into the local HTTP port; see
// local_relay.hpp. Bodies stream through a fixed buffer in both
// directions, so a large video costs no more memory than a small reply.
//
// Each relay is a coroutine on the tunnel's event loop. Beast's synchronous
// reader and writer run over adapters that never wait (nothing at hand is
// would_block), and the coroutine waits for the stream or the local socket
// in between and calls them again: the parser and serializer keep their
// place across such a return.
#include "tunnel/local_relay.hpp"

#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>

#include "core/log.hpp"
#include "core/text.hpp"
#include "core/throw_on_error.hpp"

namespace selvane::tunnel {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using asio::awaitable;
using boost::system::error_code;
using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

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

namespace {

// ---- adapters that never wait ---------------------------------------------

template <class Buffers, class Fn>
size_t firstBuffer(const Buffers& buffers, Fn fn) {
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
        if (asio::buffer_size(*it) > 0) return fn(*it);
    }
    return 0;
}

// Reads of the stream: what has come, would_block when nothing has.
struct StreamReader {
    yamux::Stream* stream;

    template <class MutableBufferSequence>
    size_t read_some(const MutableBufferSequence& buffers, error_code& ec) {
        ec = {};
        return firstBuffer(buffers, [&](asio::mutable_buffer b) -> size_t {
            auto n = stream->tryRead(static_cast<char*>(b.data()), b.size());
            if (!n)
                ec = asio::error::connection_reset;
            else if (!*n)
                ec = asio::error::would_block;
            else if (**n == 0)
                ec = asio::error::eof;
            return n && *n ? **n : 0;
        });
    }
    template <class MutableBufferSequence>
    size_t read_some(const MutableBufferSequence& buffers) {
        return throwOnError([&](auto& ec) { return read_some(buffers, ec); });
    }
};

// Writes to the stream gathered into one frame: a reply's header, body and
// FIN leave together when the body is at hand, instead of as three frames
// the peer wakes for one by one. flush() sends what the window takes; the
// owner calls it before any wait for more input. Past 64 KiB gathered that
// the window does not take, writes are would_block.
struct ReplyWriter {
    yamux::Stream* stream;
    std::string pending;
    bool failed = false;  // a send to the stream failed
    static constexpr size_t kFlushAt = 64 * 1024;

    bool flush() {
        if (pending.empty() || failed) return !failed;
        auto n = stream->tryWrite(pending);
        if (!n) return !(failed = true);
        pending.erase(0, *n);
        return true;
    }
    // Sends what is gathered with the FIN: true once the window took all.
    Result<bool> finish() {
        auto n = stream->tryWrite(pending, true);
        if (!n) return fail(n.error());
        pending.erase(0, *n);
        return pending.empty();
    }

    template <class ConstBufferSequence>
    size_t write_some(const ConstBufferSequence& buffers, error_code& ec) {
        ec = {};
        if (pending.size() >= kFlushAt && flush() && pending.size() >= kFlushAt) ec = asio::error::would_block;
        if (failed) ec = asio::error::connection_reset;
        if (ec) return 0;
        size_t total = asio::buffer_size(buffers);
        size_t at = pending.size();
        pending.resize(at + total);
        asio::buffer_copy(asio::buffer(pending.data() + at, total), buffers);
        return total;
    }
    template <class ConstBufferSequence>
    size_t write_some(const ConstBufferSequence& buffers) {
        return throwOnError([&](auto& ec) { return write_some(buffers, ec); });
    }
};

// The local connection: plain non-blocking reads and writes.
struct SocketIO {
    int fd;

    static error_code lastError() {
        if (errno == EAGAIN || errno == EWOULDBLOCK) return asio::error::would_block;
        return error_code(errno, boost::system::system_category());
    }

    template <class MutableBufferSequence>
    size_t read_some(const MutableBufferSequence& buffers, error_code& ec) {
        ec = {};
        return firstBuffer(buffers, [&](asio::mutable_buffer b) -> size_t {
            for (;;) {
                ssize_t n = ::read(fd, b.data(), b.size());
                if (n > 0) return static_cast<size_t>(n);
                if (n == 0)
                    ec = asio::error::eof;
                else if (errno == EINTR)
                    continue;
                else
                    ec = lastError();
                return 0;
            }
        });
    }
    template <class MutableBufferSequence>
    size_t read_some(const MutableBufferSequence& buffers) {
        return throwOnError([&](auto& ec) { return read_some(buffers, ec); });
    }
    template <class ConstBufferSequence>
    size_t write_some(const ConstBufferSequence& buffers, error_code& ec) {
        ec = {};
        iovec iov[16];
        int count = 0;
        for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers) && count < 16;
             ++it) {
            asio::const_buffer b(*it);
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
            ec = lastError();
            return 0;
        }
    }
    template <class ConstBufferSequence>
    size_t write_some(const ConstBufferSequence& buffers) {
        return throwOnError([&](auto& ec) { return write_some(buffers, ec); });
    }
};

// ---- one relay ----------------------------------------------------------------

class Relay : public std::enable_shared_from_this<Relay> {
public:
    Relay(asio::any_io_executor loop, std::shared_ptr<yamux::Stream> stream, std::shared_ptr<LocalRelayTransport> pool)
        : loop_(loop), stream_(std::move(stream)), pool_(std::move(pool)), watch_(loop), deadline_(loop) {}

    ~Relay() { dropConnection(false); }

    void start() {
        // The change is looked at on the loop, where the relay's state lives.
        std::weak_ptr<Relay> weak = shared_from_this();
        stream_->onChange([weak, loop = loop_] {
            asio::post(loop, [weak] {
                if (auto self = weak.lock()) self->changed();
            });
        });
        asio::co_spawn(loop_, run(shared_from_this()), [](std::exception_ptr e) {
            if (!e) return;
            try {
                std::rethrow_exception(e);
            } catch (const std::exception& x) {
                logf("center tunnel relay failed: {}", x.what());
            } catch (...) {
                logf("center tunnel relay failed: unknown exception");
            }
        });
    }

private:
    void changed() {
        changed_ = true;
        watch_.cancel();
        // A wait on the local port ends too: nobody is left to answer.
        if (error_code ignored; sock_ && stream_->broken()) sock_->cancel(ignored);
    }

    // Until the stream may have changed.
    awaitable<void> streamChange() {
        if (!changed_) {
            watch_.expires_at(asio::steady_timer::time_point::max());
            co_await watch_.async_wait(kAwait);
        }
        changed_ = false;
    }

    // Until the local connection is ready for `what`, at most `limit`.
    awaitable<error_code> socketReady(tcp::socket::wait_type what, std::chrono::milliseconds limit) {
        // A stream that broke before this wait began had nothing to cancel.
        if (stream_->broken()) co_return asio::error::operation_aborted;
        deadline_.expires_after(limit);
        auto r = co_await (sock_->async_wait(what, kAwait) || deadline_.async_wait(kAwait));
        if (r.index() == 1) co_return asio::error::timed_out;
        co_return std::get<0>(std::get<0>(r));
    }

    // The connection goes back to the pool (kept for reuse or closed).
    void dropConnection(bool keep) { pool_->giveBack(std::move(sock_), keep); }

    // A kept connection, or a new one.
    awaitable<Status> connect(bool& reused) {
        auto idle = pool_->takeIdle();
        if (!idle) co_return fail(idle.error());
        if (*idle) {
            reused = true;
            sock_ = std::move(*idle);
            co_return ok();
        }
        reused = false;
        error_code ec;
        sock_ = std::make_unique<tcp::socket>(loop_);
        auto port = pool_->options().port;
        tcp::endpoint local(asio::ip::address_v4::loopback(), static_cast<uint16_t>(port));
        deadline_.expires_after(pool_->options().headerTimeout);
        auto r = co_await (sock_->async_connect(local, kAwait) || deadline_.async_wait(kAwait));
        ec = r.index() == 1 ? error_code(asio::error::timed_out) : std::get<0>(std::get<0>(r));
        if (ec) {
            sock_.reset();
            if (r.index() == 1) co_return fail(fmt::format("dial tcp 127.0.0.1:{}: i/o timeout", port));
            co_return fail(sysError(fmt::format("dial tcp 127.0.0.1:{}", port), std::get<0>(std::get<0>(r)).value()));
        }
        sock_->set_option(tcp::no_delay(true), ec);
        sock_->non_blocking(true, ec);
        if (auto st = pool_->adopt(sock_->native_handle()); !st) {
            sock_.reset();
            co_return st;
        }
        co_return ok();
    }

    // Everything, then the FIN, as the window takes it.
    awaitable<Status> writeAll(std::string data) {
        for (;;) {
            auto n = stream_->tryWrite(data, true);
            if (!n) co_return fail(n.error());
            data.erase(0, *n);
            if (data.empty()) co_return ok();
            co_await streamChange();
        }
    }

    // "HTTP/1.1 502 Bad Gateway" with the text as a plain-text body.
    awaitable<void> badGateway(const Error& e) {
        std::string body = trim("proxy local request failed: " + e.message());
        (void)co_await writeAll(
            fmt::format("HTTP/1.1 502 Bad Gateway\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: {}\r\n"
                        "Connection: close\r\n\r\n{}",
                        body.size(), body));
    }

    // Copies a parsed message's body from `in` to `out` through the
    // serializer of the outgoing message; false with ec on the first
    // failure, readFailed telling which side broke. inWait and outWait wait
    // until the side that said would_block may go on.
    template <class In, class Parser, class Out, class Message, class Serializer, class InWait, class OutWait>
    awaitable<bool> relayBody(In& in, beast::flat_buffer& inBuf, Parser& p, Out& out, Message& outMsg, Serializer& sr,
                              error_code& ec, bool& readFailed, InWait inWait, OutWait outWait) {
        // Sized for what is still to come: most bodies are small or none,
        // and a fresh 64 KiB per request costs page faults.
        size_t room = bodyRoom(p);
        auto buf = std::make_unique_for_overwrite<char[]>(std::max<size_t>(room, 1));
        inBuf.reserve(room);
        auto& outBody = outMsg.body();
        do {
            if (!p.is_done()) {
                p.get().body().data = buf.get();
                p.get().body().size = room;
                bhttp::read(in, inBuf, p, ec);
                size_t got = room - p.get().body().size;
                // What came so far goes on before the relay waits for more.
                if (ec == bhttp::error::need_buffer || (ec == asio::error::would_block && got > 0)) ec = {};
                if (ec == asio::error::would_block) {
                    ec = co_await inWait();
                    if (!ec) continue;
                }
                if (ec) {
                    readFailed = true;
                    co_return false;
                }
                outBody.size = got;
                outBody.data = buf.get();
                outBody.more = !p.is_done();
            } else {
                outBody.data = nullptr;
                outBody.size = 0;
                outBody.more = false;
            }
            for (;;) {
                bhttp::write(out, sr, ec);
                if (ec == bhttp::error::need_buffer) ec = {};
                if (ec != asio::error::would_block) break;
                ec = co_await outWait();
                if (ec) break;
            }
            if (ec) {
                readFailed = false;
                co_return false;
            }
        } while (!sr.is_done());
        co_return true;
    }

    static awaitable<void> run(std::shared_ptr<Relay> self) { co_await self->serve(); }

    awaitable<void> serve();

    asio::any_io_executor loop_;
    std::shared_ptr<yamux::Stream> stream_;
    std::shared_ptr<LocalRelayTransport> pool_;
    std::unique_ptr<tcp::socket> sock_;  // the local connection, while the relay has one
    asio::steady_timer watch_;     // a wait for the stream; cancelled when it changes
    asio::steady_timer deadline_;  // bounds each wait on the local port
    bool changed_ = false;
};

awaitable<void> Relay::serve() {
    StreamReader in{stream_.get()};
    beast::flat_buffer inBuf;
    bhttp::request_parser<bhttp::buffer_body> reqp;
    reqp.header_limit(kMaxRequestHeader);
    reqp.body_limit(boost::none);
    error_code ec;
    for (;;) {
        bhttp::read_header(in, inBuf, reqp, ec);
        if (ec != asio::error::would_block) break;
        co_await streamChange();
    }
    if (ec) {
        logf("center tunnel read request failed: {}", ioError(ec).message());
        (void)stream_->tryWrite({}, true);
        co_return;
    }
    const auto& src = reqp.get();
    bool head = src.method() == bhttp::verb::head;
    std::string target(src.target());
    if (auto scheme = target.find("://"); scheme != std::string::npos && target[0] != '/') {
        auto slash = target.find('/', scheme + 3);
        target = slash == std::string::npos ? "/" : target.substr(slash);
    }
    if (target.empty() || target[0] == '?') target = "/" + target;
    const auto& opts = pool_->options();
    std::string localAddr = fmt::format("127.0.0.1:{}", opts.port);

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

    auto toLocal = [this, &opts]() { return socketReady(tcp::socket::wait_write, opts.headerTimeout); };
    auto fromStream = [this]() -> awaitable<error_code> {
        co_await streamChange();
        co_return error_code();
    };

    // A kept connection the local server closed in the meantime fails before
    // any answer; a request without a body is then sent once more on a new one.
    std::optional<bhttp::response_parser<bhttp::buffer_body>> respHolder;
    beast::flat_buffer localBuf;
    for (int attempt = 0;; ++attempt) {
        bool reused = false;
        if (auto st = co_await connect(reused); !st) co_return co_await badGateway(st.error());
        SocketIO local{sock_->native_handle()};
        bhttp::request_serializer<bhttp::buffer_body> sr(out);
        bool readFailed = false;
        for (;;) {
            bhttp::write_header(local, sr, ec);
            if (ec != asio::error::would_block) break;
            if ((ec = co_await toLocal())) break;
        }
        if (!ec && !co_await relayBody(in, inBuf, reqp, local, out, sr, ec, readFailed, fromStream, toLocal) &&
            readFailed) {
            logf("center tunnel read request failed: {}", ioError(ec).message());
            dropConnection(false);
            (void)stream_->tryWrite({}, true);
            co_return;
        }
        if (!ec) localBuf.clear();
        // Interim answers (1xx other than 101) are not the response: skip them.
        for (bool first = true; !ec && (first || isInterim(respHolder->get().result_int())); first = false) {
            respHolder.emplace();
            respHolder->body_limit(boost::none);
            respHolder->header_limit(kMaxRequestHeader);
            if (head) respHolder->skip(true);
            for (;;) {
                bhttp::read_header(local, localBuf, *respHolder, ec);
                if (ec != asio::error::would_block) break;
                if ((ec = co_await socketReady(tcp::socket::wait_read, opts.headerTimeout))) break;
            }
        }
        if (!ec) break;
        dropConnection(false);
        // A stream that broke is the client leaving: nobody waits for a retry.
        bool stale = reused && !hasBody && ec != asio::error::timed_out && !stream_->broken() && attempt == 0;
        if (!stale) co_return co_await badGateway(ioError(ec));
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

    // The reply is gathered and leaves whenever the local side makes the
    // relay wait, so a reply already read whole goes back as one frame with
    // its FIN.
    ReplyWriter reply{stream_.get(), {}, false};
    SocketIO local{sock_->native_handle()};
    auto fromLocal = [this, &reply, &opts]() -> awaitable<error_code> {
        if (!reply.flush()) co_return asio::error::connection_reset;
        // What the window did not take goes first.
        if (!reply.pending.empty()) {
            co_await streamChange();
            co_return error_code();
        }
        co_return co_await socketReady(tcp::socket::wait_read, opts.stallTimeout);
    };
    bhttp::response_serializer<bhttp::buffer_body> sw(back);
    if (head) sw.split(true);
    bhttp::write_header(reply, sw, ec);
    bool readFailed = false;
    bool fine = !ec;
    if (fine && !head)
        fine = co_await relayBody(local, localBuf, resp, reply, back, sw, ec, readFailed, fromLocal, fromStream);
    dropConnection(fine && resp.is_done() && resp.keep_alive());
    if (fine) {
        for (;;) {
            auto done = reply.finish();
            if (!done) logf("center tunnel write response failed: {}", done.error().message());
            if (!done || *done) co_return;
            co_await streamChange();
        }
    }
    // Gathered bytes are sent before a wait, so a failed send shows inside a read.
    if (readFailed && !reply.failed)
        logf("center tunnel read local response failed: {}", ioError(ec).message());
    else
        logf("center tunnel write response failed: {}", ioError(ec).message());
    stream_->reset();
}

}  // namespace

Result<std::unique_ptr<LocalRelayTransport::Socket>> LocalRelayTransport::takeIdle() {
    std::lock_guard lk(mu_);
    if (closed_) return fail("relay transport closed");
    auto now = std::chrono::steady_clock::now();
    while (!idle_.empty()) {
        Idle c = std::move(idle_.back());
        idle_.pop_back();
        if (now - c.since > opts_.idleTimeout) continue;  // closed as it goes
        busy_.insert(c.sock->native_handle());
        return std::move(c.sock);
    }
    return std::unique_ptr<Socket>();
}

Status LocalRelayTransport::adopt(int fd) {
    std::lock_guard lk(mu_);
    if (closed_) return fail("relay transport closed");
    busy_.insert(fd);
    return ok();
}

void LocalRelayTransport::giveBack(std::unique_ptr<Socket> s, bool keep) {
    if (!s || !s->is_open()) return;
    std::lock_guard lk(mu_);
    busy_.erase(s->native_handle());
    if (!keep || closed_ || idle_.size() >= opts_.maxIdle) return;  // closed as it goes
    idle_.push_back({std::move(s), std::chrono::steady_clock::now()});
}

void LocalRelayTransport::closeAll() {
    std::lock_guard lk(mu_);
    closed_ = true;
    idle_.clear();
    // Their owners close them; this wakes their waits.
    for (int fd : busy_) ::shutdown(fd, SHUT_RDWR);
}

void startRelayedStream(asio::any_io_executor loop, std::shared_ptr<yamux::Stream> stream,
                        std::shared_ptr<LocalRelayTransport> relay) {
    std::make_shared<Relay>(loop, std::move(stream), std::move(relay))->start();
}

}  // namespace selvane::tunnel
