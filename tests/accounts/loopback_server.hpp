// A tiny HTTP server on 127.0.0.1 for tests: one request per connection,
// answered by a http::Handler; every request is recorded.
#pragma once

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "http/request.hpp"

namespace selvane::testing {
using namespace selvane::http;

// A copy of each request as it arrived, taken before the handler runs.
struct SeenRequest {
    std::string method;
    std::string target;
    std::string body;
    http::fields headers;
    // Gives an empty string when the header is missing, so a missing header and an empty one look
    // the same.
    std::string header(std::string_view n) const {
        auto it = headers.find(boost::beast::string_view(n.data(), n.size()));
        return it == headers.end() ? std::string() : std::string(it->value());
    }
};

class LoopbackServer {
public:
    // Binding to port 0 lets the system choose a free port, which is read back for url(). The
    // server is listening before the thread starts, so clients can connect as soon as the
    // constructor returns.
    explicit LoopbackServer(http::Handler h) : handler_(std::move(h)), acceptor_(io_) {
        namespace ip = boost::asio::ip;
        ip::tcp::endpoint ep(ip::make_address("127.0.0.1"), 0);
        acceptor_.open(ep.protocol());
        acceptor_.bind(ep);
        acceptor_.listen();
        port_ = acceptor_.local_endpoint().port();
        thread_ = std::thread([this] { loop(); });
    }
    // Setting the flag alone would leave accept blocked, so a throwaway connection wakes it and
    // the loop then exits. Any connect error is ignored.
    ~LoopbackServer() {
        stop_ = true;
        boost::system::error_code ec;
        boost::asio::ip::tcp::socket s(io_);
        s.connect({boost::asio::ip::make_address("127.0.0.1"), port_}, ec);  // wakes accept
        thread_.join();
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    std::vector<SeenRequest> seen() {
        std::lock_guard l(mu_);
        return seen_;
    }
    size_t count() {
        std::lock_guard l(mu_);
        return seen_.size();
    }
    // Applies from the next request on; a request already being served keeps the handler it
    // copied.
    void setHandler(http::Handler h) {
        std::lock_guard l(mu_);
        handler_ = std::move(h);
    }

private:
    // Serves one connection at a time on its own thread, so a slow handler holds up every later
    // client.
    void loop() {
        namespace beast = boost::beast;
        while (!stop_) {
            boost::system::error_code ec;
            boost::asio::ip::tcp::socket sock(io_);
            acceptor_.accept(sock, ec);
            // The continue goes back to the check of stop_, which ends the loop after the wake-up
            // connection.
            if (ec || stop_) continue;
            beast::flat_buffer buf;
            beast::http::request<beast::http::string_body> req;
            beast::http::read(sock, buf, req, ec);
            // A request that cannot be read is dropped without any answer.
            if (ec) continue;
            http::Request r = http::Request::make(std::string(req.method_string()), std::string(req.target()), req.body());
            for (const auto& f : req) r.headers.insert(f.name_string(), f.value());
            http::RecordedResponse w;
            http::Handler h;
            {
                std::lock_guard l(mu_);
                seen_.push_back({std::string(req.method_string()), std::string(req.target()), req.body(),
                                 http::fields(req.base())});
                // The handler is copied under the lock and called after it is released, so a
                // handler may call seen() or setHandler() without deadlocking.
                h = handler_;
            }
            h(r, w);
            beast::http::response<beast::http::string_body> res{static_cast<beast::http::status>(w.status()), 11};
            for (const auto& f : w.headers) res.set(f.name_string(), f.value());
            res.body() = w.body;
            // With keep-alive off and the shutdown below, each connection carries exactly one
            // exchange.
            res.keep_alive(false);
            res.prepare_payload();
            beast::http::write(sock, res, ec);
            sock.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
        }
    }

    http::Handler handler_;
    boost::asio::io_context io_;
    // Must be declared after io_, because it is constructed from it.
    boost::asio::ip::tcp::acceptor acceptor_;
    unsigned short port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex mu_;
    std::vector<SeenRequest> seen_;
};

}  // namespace selvane::testing
