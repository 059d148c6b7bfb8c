/*
 * Drives the HTTP server end to end over loopback TCP, and checks the router helpers in-process on
 * recorded responses. Many handlers park on a Gate, so a test can hold a known number of requests
 * inside handlers, probe the server with other requests meanwhile, then release them. The
 * raw-socket helpers send pipelined, partial or stalled requests and read replies under a 30 s
 * poll guard, so a server that never answers fails an expectation instead of hanging the run.
 * threadsOfProcess counts the process's threads through /proc, which shows whether waiting
 * connections hold threads.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "app/info_routes.hpp"
#include "core/text.hpp"
#include "http_fixture.hpp"

using namespace selvane;
using namespace selvane::app;
using namespace selvane::testing;
using namespace std::chrono_literals;

namespace {

// A gate that handlers wait on; counts who is waiting.
struct Gate {
    // Guards open and waiting; the one cv carries both each arrival (for waitForWaiting) and the
    // release (for pass).
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
    int waiting = 0;

    // Counts and announces the arrival before blocking, so a test thread in waitForWaiting wakes
    // as each handler comes in. Once release has run, later calls return at once.
    void pass() {
        std::unique_lock lk(mu);
        ++waiting;
        cv.notify_all();
        cv.wait(lk, [&] { return open; });
    }
    // Returns false if fewer than n arrived within 30 s, so an ASSERT_TRUE on it fails instead of
    // hanging. Some tests use waiting as a plain counter under mu and cv without ever calling
    // pass.
    bool waitForWaiting(int n) {
        std::unique_lock lk(mu);
        return cv.wait_for(lk, 30s, [&] { return waiting >= n; });
    }
    void release() {
        std::lock_guard lk(mu);
        open = true;
        cv.notify_all();
    }
};

// A failed connect is recorded as a test failure, but the descriptor is still returned.
int dialLoopback(int64_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    return fd;
}

// Reads until EOF (or the failure guard of 30 s); the bytes received.
std::string readToEOF(int fd, bool* sawEOF) {
    std::string out;
    char buf[4096];
    *sawEOF = false;
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        // On a timeout or poll error, sawEOF stays false, which lets callers tell a closed
        // connection from one that only went quiet.
        if (::poll(&p, 1, 30000) <= 0) return out;
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        // Zero is an orderly close; an error such as a reset is counted as the end too.
        if (n <= 0) {
            *sawEOF = true;
            return out;
        }
        out.append(buf, n);
    }
}

http::Route testRoute(std::string path, http::Handler h) { return http::Route{std::move(path), std::move(h)}; }

// A connection that sent `text` and then goes quiet.
int sendAndStall(int64_t port, const std::string& text, int rcvbuf = 0) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // A small receive buffer must be set before connect, since TCP settles its window scaling at
    // the handshake; the server's writes then fill the window after a few KB.
    if (rcvbuf > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // The whole text must go out in one send; the socket is returned unread, so the server sees a
    // client that stops here.
    EXPECT_EQ(::send(fd, text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
    return fd;
}

// Reads one reply's header lines (or what came before EOF or 30 s of silence).
std::string readHead(int fd) {
    std::string out;
    char c;
    // One byte at a time, so nothing past the blank line ending the head is consumed and a later
    // reply or read still finds its bytes.
    while (!out.ends_with("\r\n\r\n")) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 30000) <= 0 || ::recv(fd, &c, 1, 0) != 1) break;
        out += c;
    }
    return out;
}

// On Linux each thread is one entry under /proc/self/task.
size_t threadsOfProcess() {
    return static_cast<size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                                             std::filesystem::directory_iterator()));
}

}  // namespace

TEST(HttpServer, HealthzAnswersAnyMethod) {
    LiveServer s;
    for (const char* method : {"GET", "POST"}) {
        HttpCall call;
        call.method = method;
        call.url = s.url("/healthz");
        auto r = httpCall(call);
        ASSERT_EQ(r.error, "") << method;
        EXPECT_EQ(r.status, 200);
        // 16 is the length of this body: fifteen characters of JSON plus the line feed.
        EXPECT_EQ(r.body, "{\"status\":\"ok\"}\n");
        // The client's reply headers are looked up by lower-case name.
        EXPECT_EQ(r.headers["content-type"], "application/json; charset=utf-8");
        EXPECT_EQ(r.headers["content-length"], "16");
        EXPECT_EQ(r.headers.count("cache-control"), 0u);
    }
}

TEST(HttpServer, InfoAnswersTheIdentityInOrder) {
    LiveServer s;
    auto r = httpGet(s.url("/api/info"));
    EXPECT_EQ(r.status, 200);
    // Port and data dir differ per run and come from the live server; every other field, and the
    // key order, must match exactly.
    EXPECT_EQ(r.body, fmt::format("{{\"hostname\":\"test-host\",\"bindHost\":\"127.0.0.1\",\"port\":{},\"lanIp\":\"\","
                                  "\"startedAt\":\"2023-11-14T22:13:20.000005Z\",\"dataDir\":\"{}\","
                                  "\"centerNodeId\":\"node-1\"}}\n",
                                  s.server->port(), s.dataDir().string()));
    // Later requests get the body encoded at the first.
    auto again = httpGet(s.url("/api/info"));
    EXPECT_EQ(again.status, 200);
    EXPECT_EQ(again.body, r.body);
    EXPECT_EQ(again.headers["content-type"], "application/json; charset=utf-8");
}

TEST(HttpServer, WrongMethodAnswers405WithAllow) {
    LiveServer s({testRoute("/api/test-only", [](http::Request& r, http::ResponseWriter& w) {
        // The handler checks the method itself; writeMethodNotAllowed joins the list into the
        // Allow header.
        if (r.method != "GET" && r.method != "POST") {
            writeMethodNotAllowed(w, {"GET", "POST"});
            return;
        }
        writeJSON(w, 200, json::object());
    })});
    HttpCall call;
    call.method = "DELETE";
    call.url = s.url("/api/test-only");
    auto r = httpCall(call);
    EXPECT_EQ(r.status, 405);
    EXPECT_EQ(r.headers["allow"], "GET, POST");
    EXPECT_EQ(r.body, "{\"error\":\"method not allowed\"}\n");
}

TEST(HttpServer, RouterRedirectsToCleanPaths) {
    LiveServer s;
    struct Case {
        const char* path;
        int status;
        const char* location;
    };
    // Doubled slashes and dot segments are redirected to the cleaned path with the query kept, and
    // a bare name gains the trailing slash of its subtree. A trailing slash on an exact entry is
    // not redirected away, so /api/info/ is a plain 404.
    for (auto c : {Case{"//api//info", 301, "/api/info"}, Case{"/api/./info?x=1", 301, "/api/info?x=1"},
                   Case{"/api/x/../info", 301, "/api/info"}, Case{"/thumbnails", 301, "/thumbnails/"},
                   Case{"/api/info/", 404, ""}, Case{"/api/unknown", 404, ""}}) {
        auto r = httpGet(s.url(c.path));
        EXPECT_EQ(r.status, c.status) << c.path;
        if (c.status == 301) {
            EXPECT_EQ(r.headers["location"], c.location) << c.path;
        } else {
            EXPECT_EQ(r.body, "404 page not found\n") << c.path;
        }
    }
}

TEST(HttpServer, KeepAliveAndPipelinedRequestsShareOneConnection) {
    LiveServer s;
    int fd = dialLoopback(s.server->port());
    std::string two =
        "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n"
        "GET /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    // Both requests go out in one send; the second asks for Connection: close, so the server
    // closes after it and readToEOF can end.
    ASSERT_EQ(::send(fd, two.data(), two.size(), 0), static_cast<ssize_t>(two.size()));
    bool eof;
    std::string got = readToEOF(fd, &eof);
    ::close(fd);
    EXPECT_TRUE(eof);
    // Splitting on a marker gives three pieces exactly when it occurs twice: one status line and
    // one body per request.
    EXPECT_EQ(split(got, "HTTP/1.1 200 OK").size(), 3u) << got;
    EXPECT_EQ(split(got, "{\"status\":\"ok\"}\n").size(), 3u) << got;
}

// A handler that declares more bytes than it writes: the connection must
// close after the reply, or a kept-alive client waits for the rest forever.
TEST(HttpServer, ABodyShortOfItsDeclaredLengthClosesTheConnection) {
    struct Case {
        size_t written;
        size_t declared;
        bool closes;
    };
    // 10 of 100 bytes; 102400 of 102401, so a reply of more than 100 KB still lacks its last byte;
    // and 10 of 10, where the connection must stay open.
    const Case cases[] = {{10, 100, true}, {100 << 10, (100 << 10) + 1, true}, {10, 10, false}};
    for (const auto& c : cases) {
        // A fresh server for each case; the handler captures c by reference, which holds because
        // the server ends with the loop iteration.
        LiveServer s({testRoute("/short", [&](http::Request&, http::ResponseWriter& w) {
            w.header().set(http::field::content_length, std::to_string(c.declared));
            w.write(std::string(c.written, 'x'));
        })});
        int fd = dialLoopback(s.server->port());
        std::string req = "GET /short HTTP/1.1\r\nHost: x\r\n\r\n";
        ASSERT_EQ(::send(fd, req.data(), req.size(), 0), static_cast<ssize_t>(req.size()));
        std::string got;
        bool eof = false;
        char buf[65536];
        for (;;) {
            pollfd p{fd, POLLIN, 0};
            // A kept-alive connection stays quiet: two seconds of silence say so.
            if (::poll(&p, 1, c.closes ? 30000 : 2000) <= 0) break;
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) {
                eof = true;
                break;
            }
            got.append(buf, n);
        }
        ::close(fd);
        EXPECT_EQ(eof, c.closes) << c.written << " of " << c.declared;
        // The header carries the declared length, not the count actually written.
        EXPECT_NE(got.find("Content-Length: " + std::to_string(c.declared)), std::string::npos) << got.substr(0, 200);
        // Every byte the handler wrote arrives even when it falls short.
        EXPECT_TRUE(got.ends_with(std::string(c.written, 'x'))) << c.written << " of " << c.declared;
    }
}

TEST(HttpServer, SilentClientIsDisconnectedWithoutAnswer) {
    http::HttpServer::Options opts;
    opts.headerTimeout = 1s;
    LiveServer s({}, opts);
    int fd = dialLoopback(s.server->port());
    // The head lacks its closing blank line, so the server never holds a complete request.
    std::string partial = "GET /healthz HTTP/1.1\r\nHost: x\r\n";
    ::send(fd, partial.data(), partial.size(), 0);
    bool eof;
    std::string got = readToEOF(fd, &eof);
    ::close(fd);
    EXPECT_TRUE(eof);
    // Nothing is sent back: the header timeout closes the connection without any reply.
    EXPECT_EQ(got, "");
}

TEST(HttpServer, BlockingHandlersDoNotStarveOtherRequests) {
    Gate gate;
    http::HttpServer::Options opts;
    opts.workers = 24;
    LiveServer s({testRoute("/block", [&](http::Request&, http::ResponseWriter& w) {
                     gate.pass();
                     writeJSON(w, 200, json::object());
                 })},
                 opts);
    // Idle keep-alive style connections hold no worker.
    std::vector<int> idle;
    // 64 connections that send nothing, more than the 24 workers; if each held one, the health
    // check below would wait.
    for (int i = 0; i < 64; ++i) idle.push_back(dialLoopback(s.server->port()));
    std::vector<std::future<HttpReply>> blocked;
    // launch::async gives each call its own thread, so all 16 requests are in flight together.
    for (int i = 0; i < 16; ++i) blocked.push_back(std::async(std::launch::async, [&] { return httpGet(s.url("/block")); }));
    // Only once all 16 are parked inside handlers is the health check sent.
    ASSERT_TRUE(gate.waitForWaiting(16));
    auto r = httpGet(s.url("/healthz"));
    EXPECT_EQ(r.status, 200) << r.error;
    // Released before the futures are read; get would otherwise block for good.
    gate.release();
    for (auto& f : blocked) EXPECT_EQ(f.get().status, 200);
    for (int fd : idle) ::close(fd);
}

// Handlers that say they wait on another server let their loop go: with one
// loop, other requests are answered while they wait, and the loop goes on
// serving once they are done, round after round, as their threads come back
// as spares for the next ones.
TEST(HttpServer, HandlersWaitingOnAPeerLetTheirLoopGoAndItKeepsServing) {
    std::array<Gate, 3> gates;
    http::HttpServer::Options opts;
    // A single network loop, so the handlers here and the health checks share it.
    opts.networkThreads = 1;
    LiveServer s({testRoute("/relay",
                            [&](http::Request& r, http::ResponseWriter& w) {
                                // Declared before the handler blocks, which lets the loop move on
                                // while this thread waits.
                                w.awaitPeer();
                                // The round number from the query picks the gate; at() throws if
                                // it is out of range.
                                gates.at(static_cast<size_t>(std::stoi(r.query("round")))).pass();
                                writeJSON(w, 200, json::object());
                            })},
                 opts);
    for (size_t round = 0; round < gates.size(); ++round) {
        std::vector<std::future<HttpReply>> waiting;
        for (int i = 0; i < 8; ++i)
            waiting.push_back(
                std::async(std::launch::async, [&] { return httpGet(s.url(fmt::format("/relay?round={}", round))); }));
        ASSERT_TRUE(gates[round].waitForWaiting(8));
        for (int i = 0; i < 5; ++i) EXPECT_EQ(httpGet(s.url("/healthz")).status, 200) << round;
        gates[round].release();
        for (auto& f : waiting) EXPECT_EQ(f.get().status, 200) << round;
        // These five run after release and show the loop is serving again, round after round.
        for (int i = 0; i < 5; ++i) EXPECT_EQ(httpGet(s.url("/healthz")).status, 200) << round;
    }
}

// A deferred reply holds no thread: with one loop thread and no helper to
// spare, requests deferred together leave the server answering others, and
// each is written once woken (from another thread; a second wake does
// nothing) or once its limit passed. The connection then carries the next
// request.
TEST(HttpServer, DeferredRepliesHoldNoThreadAndAreWrittenWhenWokenOrAtTheirLimit) {
    http::HttpServer::Options opts;
    opts.networkThreads = 1;
    // One loop and one worker: the eight deferred replies below outnumber the threads.
    opts.workers = 1;
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::function<void()>> wakes;
    std::atomic<int> written{0};
    LiveServer s({testRoute("/later",
                            [&](http::Request& r, http::ResponseWriter& w) {
                                // A request with ?never takes the 50 ms limit, and its wake is not
                                // kept.
                                bool never = r.hasQuery("never");
                                // defer returns the wake; the callback writes the reply either
                                // when woken or when the limit passes.
                                auto wake = w.defer(
                                    [&written, never](http::ResponseWriter& w) {
                                        ++written;
                                        writeText(w, 200, never ? "at the limit" : "woken");
                                    },
                                    never ? 50ms : 30s);
                                // wakes is shared with the test thread, so it is filled under mu,
                                // and cv reports each handler that has returned.
                                std::lock_guard lk(mu);
                                if (!never) wakes.push_back(wake);
                                cv.notify_all();
                            }),
                  // A handler that fails after deferring ends its reply.
                  testRoute("/throws",
                            [&](http::Request&, http::ResponseWriter& w) {
                                (void)w.defer([&written](http::ResponseWriter&) { ++written; }, 50ms);
                                // The counts below show this handler's deferred callback never
                                // runs: written is one after the 50 ms reply and ends at kDeferred
                                // + 1.
                                throw std::runtime_error("after defer");
                            })},
                 opts);
    constexpr size_t kDeferred = 8;
    std::vector<std::future<HttpReply>> waiting;
    for (size_t i = 0; i < kDeferred; ++i)
        waiting.push_back(std::async(std::launch::async, [&] { return httpGet(s.url("/later")); }));
    {
        std::unique_lock lk(mu);
        // All eight handlers have returned with their replies still pending.
        ASSERT_TRUE(cv.wait_for(lk, 30s, [&] { return wakes.size() == kDeferred; }));
    }
    // Answered while the eight deferred replies are outstanding.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(httpGet(s.url("/healthz")).status, 200);
    EXPECT_NE(httpGet(s.url("/throws")).status, 200);
    auto limited = httpGet(s.url("/later?never"));
    EXPECT_EQ(limited.status, 200);
    EXPECT_EQ(limited.body, "at the limit\n");
    // Only the 50 ms reply has been written so far.
    EXPECT_EQ(written, 1);
    // A zero wait checks that none of the eight has finished.
    for (auto& f : waiting) EXPECT_EQ(f.wait_for(0s), std::future_status::timeout);
    // The wakes come from another thread, each one called twice.
    std::thread waker([&] {
        for (auto& wake : wakes) {
            wake();
            wake();
        }
    });
    for (auto& f : waiting) {
        auto r = f.get();
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, "woken\n");
    }
    waker.join();
    // Eight woken plus the one at the limit; a second wake writing again would raise the count.
    EXPECT_EQ(written, static_cast<int>(kDeferred) + 1);

    // Two requests on one connection: the first deferred and woken.
    int fd = dialLoopback(s.server->port());
    // Pipelined: the deferred request first, then a health check that closes the connection.
    std::string two =
        "GET /later HTTP/1.1\r\nHost: x\r\n\r\nGET /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    ASSERT_EQ(::send(fd, two.data(), two.size(), 0), static_cast<ssize_t>(two.size()));
    {
        std::unique_lock lk(mu);
        // The ninth wake is the one for this connection's deferred request.
        ASSERT_TRUE(cv.wait_for(lk, 30s, [&] { return wakes.size() == kDeferred + 1; }));
    }
    wakes.back()();
    bool eof = false;
    std::string out = readToEOF(fd, &eof);
    ::close(fd);
    EXPECT_TRUE(eof);
    auto first = out.find("woken");
    EXPECT_NE(first, std::string::npos) << out;
    // The health reply comes after "woken", so the second request waits until the deferred one is
    // written.
    EXPECT_NE(out.find("{\"status\":\"ok\"}", first), std::string::npos) << out;
}

TEST(HttpServer, IdleNoticeComesOnceAfterEachStretchNeverDuringARequest) {
    Gate gate;
    std::mutex mu;
    std::condition_variable cv;
    int notices = 0;
    http::HttpServer::Options opts;
    // After 50 ms without load the callback runs.
    opts.loadIdleAfter = 50ms;
    opts.onLoadIdle = [&] {
        std::lock_guard lk(mu);
        ++notices;
        cv.notify_all();
    };
    LiveServer s({testRoute("/block", [&](http::Request&, http::ResponseWriter& w) {
                     gate.pass();
                     writeJSON(w, 200, json::object());
                 })},
                 opts);
    auto count = [&] {
        std::lock_guard lk(mu);
        return notices;
    };
    auto reaches = [&](int n) {
        std::unique_lock lk(mu);
        return cv.wait_for(lk, 30s, [&] { return notices >= n; });
    };
    // A request held in its handler is load, however long it takes.
    auto blocked = std::async(std::launch::async, [&] { return httpGet(s.url("/block")); });
    ASSERT_TRUE(gate.waitForWaiting(1));
    // Six times the idle span passes with a request in its handler and no notice comes.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(count(), 0);
    gate.release();
    EXPECT_EQ(blocked.get().status, 200);
    // The first notice follows the end of the blocked request.
    ASSERT_TRUE(reaches(1));
    // A new stretch of requests, then idle again, brings exactly one more notice.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(httpGet(s.url("/healthz")).status, 200);
    ASSERT_TRUE(reaches(2));
    // Without requests no further notice comes.
    int settled = count();
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(count(), settled);
}

TEST(HttpServer, RequestsBeyondAFullPoolWaitTheirTurn) {
    Gate gate;
    http::HttpServer::Options opts;
    opts.networkThreads = 1;  // one loop thread plus at most one helper: both blocked below
    opts.workers = 1;
    LiveServer s({testRoute("/block", [&](http::Request&, http::ResponseWriter& w) {
                     gate.pass();
                     writeJSON(w, 200, json::object());
                 })},
                 opts);
    auto a = std::async(std::launch::async, [&] { return httpGet(s.url("/block")); });
    auto b = std::async(std::launch::async, [&] { return httpGet(s.url("/block")); });
    // Both threads that can run handlers are now parked.
    ASSERT_TRUE(gate.waitForWaiting(2));
    // Sent after both are blocked, so it cannot run yet; it must wait rather than be refused.
    auto queued = std::async(std::launch::async, [&] { return httpGet(s.url("/healthz")); });
    gate.release();
    // Read after release: the queued request is answered once a thread frees.
    EXPECT_EQ(queued.get().status, 200);
    EXPECT_EQ(a.get().status, 200);
    EXPECT_EQ(b.get().status, 200);
}

// Senders that stop part way through a body hold no handler thread.
TEST(HttpServer, StalledBodySendersDoNotStarveNewRequests) {
    http::HttpServer::Options opts;
    opts.networkThreads = 1;
    opts.workers = 2;  // at most three threads for handlers
    // A body read that fails is answered with 400 and the read's error text.
    LiveServer s({testRoute("/echo", [](http::Request& r, http::ResponseWriter& w) {
                     auto body = r.readBody();
                     if (!body) {
                         writeError(w, 400, body.error());
                         return;
                     }
                     w.write(*body);
                 })},
                 opts);
    std::vector<int> stalled;
    // Each declares 100 bytes and sends one; twelve such senders outnumber the three threads that
    // can run handlers.
    for (int i = 0; i < 12; ++i)
        stalled.push_back(sendAndStall(s.server->port(), "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nx"));
    auto r = httpGet(s.url("/healthz"));
    EXPECT_EQ(r.status, 200) << r.error;

    // A sender that finishes gets its whole body back.
    std::string rest(99, 'y');
    // The remaining 99 bytes complete the declared 100.
    ASSERT_EQ(::send(stalled[0], rest.data(), rest.size(), 0), 99);
    ::shutdown(stalled[0], SHUT_WR);
    bool eof;
    std::string got = readToEOF(stalled[0], &eof);
    EXPECT_TRUE(startsWith(got, "HTTP/1.1 200 OK")) << got;
    // The handler echoes the body: the x sent first, then the 99 y.
    EXPECT_TRUE(endsWith(got, "\r\n\r\nx" + rest)) << got;
    // One that gives up ends its handler's read with an error.
    ::shutdown(stalled[1], SHUT_WR);
    got = readToEOF(stalled[1], &eof);
    EXPECT_TRUE(startsWith(got, "HTTP/1.1 400 Bad Request")) << got;
    // The read error names the early end of the stream.
    EXPECT_TRUE(contains(got, "unexpected EOF")) << got;
    for (int fd : stalled) ::close(fd);
}

// Bodies the server waits for before the handler runs hold no thread: one
// promised behind "Expect: 100-continue" is asked for on the event loop, as
// is the rest of one that stops part way.
TEST(HttpServer, BodiesWaitedForBeforeTheHandlerHoldNoThread) {
    struct Case {
        const char* name;
        std::string sent;
        const char* firstReply;  // what the client reads before it stalls, or ""
    };
    // In the first case the server has read no body yet; in the second it has one of the 100
    // bytes.
    const Case cases[] = {
        {"expect 100", "POST /echo HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 100\r\n\r\n",
         "HTTP/1.1 100 Continue\r\n\r\n"},
        {"part of the body", "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nx", ""},
    };
    for (const auto& c : cases) {
        http::HttpServer::Options opts;
        opts.networkThreads = 1;
        LiveServer s({testRoute("/echo", [](http::Request& r, http::ResponseWriter& w) {
                         auto body = r.readBody();
                         if (body) w.write(*body);
                     })},
                     opts);
        // The thread count before any stalled connection exists.
        size_t before = threadsOfProcess();
        std::vector<int> stalled;
        for (int i = 0; i < 24; ++i) {
            stalled.push_back(sendAndStall(s.server->port(), c.sent));
            // For the Expect case, 100 Continue must come first; readHead takes only that head and
            // leaves the rest.
            if (*c.firstReply) EXPECT_EQ(readHead(stalled.back()), c.firstReply) << c.name;
        }
        EXPECT_EQ(httpGet(s.url("/healthz")).status, 200) << c.name;
        // 24 stalled connections add fewer than four threads.
        EXPECT_LT(threadsOfProcess(), before + 4) << c.name;
        // The body still reaches the handler once it comes.
        std::string rest = *c.firstReply ? std::string(100, 'y') : std::string(99, 'y');
        ASSERT_EQ(::send(stalled[0], rest.data(), rest.size(), 0), static_cast<ssize_t>(rest.size()));
        // For the Expect case this is the second head, since 100 Continue was consumed above.
        std::string got = readHead(stalled[0]);
        EXPECT_TRUE(startsWith(got, "HTTP/1.1 200 OK")) << c.name << ": " << got;
        for (int fd : stalled) ::close(fd);
    }
}

// Body bytes read ahead for the handler share one ceiling: past it a request
// answers 503 (before 100 Continue when it asked first), bytes a handler has
// read are given back at once and those of a closed connection on its close.
TEST(HttpServer, BodyBytesReadAheadShareOneCeiling) {
    Gate gate;
    http::HttpServer::Options opts;
    opts.bodyCeiling = 200000;  // three 60 KB bodies fit, a fourth does not
    LiveServer s({testRoute("/hold", [&](http::Request& r, http::ResponseWriter& w) {
                     // Read before parking, so each parked handler already holds its whole body.
                     auto body = r.readBody();
                     gate.pass();
                     if (body) w.write(std::to_string(body->size()));
                 })},
                 opts);
    // Builds a 60000-byte POST head, optionally asking for 100 Continue and for a close.
    auto head = [](bool expect, bool close = false) {
        return std::string("POST /hold HTTP/1.1\r\nHost: x\r\nContent-Length: 60000\r\n") +
               (expect ? "Expect: 100-continue\r\n" : "") + (close ? "Connection: close\r\n" : "") + "\r\n";
    };
    // Three handlers hold what they read: none of it counts any more.
    std::vector<int> running;
    // Full bodies read by handlers no longer count, so all 200000 bytes stay free.
    for (int i = 0; i < 3; ++i)
        running.push_back(sendAndStall(s.server->port(), head(false, true) + std::string(60000, 'b')));
    ASSERT_TRUE(gate.waitForWaiting(3));
    std::vector<int> stalled;
    for (int i = 0; i < 3; ++i) {
        // Each 100 Continue reserves 60000 bytes; three take 180000 of the 200000.
        stalled.push_back(sendAndStall(s.server->port(), head(true)));
        ASSERT_EQ(readHead(stalled.back()), "HTTP/1.1 100 Continue\r\n\r\n");
    }
    // A fourth would need 240000, so it gets 503 both without Expect and before any 100 Continue
    // with it.
    for (bool expect : {false, true}) {
        int fd = sendAndStall(s.server->port(), head(expect));
        bool eof;
        std::string got = readToEOF(fd, &eof);
        ::close(fd);
        EXPECT_TRUE(startsWith(got, "HTTP/1.1 503 Service Unavailable")) << expect << ": " << got;
    }
    ::close(stalled.back());
    stalled.pop_back();
    bool fits = false;
    // Up to 300 tries 10 ms apart, about 3 s, since the bytes come back when the server sees the
    // close, not at once.
    for (int round = 0; round < 300 && !fits; ++round) {
        int fd = sendAndStall(s.server->port(), head(true));
        fits = startsWith(readHead(fd), "HTTP/1.1 100 Continue");
        ::close(fd);
        if (!fits) std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(fits) << "the bytes of a closed connection were not given back";
    gate.release();
    for (int fd : running) {
        bool eof;
        // Each handler answers with the size it read, after its Connection: close.
        EXPECT_TRUE(endsWith(readToEOF(fd, &eof), "60000"));
        ::close(fd);
    }
    for (int fd : stalled) ::close(fd);
}

// Threads blocked on peers that never read have a bound of their own: a
// handler past it fails its write at once and its connection ends, while
// those within it wait for the no-progress limit.
TEST(HttpServer, ThreadsWaitingOnSlowPeersHaveABound) {
    constexpr int kClients = 6, kWaiting = 2;
    Gate finished;
    http::HttpServer::Options opts;
    opts.networkThreads = 1;
    opts.workers = 2;
    // At most two threads may wait on peers that never read.
    opts.waitingThreads = kWaiting;
    opts.stallTimeout = 120s;  // those that wait outlast the test
    LiveServer s({testRoute("/endless", [&](http::Request&, http::ResponseWriter& w) {
                     w.header().set(http::field::content_type, "application/octet-stream");
                     // Up to 1024 writes of 1 MiB; the loop stops at the first failed write.
                     std::string chunk(1 << 20, 'z');
                     for (int i = 0; i < 1024 && w.write(chunk); ++i) {
                     }
                     // The gate's fields serve only as a counter of handlers that have ended.
                     std::lock_guard lk(finished.mu);
                     ++finished.waiting;
                     finished.cv.notify_all();
                 })},
                 opts);
    std::vector<int> readers;
    for (int i = 0; i < kClients; ++i)
        readers.push_back(sendAndStall(s.server->port(), "GET /endless HTTP/1.1\r\nHost: x\r\n\r\n", 4096));
    // Four of six end: those past the bound fail at once, while the two within it wait out the 120
    // s limit.
    ASSERT_TRUE(finished.waitForWaiting(kClients - kWaiting));
    EXPECT_EQ(httpGet(s.url("/healthz")).status, 200);
    {
        std::lock_guard lk(finished.mu);
        // Still four after the health check: the two waiting handlers have not ended.
        EXPECT_EQ(finished.waiting, kClients - kWaiting);
    }
    for (int fd : readers) ::close(fd);
}

// Clients that ask for a large reply and never read it: the threads parked
// in their writes do not count against the handler bound.
TEST(HttpServer, ClientsThatNeverReadDoNotStarveNewRequests) {
    constexpr int kClients = 12;
    Gate started;
    http::HttpServer::Options opts;
    opts.networkThreads = 1;
    opts.workers = 2;
    LiveServer s({testRoute("/endless", [&](http::Request&, http::ResponseWriter& w) {
                     {
                         std::lock_guard lk(started.mu);
                         ++started.waiting;
                         started.cv.notify_all();
                     }
                     w.header().set(http::field::content_type, "application/octet-stream");
                     std::string chunk(1 << 20, 'z');
                     for (int i = 0; i < 1024 && w.write(chunk); ++i) {
                     }
                 })},
                 opts);
    std::vector<int> readers;
    for (int i = 0; i < kClients; ++i)
        readers.push_back(sendAndStall(s.server->port(), "GET /endless HTTP/1.1\r\nHost: x\r\n\r\n", 4096));
    // Every one of them got a handler, beyond the bound.
    ASSERT_TRUE(started.waitForWaiting(kClients));
    auto r = httpGet(s.url("/healthz"));
    EXPECT_EQ(r.status, 200) << r.error;
    for (int fd : readers) ::close(fd);
}

// Clients that stall, taken one after another by one loop: each handler
// thread hands the loop on as it blocks on its client. Left to the monitor,
// which adds one thread a tick, every blocked thread would stall the loop
// for a tick (20 ms) before the next request could run: two seconds here.
TEST(HttpServer, ALoopGoesOnAtOnceWhenItsThreadBlocksOnAClient) {
    constexpr int kClients = 100;
    http::HttpServer::Options opts;
    opts.networkThreads = 1;
    // Room for every blocked handler, so none is refused for exceeding the bound.
    opts.waitingThreads = kClients + 4;
    opts.stallTimeout = 120s;  // those that wait outlast the test
    // The handler reads the body itself, instead of the server reading it before the handler runs.
    opts.bodyAccess = [](const http::Request&) { return http::BodyAccess::onDemand; };
    LiveServer s({testRoute("/upload", [](http::Request& r, http::ResponseWriter& w) {
                     auto body = r.readBody();  // the rest never comes
                     writeJSON(w, body ? 200 : 400, json::object());
                 })},
                 opts);
    // The clock covers all 100 connections and the health check.
    auto started = std::chrono::steady_clock::now();
    std::vector<int> senders;
    for (int i = 0; i < kClients; ++i)
        senders.push_back(
            sendAndStall(s.server->port(), "POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nx"));
    auto r = httpGet(s.url("/healthz"));
    auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(r.status, 200) << r.error;
    EXPECT_LT(took, 1s) << "the loop waited for a new thread once per blocked one";
    for (int fd : senders) ::close(fd);
}

// The start-up gate: only the passed paths answer; the rest wait, holding
// no thread, until released (or are closed by shutdown).
TEST(HttpServer, HeldRequestsRunOnceReleased) {
    std::atomic<bool> released{false};
    std::atomic<int> ranEarly{0};
    http::HttpServer::Options opts;
    opts.networkThreads = 1;
    opts.workers = 1;
    LiveServer s({testRoute("/api/held", [&](http::Request&, http::ResponseWriter& w) {
                     if (!released) ++ranEarly;
                     w.write("late");
                 })},
                 opts);
    // Only /healthz is passed, and it is answered by the handler given here instead of its route.
    s.server->holdRequests({"/healthz"}, [](http::Request&, http::ResponseWriter& w) { w.write("early"); });
    // More waiting requests than the server has threads.
    std::vector<std::future<HttpReply>> held;
    for (int i = 0; i < 6; ++i) held.push_back(std::async(std::launch::async, [&] { return httpGet(s.url("/api/held")); }));
    auto early = httpGet(s.url("/healthz"));
    EXPECT_EQ(early.status, 200) << early.error;
    EXPECT_EQ(early.body, "early");
    std::this_thread::sleep_for(100ms);  // let the held requests arrive
    // Set before releaseHeld, so any run of a held handler before it counts as early.
    released = true;
    s.server->releaseHeld();
    for (auto& f : held) {
        auto r = f.get();
        EXPECT_EQ(r.status, 200) << r.error;
        EXPECT_EQ(r.body, "late");
    }
    EXPECT_EQ(ranEarly, 0);
    // After release, /healthz goes back to its own route.
    EXPECT_EQ(httpGet(s.url("/healthz")).body, "{\"status\":\"ok\"}\n");

    // Held again, then shut down: the waiting request is closed unanswered
    // and does not hold up the drain.
    s.server->holdRequests({"/healthz"}, [](http::Request&, http::ResponseWriter& w) { w.write("early"); });
    int fd = sendAndStall(s.server->port(), "GET /api/held HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(httpGet(s.url("/healthz")).body, "early");
    std::this_thread::sleep_for(100ms);
    // The drain finishes within its deadline despite the held request.
    EXPECT_TRUE(s.server->shutdown(std::chrono::steady_clock::now() + 30s));
    bool eof;
    // The held request is closed with nothing written.
    EXPECT_EQ(readToEOF(fd, &eof), "");
    EXPECT_TRUE(eof);
    ::close(fd);
    EXPECT_EQ(ranEarly, 0);
}

TEST(HttpServer, ShutdownWaitsForARunningRequest) {
    Gate gate;
    std::atomic<bool> finished{false};
    LiveServer s({testRoute("/slow", [&](http::Request&, http::ResponseWriter& w) {
        gate.pass();
        writeJSON(w, 200, json::object());
        finished = true;
    })});
    auto reply = std::async(std::launch::async, [&] { return httpGet(s.url("/slow")); });
    ASSERT_TRUE(gate.waitForWaiting(1));
    // shutdown blocks until the running request ends, so it runs on its own thread.
    auto down = std::async(std::launch::async, [&] { return s.server->shutdown(std::chrono::steady_clock::now() + 30s); });
    // Gives shutdown time to start before the handler is released.
    std::this_thread::sleep_for(200ms);
    gate.release();
    auto st = down.get();
    EXPECT_TRUE(st);
    EXPECT_TRUE(finished);
    auto r = reply.get();
    EXPECT_EQ(r.status, 200);
    // A reply written during shutdown tells the client the connection closes.
    EXPECT_EQ(r.headers["connection"], "close");
    // No new connections after shutdown.
    EXPECT_NE(httpGet(s.url("/healthz")).error, "");
}

TEST(HttpServer, ShutdownPastItsDeadlineLeavesTheStragglerSafe) {
    // Shared pointers captured by value, because the handler keeps using them after the server and
    // this scope are gone.
    auto gate = std::make_shared<Gate>();
    auto sawCancel = std::make_shared<std::atomic<bool>>(false);
    std::future<HttpReply> reply;
    {
        LiveServer s({testRoute("/slow", [gate, sawCancel](http::Request& r, http::ResponseWriter& w) {
            gate->pass();
            *sawCancel = r.ctx.done();
            writeJSON(w, 200, json::object());
        })});
        // The url is captured by value for the same reason.
        reply = std::async(std::launch::async, [url = s.url("/slow")] { return httpGet(url); });
        ASSERT_TRUE(gate->waitForWaiting(1));
        // 50 ms with a handler parked: shutdown gives up and reports the deadline.
        auto st = s.server->shutdown(std::chrono::steady_clock::now() + 50ms);
        ASSERT_FALSE(st);
        EXPECT_TRUE(st.error().is(kErrDeadlineExceeded));
    }  // the server object is gone while the handler still runs
    gate->release();
    reply.wait();
    // Gives the handler time to store what it saw after its reply is written.
    std::this_thread::sleep_for(50ms);
    // The handler's context reports done once the server has given up on it.
    EXPECT_TRUE(*sawCancel);
}

TEST(HttpServer, ClientDisconnectEndsTheRequestContext) {
    std::promise<bool> ended;
    auto endedFuture = ended.get_future();
    LiveServer s({testRoute("/wait", [&](http::Request& r, http::ResponseWriter& w) {
        // waitFor is expected to return true when the context ends, here because the client
        // closed.
        ended.set_value(r.ctx.waitFor(30s));
        writeJSON(w, 200, json::object());
    })});
    HttpCall call;
    call.url = s.url("/wait");
    // The client gives up after 300 ms, well before the handler's 30 s wait.
    call.timeoutMs = 300;  // the client gives up and closes
    auto r = httpCall(call);
    EXPECT_NE(r.error, "");
    EXPECT_TRUE(endedFuture.get());
}

TEST(HttpServer, LargeBodiesStreamBothWays) {
    constexpr size_t kSize = 8 << 20;
    // Mixes the byte index with its 4096-byte block number, so shifted, dropped or reordered bytes
    // show as mismatches.
    auto pattern = [](size_t i) { return static_cast<char>('a' + (i * 7 + i / 4096) % 26); };
    LiveServer s({testRoute("/stream",
                            [&](http::Request&, http::ResponseWriter& w) {
                                w.header().set(http::field::content_type, "application/octet-stream");
                                std::string piece;
                                // 100000-byte pieces; the last is 88608 bytes, as 8388608 is 83
                                // full pieces plus that.
                                for (size_t off = 0; off < kSize; off += piece.size()) {
                                    piece.clear();
                                    for (size_t i = off; i < std::min(kSize, off + 100000); ++i) piece += pattern(i);
                                    if (!w.write(piece)) return;
                                }
                            }),
                  testRoute("/echo-size", [&](http::Request& r, http::ResponseWriter& w) {
                      // A 64 MiB limit, well above the 5 MiB upload.
                      auto body = r.readBody(64 << 20);
                      ASSERT_TRUE(body);
                      size_t bad = 0;
                      for (size_t i = 0; i < body->size(); ++i) bad += (*body)[i] != pattern(i);
                      json::object o;
                      o["size"] = body->size();
                      o["bad"] = bad;
                      writeJSON(w, 200, o);
                  })});
    auto r = httpGet(s.url("/stream"));
    EXPECT_EQ(r.status, 200);
    // No length is set, so the reply is chunked.
    EXPECT_EQ(r.headers["transfer-encoding"], "chunked");
    ASSERT_EQ(r.body.size(), kSize);
    size_t bad = 0;
    for (size_t i = 0; i < kSize; ++i) bad += r.body[i] != pattern(i);
    EXPECT_EQ(bad, 0u);

    // 5 << 20 is the 5242880 expected in the reply.
    std::string upload(5 << 20, '\0');
    for (size_t i = 0; i < upload.size(); ++i) upload[i] = pattern(i);
    // Once with a Content-Length body and once chunked.
    for (bool chunked : {false, true}) {
        HttpCall call;
        call.method = "POST";
        call.url = s.url("/echo-size");
        call.body = upload;
        call.chunkedUpload = chunked;
        auto e = httpCall(call);
        EXPECT_EQ(e.status, 200) << e.error;
        EXPECT_EQ(e.body, "{\"size\":5242880,\"bad\":0}\n") << "chunked=" << chunked;
    }
}

TEST(HttpServer, ListenFailuresNameTheCause) {
    LiveServer first;
    http::HttpServer::Options taken;
    taken.host = "127.0.0.1";
    taken.port = first.server->port();
    http::HttpServer second(taken, [](http::Request&, http::ResponseWriter&) {});
    auto st = second.listen();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().sysErrno(), EADDRINUSE);
    // The message names the address, the failed step and the system error text.
    EXPECT_EQ(st.error().message(), fmt::format("listen tcp 127.0.0.1:{}: bind: address already in use", taken.port));

    // 70000 is above the 16-bit range; 0 and negative ports are refused the same way.
    for (int64_t port : {int64_t(70000), int64_t(0), int64_t(-5)}) {
        http::HttpServer::Options bad;
        bad.host = "0.0.0.0";
        bad.port = port;
        http::HttpServer s(bad, [](http::Request&, http::ResponseWriter&) {});
        auto e = s.listen();
        ASSERT_FALSE(e);
        EXPECT_EQ(e.error().message(), fmt::format("listen tcp: address {}: invalid port", port));
    }
}

TEST(Router, SubtreesAndExactEntries) {
    std::string hit;
    auto mark = [&](std::string name) { return [&hit, name](http::Request&, http::ResponseWriter&) { hit = name; }; };
    // An entry ending in a slash matches its whole subtree; one without matches only its exact
    // path, and "/" catches what is left.
    http::Handler router = newRouter({{"/api/library", mark("exact")}, {"/thumbnails/", mark("thumbs")}, {"/", mark("root")}});
    struct Case {
        const char* path;
        const char* want;
    };
    for (auto c : {Case{"/api/library", "exact"}, Case{"/api/library/", "root"}, Case{"/thumbnails/a/b.jpg", "thumbs"},
                   Case{"/thumbnails/", "thumbs"}, Case{"/anything", "root"}, Case{"/", "root"}}) {
        hit.clear();
        auto r = http::Request::make("GET", c.path);
        http::RecordedResponse w;
        router(r, w);
        EXPECT_EQ(hit, c.want) << c.path;
    }
}

TEST(Router, MethodColumnAnswersBeforeTheHandler) {
    int calls = 0;
    auto count = [&calls](http::Request&, http::ResponseWriter& w) {
        ++calls;
        w.writeHeader(204);
    };
    // A row takes path, handler, the allowed methods and headers to add; a row with no methods
    // accepts any.
    http::Handler router = newRouter({{"/api/state", count, {"GET", "POST"}, {{"Referrer-Policy", "no-referrer"}}},
                                      {"/healthz", count},
                                      {"/files/", count, {"GET", "HEAD"}}});
    struct Case {
        const char* method;
        const char* path;
        int status;
        const char* allow;  // "" when the handler ran
    };
    // Methods are compared case-sensitively, so lower-case post is refused; a trailing-slash 404
    // and a cleaning 301 come before the method check.
    for (auto c : {Case{"GET", "/api/state", 204, ""}, Case{"POST", "/api/state", 204, ""},
                   Case{"HEAD", "/api/state", 405, "GET, POST"}, Case{"post", "/api/state", 405, "GET, POST"},
                   Case{"DELETE", "/healthz", 204, ""}, Case{"HEAD", "/files/a.txt", 204, ""},
                   Case{"PUT", "/files/a.txt", 405, "GET, HEAD"}, Case{"PUT", "/api/state/", 404, ""},
                   Case{"PUT", "/api//state", 301, ""}}) {
        calls = 0;
        auto r = http::Request::make(c.method, c.path);
        http::RecordedResponse w;
        router(r, w);
        std::string what = std::string(c.method) + " " + c.path;
        EXPECT_EQ(w.code, c.status) << what;
        EXPECT_EQ(std::string(w.headers["Allow"]), c.allow) << what;
        // The handler runs only for the 204 cases; a refusal never reaches it.
        EXPECT_EQ(calls, c.status == 204 ? 1 : 0) << what;
        if (c.status == 405) EXPECT_EQ(w.body, "{\"error\":\"method not allowed\"}\n") << what;
    }
    // The row's headers come with its refusal too.
    auto r = http::Request::make("PUT", "/api/state");
    http::RecordedResponse w;
    router(r, w);
    EXPECT_EQ(std::string(w.headers["Referrer-Policy"]), "no-referrer");
}

TEST(Router, CacheDisabledRule) {
    http::Handler h = cacheDisabled([](http::Request&, http::ResponseWriter& w) { w.writeHeader(200); });
    // The root, .html, .js and .css names and paths under /api/ get Cache-Control; images do not,
    // and neither does /api with no trailing slash.
    for (auto [path, noStore] : std::vector<std::pair<const char*, bool>>{
             {"/", true}, {"/a.html", true}, {"/x/app.js", true}, {"/s.css", true}, {"/api/info", true},
             {"/img.jpg", false}, {"a/b.png", false}, {"a/page.html", true}, {"/api", false}}) {
        auto r = http::Request::make("GET", "/");
        // The path is set directly, so the relative names reach the handler unchanged.
        r.path = path;
        http::RecordedResponse w;
        h(r, w);
        EXPECT_EQ(w.headers.count(http::field::cache_control), noStore ? 1u : 0u) << path;
    }
}

TEST(Router, CleanSlashPath) {
    // The empty path becomes "."; a rooted path cannot climb above "/", while a relative one keeps
    // its leading "..", and a trailing slash is dropped except on the root.
    for (auto [in, want] : std::vector<std::pair<const char*, const char*>>{
             {"", "."}, {"/", "/"}, {"//a//b/", "/a/b"}, {"/a/./b/../c", "/a/c"}, {"/../x", "/x"},
             {"a/../../b", "../b"}, {"/a/b/..", "/a"}}) {
        EXPECT_EQ(cleanSlashPath(in), want) << in;
    }
}
