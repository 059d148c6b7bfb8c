// The relay's header rule: what one hop of the tunnel drops before a
// request or reply goes on; and how a reply leaves through the stream, seen
// frame by frame by a raw peer. The relay runs end to end in the account
// service's tunnel tests.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "tunnel/local_relay.hpp"
#include "tunnel/raw_peer.hpp"

namespace selvane::tunnel {
namespace {

namespace http = boost::beast::http;

TEST(LocalRelay, HopByHopHeadersAreRemoved) {
    http::fields f;
    f.insert("Connection", "X-One, x-two");
    f.insert("Connection", "close");
    f.insert("X-One", "1");
    f.insert("X-Two", "2");
    f.insert("Transfer-Encoding", "chunked");
    f.insert("Upgrade", "websocket");
    f.insert("Cookie", "a=b");
    removeHopByHopHeaders(f);
    std::vector<std::string> left;
    for (const auto& x : f) left.push_back(std::string(x.name_string()));
    EXPECT_EQ(left, std::vector<std::string>{"Cookie"});
}

// A one-connection local server: reads a request's head, sends `head`, then
// `rest` once `go` is ready (or after two seconds).
class OneReplyServer {
public:
    OneReplyServer(std::string head, std::string rest, std::shared_future<void> go) {
        listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        EXPECT_EQ(::listen(listen_, 4), 0);
        socklen_t len = sizeof a;
        ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
        thread_ = std::thread([this, head = std::move(head), rest = std::move(rest), go] {
            int c = ::accept(listen_, nullptr, nullptr);
            if (c < 0) return;
            std::string got;
            char buf[1024];
            while (got.find("\r\n\r\n") == std::string::npos) {
                ssize_t n = ::recv(c, buf, sizeof buf, 0);
                if (n <= 0) break;
                got.append(buf, static_cast<size_t>(n));
            }
            (void)!::send(c, head.data(), head.size(), MSG_NOSIGNAL);
            if (!rest.empty()) {
                go.wait_for(std::chrono::seconds(2));
                (void)!::send(c, rest.data(), rest.size(), MSG_NOSIGNAL);
            }
            // The relay may keep the connection: it ends when the relay closes it.
            while (::recv(c, buf, sizeof buf, 0) > 0) {}
            ::close(c);
        });
    }
    ~OneReplyServer() {
        ::shutdown(listen_, SHUT_RDWR);
        thread_.join();
        ::close(listen_);
    }
    int port = 0;

private:
    int listen_;
    std::thread thread_;
};

// One request through the relay: the raw peer opens the stream with the
// whole request; what the relay sends back is read frame by frame.
struct RelayRun {
    rawpeer::RawFixture f{yamux::Session::Role::server};
    std::unique_ptr<LocalRelayTransport> relay;
    std::thread serving;

    explicit RelayRun(int port) {
        LocalRelayTransport::Options o;
        o.port = port;
        relay = std::make_unique<LocalRelayTransport>(o);
        std::string req = "GET /x HTTP/1.1\r\nHost: node\r\n\r\n";
        f.peer->send(rawpeer::kData, yamux::kSYN | yamux::kFIN, 1, static_cast<uint32_t>(req.size()), req);
        auto s = f.session->accept();
        EXPECT_TRUE(s);
        if (s) serving = std::thread([this, s = *s] { serveRelayedStream(s, *relay); });
    }
    ~RelayRun() {
        if (serving.joinable()) serving.join();
        relay->closeAll();
    }
};

// A reply the local server sent whole goes back as one frame with the FIN.
TEST(LocalRelay, AReplyAtHandLeavesAsOneFrameWithItsEnd) {
    std::promise<void> never;
    OneReplyServer local("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", "", never.get_future().share());
    RelayRun run(local.port);
    auto fr = run.f.peer->nextOf(rawpeer::kData);
    ASSERT_TRUE(fr);
    EXPECT_TRUE(fr->flags & yamux::kFIN);
    EXPECT_TRUE(fr->payload.starts_with("HTTP/1.1 200 OK\r\n")) << fr->payload;
    EXPECT_TRUE(fr->payload.ends_with("Content-Length: 5\r\n\r\nhello")) << fr->payload;
}

// A body that is not there yet does not hold the header back: the header
// leaves before the relay waits, and the body follows with the FIN.
TEST(LocalRelay, TheHeaderLeavesBeforeTheRelayWaitsForTheBody) {
    std::promise<void> bodyMayGo;
    OneReplyServer local("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n", "hello", bodyMayGo.get_future().share());
    RelayRun run(local.port);
    auto head = run.f.peer->nextOf(rawpeer::kData);
    ASSERT_TRUE(head);
    bodyMayGo.set_value();
    ASSERT_FALSE(head->flags & yamux::kFIN) << head->payload;
    EXPECT_TRUE(head->payload.ends_with("\r\n\r\n")) << head->payload;
    auto body = run.f.peer->nextOf(rawpeer::kData);
    ASSERT_TRUE(body);
    EXPECT_TRUE(body->flags & yamux::kFIN);
    EXPECT_EQ(body->payload, "hello");
}

}  // namespace
}  // namespace selvane::tunnel
