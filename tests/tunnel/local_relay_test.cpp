// The relay's header rule: what one hop of the tunnel drops before a
// request or reply goes on; and how a reply leaves through the stream, seen
// frame by frame by a raw peer. The relay runs end to end in the account
// service's tunnel tests.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "support/test_util.hpp"
#include "tunnel/local_relay.hpp"
#include "tunnel/raw_peer.hpp"

namespace selvane::tunnel {
namespace {

namespace http = boost::beast::http;
using selvane::testing::listenLoopback;
using selvane::testing::readRequestHead;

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

// A local server on a loopback port: each connection it accepts, one at a
// time, goes to `serve` once its request's head was read.
class LocalServer {
public:
    explicit LocalServer(std::function<void(int)> serve) {
        listen_ = listenLoopback(&port, 4);
        thread_ = std::thread([this, serve = std::move(serve)] {
            for (;;) {
                int c = ::accept(listen_, nullptr, nullptr);
                if (c < 0) return;
                ++accepted;
                std::string got;
                readRequestHead(c, got);
                serve(c);
                ::close(c);
            }
        });
    }
    ~LocalServer() {
        ::shutdown(listen_, SHUT_RDWR);
        thread_.join();
        ::close(listen_);
    }
    int port = 0;
    std::atomic<int> accepted{0};

private:
    int listen_;
    std::thread thread_;
};

void sendAll(int fd, std::string_view data) { (void)!::send(fd, data.data(), data.size(), MSG_NOSIGNAL); }

// Sends `head`, then `rest` once `go` is ready (or after two seconds), and
// keeps the connection until the relay closes it.
struct OneReplyServer : LocalServer {
    OneReplyServer(std::string head, std::string rest, std::shared_future<void> go)
        : LocalServer([head = std::move(head), rest = std::move(rest), go](int c) {
              sendAll(c, head);
              if (!rest.empty()) {
                  go.wait_for(std::chrono::seconds(2));
                  sendAll(c, rest);
              }
              char buf[1024];
              while (::recv(c, buf, sizeof buf, 0) > 0) {}
          }) {}
    // Sends `reply` whole.
    explicit OneReplyServer(std::string reply) : OneReplyServer(std::move(reply), "", {}) {}
};

// Answers "ok" and closes the connection, although the answer lets the
// client keep it.
struct ClosingServer : LocalServer {
    ClosingServer() : LocalServer([](int c) { sendAll(c, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"); }) {}
};

// Streams the raw peer opens, relayed on a loop of the test's own as the
// node relays them on its tunnel's loop; what comes back is read frame by
// frame.
struct RelayRun {
    rawpeer::RawFixture f{yamux::Session::Role::server};
    std::shared_ptr<LocalRelayTransport> relay;
    boost::asio::io_context loop;
    std::promise<void> ranOut;  // every relay ended
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> hold;
    std::thread running;
    std::mutex mu;
    std::condition_variable cv;
    int started = 0;

    explicit RelayRun(int port, std::chrono::milliseconds headerTimeout = std::chrono::seconds(10)) {
        LocalRelayTransport::Options o;
        o.port = port;
        o.headerTimeout = headerTimeout;
        relay = std::make_shared<LocalRelayTransport>(o);
        f.session->onAccept([this](std::shared_ptr<yamux::Stream> s) {
            startRelayedStream(loop.get_executor(), std::move(s), relay);
            std::lock_guard lk(mu);
            ++started;
            cv.notify_all();
        });
    }
    // One whole request on stream 1, relayed until the relay ends.
    RelayRun(int port, std::string_view request) : RelayRun(port) {
        open(1, request);
        run();
    }
    // Opens a stream with its first bytes; returns once its relay started.
    void open(uint32_t id, std::string_view bytes, uint16_t flags = yamux::kSYN | yamux::kFIN) {
        std::unique_lock lk(mu);
        int want = started + 1;
        lk.unlock();
        f.peer->send(rawpeer::kData, flags, id, static_cast<uint32_t>(bytes.size()), bytes);
        lk.lock();
        EXPECT_TRUE(cv.wait_for(lk, std::chrono::seconds(30), [&] { return started >= want; }));
    }
    // Runs the loop until every relay ended, or, held, until the run ends.
    void run(bool held = false) {
        if (held) hold.emplace(loop.get_executor());
        running = std::thread([this] {
            loop.run();
            ranOut.set_value();
        });
    }
    bool endsSoon() { return ranOut.get_future().wait_for(std::chrono::seconds(30)) == std::future_status::ready; }
    ~RelayRun() {
        // Whatever still runs ends with the session.
        f.session->close();
        relay->closeAll();
        hold.reset();
        if (running.joinable()) running.join();
    }
};

constexpr std::string_view kRequest = "GET /x HTTP/1.1\r\nHost: node\r\n\r\n";

// A reply the local server sent whole goes back as one frame with the FIN.
TEST(LocalRelay, AReplyAtHandLeavesAsOneFrameWithItsEnd) {
    OneReplyServer local("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello");
    RelayRun run(local.port, kRequest);
    auto fr = run.f.peer->nextOf(rawpeer::kData);
    ASSERT_TRUE(fr);
    EXPECT_TRUE(fr->flags & yamux::kFIN);
    EXPECT_TRUE(fr->payload.starts_with("HTTP/1.1 200 OK\r\n")) << fr->payload;
    EXPECT_TRUE(fr->payload.ends_with("Content-Length: 5\r\n\r\nhello")) << fr->payload;
    EXPECT_TRUE(run.endsSoon());
}

// A body that is not there yet does not hold the header back: the header
// leaves before the relay waits, and the body follows with the FIN.
TEST(LocalRelay, TheHeaderLeavesBeforeTheRelayWaitsForTheBody) {
    std::promise<void> bodyMayGo;
    OneReplyServer local("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n", "hello", bodyMayGo.get_future().share());
    RelayRun run(local.port, kRequest);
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

// Body bytes that came go on before the relay waits for the rest: a reply
// that streams is not held back until its buffer fills.
TEST(LocalRelay, BodyBytesThatCameLeaveBeforeTheRelayWaitsForMore) {
    std::promise<void> restMayGo;
    OneReplyServer local("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhello", "world", restMayGo.get_future().share());
    RelayRun run(local.port, kRequest);
    std::string got;
    while (!got.ends_with("hello")) {
        auto fr = run.f.peer->nextOf(rawpeer::kData);
        ASSERT_TRUE(fr);
        ASSERT_FALSE(fr->flags & yamux::kFIN) << got + fr->payload;
        got += fr->payload;
    }
    restMayGo.set_value();
    auto rest = run.f.peer->nextOf(rawpeer::kData);
    ASSERT_TRUE(rest);
    EXPECT_TRUE(rest->flags & yamux::kFIN);
    EXPECT_EQ(rest->payload, "world");
}

// A kept connection the local server closed while it sat idle is found
// out at once, and the request goes again on a new one.
TEST(LocalRelay, AKeptConnectionClosedWhileIdleIsReplacedForTheNextRequest) {
    ClosingServer local;
    RelayRun run(local.port, std::chrono::minutes(10));
    run.run(true);
    for (uint32_t id : {1u, 3u}) {
        run.open(id, kRequest);
        auto fr = run.f.peer->nextOf(rawpeer::kData);
        ASSERT_TRUE(fr) << id;
        EXPECT_EQ(fr->id, id);
        EXPECT_TRUE(fr->flags & yamux::kFIN) << id;
        EXPECT_TRUE(fr->payload.ends_with("\r\n\r\nok")) << fr->payload;
        // The server's close reaches the kept connection while it is idle.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(local.accepted, 2);
}

// Relays share one loop: one whose request has not all come yet waits
// without holding up another, which is answered meanwhile.
TEST(LocalRelay, ARelayWaitingForItsRequestDoesNotHoldUpTheLoop) {
    OneReplyServer local("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello");
    RelayRun run(local.port);
    run.open(1, kRequest.substr(0, 20), yamux::kSYN);
    run.open(3, kRequest);
    run.run();
    auto fr = run.f.peer->nextOf(rawpeer::kData);
    ASSERT_TRUE(fr);
    EXPECT_EQ(fr->id, 3u);
    EXPECT_TRUE(fr->payload.ends_with("hello")) << fr->payload;
}

// A stream reset while the local server has not answered ends its relay at
// once, not at the header deadline: the local connection is let go and
// the loop has nothing left to run.
TEST(LocalRelay, AStreamResetWhileTheLocalServerIsSilentEndsItsRelay) {
    OneReplyServer local("");
    RelayRun run(local.port, std::chrono::minutes(10));
    run.open(1, kRequest);
    run.run();
    // The ACK shows the relay took the stream; then the peer gives up.
    ASSERT_TRUE(run.f.peer->nextOf(rawpeer::kWindow));
    run.f.peer->send(rawpeer::kWindow, yamux::kRST, 1, 0);
    EXPECT_TRUE(run.endsSoon());
}

// The reset seen before the relay ever waits on the local port: the rest of
// the request and the RST are taken while the loop is busy, so the relay
// reads the request only after it learnt of the reset.
TEST(LocalRelay, AStreamResetBeforeTheRelayWaitsOnTheLocalServerEndsItsRelay) {
    OneReplyServer local("");
    RelayRun run(local.port, std::chrono::minutes(10));
    std::string_view head = kRequest.substr(0, 10);
    run.open(1, head, yamux::kSYN);
    run.run();
    ASSERT_TRUE(run.f.peer->nextOf(rawpeer::kWindow));  // the relay waits for the rest
    std::promise<void> busy, release;
    boost::asio::post(run.loop, [&] {
        busy.set_value();
        release.get_future().wait();
    });
    busy.get_future().wait();
    std::string_view rest = kRequest.substr(head.size());
    run.f.peer->send(rawpeer::kData, yamux::kFIN, 1, static_cast<uint32_t>(rest.size()), rest);
    run.f.peer->send(rawpeer::kWindow, yamux::kRST, 1, 0);
    // The session answers a ping after the frames before it.
    run.f.peer->send(rawpeer::kPing, yamux::kSYN, 0, 7);
    ASSERT_TRUE(run.f.peer->nextOf(rawpeer::kPing));
    release.set_value();
    EXPECT_TRUE(run.endsSoon());
}

// A reset while a kept connection waits for its answer is the client
// leaving, not a stale connection: the request is not sent again on a new one.
TEST(LocalRelay, AStreamResetOnAKeptConnectionDoesNotSendTheRequestAgain) {
    int port = 0;
    int listener = listenLoopback(&port, 4);
    std::promise<void> secondCame;
    // One connection only: the first request is answered, the second not.
    std::thread server([&] {
        int c = ::accept(listener, nullptr, nullptr);
        if (c < 0) return;
        std::string got;
        readRequestHead(c, got);
        sendAll(c, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
        std::string second;
        readRequestHead(c, second);
        secondCame.set_value();
        char buf[1024];
        while (::recv(c, buf, sizeof buf, 0) > 0) {}
        ::close(c);
    });
    // Ends the server's wait for a connection even when an assertion below
    // returns early.
    struct Stop {
        std::thread& server;
        int listener;
        ~Stop() {
            ::shutdown(listener, SHUT_RDWR);
            server.join();
            ::close(listener);
        }
    } stop{server, listener};
    {
        RelayRun run(port, std::chrono::minutes(10));
        run.run(true);
        run.open(1, kRequest);
        auto fr = run.f.peer->nextOf(rawpeer::kData);
        ASSERT_TRUE(fr && fr->payload.ends_with("ok"));
        run.open(3, kRequest);
        ASSERT_EQ(secondCame.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
        run.hold.reset();  // the loop now ends with the last relay
        run.f.peer->send(rawpeer::kWindow, yamux::kRST, 3, 0);
        EXPECT_TRUE(run.endsSoon());
        // A new connection would wait, accepted by the kernel, in the backlog.
        pollfd pending{listener, POLLIN, 0};
        EXPECT_EQ(::poll(&pending, 1, 0), 0);
    }
}

}  // namespace
}  // namespace selvane::tunnel
