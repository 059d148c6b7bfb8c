// WebSocket transports over Boost.Beast; see websocket_transport.hpp. The
// handshake runs on the caller's thread (each step driven to its end with
// a deadline), then one thread runs the connection's event loop and the
// session with it: every read hands its bytes to the session at once, and
// each write sends what the session has queued, then asks for more, so a
// frame never waits for another thread to wake.
#include "tunnel/websocket_transport.hpp"

#include <sys/socket.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url.hpp>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "core/text.hpp"

namespace selvane::tunnel {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace websocket = boost::beast::websocket;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;

// Bytes asked of the socket per read: a whole data frame of the multiplexer
// with its header in one call, whatever the message boundaries.
constexpr size_t kReadChunk = 128 * 1024;
// The buffer a client masks its outgoing bytes in: Beast's default of 4 KiB
// makes a system call of every 4 KiB.
constexpr size_t kWriteBuffer = 128 * 1024;

// Small frames of the multiplexer must leave at once: Nagle's wait for the
// peer's delayed acknowledgement costs a request tens of milliseconds.
void noDelay(tcp::socket& sock) {
    beast::error_code ignored;
    sock.set_option(tcp::no_delay(true), ignored);
}

Error netErr(const beast::error_code& ec) { return Error(toLower(ec.message())); }

Error notByEvents() { return Error("websocket: the transport runs its session's events"); }

template <class WS>
class WsTransport final : public yamux::Transport {
public:
    WsTransport(std::unique_ptr<asio::io_context> io, std::shared_ptr<ssl::context> tls, std::unique_ptr<WS> ws)
        : io_(std::move(io)), tls_(std::move(tls)), ws_(std::move(ws)), work_(asio::make_work_guard(*io_)) {}

    ~WsTransport() override {
        close();
        join();
    }

    void start() {
        ws_->binary(true);
        // A message goes out as one frame rather than as 4 KiB fragments;
        // either is the same byte stream to the peer.
        ws_->auto_fragment(false);
        ws_->write_buffer_bytes(kWriteBuffer);
        noDelay(beast::get_lowest_layer(*ws_).socket());
    }

    bool runsEvents() const override { return true; }

    void run(yamux::TransportEvents& events) override {
        events_ = &events;
        readNext();
        thread_ = std::thread([this] {
            io_->run();
            std::lock_guard lk(mu_);
            ran_ = true;
            cv_.notify_all();
        });
    }

    // The session reads and writes through its events only.
    Result<size_t> read(char*, size_t) override { return fail(notByEvents()); }
    Status write(std::string_view) override { return fail(notByEvents()); }

    void wantWrite() override {
        asio::post(*io_, [this] { flush(); });
    }

    void close() override {
        if (closing_.exchange(true)) return;
        asio::post(*io_, [this] {
            ws_->async_close(websocket::close_code::normal, [this](beast::error_code ec) {
                if (ec) beast::get_lowest_layer(*ws_).close();
            });
        });
    }

    asio::any_io_executor executor() { return io_->get_executor(); }

    void join() override {
        std::lock_guard joining(joinMu_);
        if (!thread_.joinable()) return;
        {
            // The closing handshake gets a moment to finish, and then what
            // the session's end set off on this loop (work run beside the
            // session, winding down).
            std::unique_lock lk(mu_);
            cv_.wait_for(lk, std::chrono::seconds(2), [&] { return ended_; });
            work_.reset();
            cv_.wait_for(lk, std::chrono::seconds(2), [&] { return ran_; });
        }
        io_->stop();
        thread_.join();
    }

private:
    void readNext() {
        ws_->async_read_some(rbuf_, kReadChunk, [this](beast::error_code ec, size_t) { onRead(ec); });
    }

    void onRead(beast::error_code ec) {
        if (ec) {
            {
                std::lock_guard lk(mu_);
                ended_ = true;
            }
            cv_.notify_all();
            // The peer's end needs no closing handshake of ours.
            if (!closing_) beast::get_lowest_layer(*ws_).close();
            events_->ended(ec == websocket::error::closed ? std::nullopt : std::optional<Error>(netErr(ec)));
            return;
        }
        auto data = rbuf_.cdata();
        events_->received(std::string_view(static_cast<const char*>(data.data()), data.size()));
        rbuf_.consume(rbuf_.size());
        readNext();
    }

    // One write at a time: the session hands out frames only after the
    // last ones were written.
    void flush() {
        batch_.clear();
        if (!events_->nextWrite(batch_)) return;
        bufs_.clear();
        for (const auto& f : batch_) bufs_.emplace_back(f.data(), f.size());
        ws_->async_write(bufs_, [this](beast::error_code ec, size_t) {
            events_->written(ec ? Status(fail(netErr(ec))) : ok());
            flush();
        });
    }

    std::unique_ptr<asio::io_context> io_;
    std::shared_ptr<ssl::context> tls_;
    std::unique_ptr<WS> ws_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::thread thread_;
    yamux::TransportEvents* events_ = nullptr;
    beast::flat_buffer rbuf_;
    std::vector<std::string> batch_;
    std::vector<asio::const_buffer> bufs_;

    std::atomic<bool> closing_{false};
    std::mutex joinMu_;
    std::mutex mu_;
    std::condition_variable cv_;
    bool ended_ = false;
    bool ran_ = false;  // the loop ran out of work
};

// Runs the io_context until the step started on it has finished.
void drive(asio::io_context& io) {
    io.run();
    io.restart();
}

// Runs it until done is set: a refused handshake leaves the stream's
// timeout timer behind, which would keep run() waiting for its deadline.
void driveUntil(asio::io_context& io, const bool& done) {
    while (!done && io.run_one()) {
    }
    io.restart();
}

websocket::stream_base::timeout handshakeTimeouts(std::chrono::milliseconds timeout) {
    websocket::stream_base::timeout t{};
    t.handshake_timeout = timeout;
    t.idle_timeout = websocket::stream_base::none();  // the multiplexer's pings watch the link
    t.keep_alive_pings = false;
    return t;
}

template <class WS>
WebSocketDialResult finishDial(std::unique_ptr<asio::io_context> io, std::shared_ptr<ssl::context> tls,
                               std::unique_ptr<WS> ws, const Context& ctx, const std::string& host,
                               const std::string& target, const std::vector<std::string>& headers,
                               std::chrono::milliseconds timeout) {
    WebSocketDialResult res;
    ws->set_option(handshakeTimeouts(timeout));
    ws->set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
        for (const auto& line : headers) {
            auto colon = line.find(':');
            if (colon == std::string::npos) continue;
            req.set(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
        }
    }));
    if (ctx.done()) {
        res.err = *ctx.err();
        return res;
    }
    websocket::response_type answer;
    beast::error_code ec;
    bool done = false;
    ws->async_handshake(answer, host, target, [&](beast::error_code e) {
        ec = e;
        done = true;
    });
    // The close it posts may still be queued after the handshake is done: it
    // names the stream itself, not this function's handle on it.
    uint64_t watch = ctx.onDone(
        [io = io.get(), ws = ws.get()] { asio::post(*io, [ws] { beast::get_lowest_layer(*ws).close(); }); });
    driveUntil(*io, done);
    ctx.removeOnDone(watch);
    // A link stopped while the handshake finished is not handed on: a close
    // may be queued for it.
    if (!ec && ctx.done()) ec = asio::error::operation_aborted;
    if (ec) {
        if (ctx.done()) {
            res.err = *ctx.err();
        } else {
            if (ec == websocket::error::upgrade_declined && answer.result_int() != 0)
                res.rejectedStatus = fmt::format("{} {}", answer.result_int(), std::string(answer.reason()));
            res.err = ec == websocket::error::upgrade_declined ? Error("websocket: bad handshake") : netErr(ec);
        }
        // The stream leaves its service before the io_context that holds it.
        ws.reset();
        io.reset();
        return res;
    }
    auto t = std::make_unique<WsTransport<WS>>(std::move(io), std::move(tls), std::move(ws));
    t->start();
    res.executor = t->executor();
    res.transport = std::move(t);
    return res;
}

}  // namespace

WebSocketDialResult dialWebSocket(const Context& ctx, const std::string& url, const std::vector<std::string>& headers,
                                  std::chrono::milliseconds timeout) {
    WebSocketDialResult res;
    auto u = boost::urls::parse_uri(url);
    if (!u) {
        res.err = Error("invalid websocket url");
        return res;
    }
    std::string scheme = toLower(u->scheme());
    bool secure = scheme == "wss";
    if (!secure && scheme != "ws") {
        res.err = Error("websocket url must use ws or wss");
        return res;
    }
    std::string host = u->host();
    std::string port = u->has_port() ? std::string(u->port()) : (secure ? "443" : "80");
    std::string target = std::string(u->encoded_path());
    if (target.empty()) target = "/";
    if (u->has_query()) target += "?" + std::string(u->encoded_query());
    std::string hostHeader = u->has_port() ? std::string(u->encoded_host_and_port()) : std::string(u->encoded_host());
    if (u->host_type() == boost::urls::host_type::ipv6) host = std::string(u->host_address());

    auto io = std::make_unique<asio::io_context>(1);
    auto deadline = std::chrono::steady_clock::now() + timeout;

    tcp::resolver resolver(*io);
    tcp::resolver::results_type endpoints;
    beast::error_code ec;
    resolver.async_resolve(host, port, [&](beast::error_code e, tcp::resolver::results_type r) {
        ec = e;
        endpoints = std::move(r);
    });
    drive(*io);
    if (ec) {
        res.err = netErr(ec);
        return res;
    }
    auto left = [&] {
        auto d = deadline - std::chrono::steady_clock::now();
        return std::max<std::chrono::steady_clock::duration>(d, std::chrono::milliseconds(1));
    };

    if (!secure) {
        auto ws = std::make_unique<websocket::stream<beast::tcp_stream>>(*io);
        beast::get_lowest_layer(*ws).expires_after(left());
        beast::get_lowest_layer(*ws).async_connect(endpoints, [&](beast::error_code e, auto) { ec = e; });
        drive(*io);
        if (ec) {
            res.err = netErr(ec);
            return res;
        }
        beast::get_lowest_layer(*ws).expires_never();
        return finishDial(std::move(io), nullptr, std::move(ws), ctx, hostHeader, target, headers,
                          std::chrono::duration_cast<std::chrono::milliseconds>(left()));
    }

    auto tls = std::make_shared<ssl::context>(ssl::context::tls_client);
    tls->set_default_verify_paths(ec);
    tls->set_verify_mode(ssl::verify_peer);
    using TlsWS = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;
    auto ws = std::make_unique<TlsWS>(*io, *tls);
    ws->next_layer().set_verify_callback(ssl::host_name_verification(host));
    if (!SSL_set_tlsext_host_name(ws->next_layer().native_handle(), host.c_str())) {
        res.err = Error("set tls server name");
        return res;
    }
    beast::get_lowest_layer(*ws).expires_after(left());
    beast::get_lowest_layer(*ws).async_connect(endpoints, [&](beast::error_code e, auto) { ec = e; });
    drive(*io);
    if (!ec) {
        ws->next_layer().async_handshake(ssl::stream_base::client, [&](beast::error_code e) { ec = e; });
        drive(*io);
    }
    if (ec) {
        res.err = netErr(ec);
        return res;
    }
    beast::get_lowest_layer(*ws).expires_never();
    return finishDial(std::move(io), std::move(tls), std::move(ws), ctx, hostHeader, target, headers,
                      std::chrono::duration_cast<std::chrono::milliseconds>(left()));
}

Result<std::unique_ptr<yamux::Transport>> acceptWebSocket(int fd, const std::string& target,
                                                          const boost::beast::http::fields& headers,
                                                          std::chrono::milliseconds timeout) {
    auto io = std::make_unique<asio::io_context>(1);
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    tcp protocol = addr.ss_family == AF_INET6 ? tcp::v6() : tcp::v4();
    beast::error_code ec;
    tcp::socket sock(*io);
    sock.assign(protocol, fd, ec);
    if (ec) {
        ::close(fd);
        return fail(netErr(ec));
    }
    auto ws = std::make_unique<websocket::stream<beast::tcp_stream>>(std::move(sock));
    ws->set_option(handshakeTimeouts(timeout));
    bhttp::request<bhttp::empty_body> req;
    req.method(bhttp::verb::get);
    req.target(target);
    req.version(11);
    for (const auto& f : headers) req.insert(f.name_string(), f.value());
    ws->async_accept(req, [&](beast::error_code e) { ec = e; });
    drive(*io);
    if (ec) return fail(netErr(ec));
    auto t = std::make_unique<WsTransport<websocket::stream<beast::tcp_stream>>>(std::move(io), nullptr, std::move(ws));
    t->start();
    return std::unique_ptr<yamux::Transport>(std::move(t));
}

}  // namespace selvane::tunnel
