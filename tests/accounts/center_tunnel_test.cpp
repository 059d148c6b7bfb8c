// The tunnel end to end on loopback: this server's link dials the local
// account service's hub over a WebSocket, the hub relays requests through
// it into a local HTTP server, heartbeats arrive; plus the small rules
// (dial address, back-off, heartbeat intervals, payload, hop-by-hop headers).
#include <gtest/gtest.h>

#include <openssl/sha.h>

#include <atomic>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "accounts/center_link.hpp"
#include "accounts/center_tunnel.hpp"
#include "accounts/local_tunnel_hub.hpp"
#include "app/app.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "http/client.hpp"
#include "http/server.hpp"
#include "tunnel/websocket_transport.hpp"

namespace selvane::accounts {
namespace {

// Hashes the bytes with SHA-256 and hex-encodes the 32-byte digest. Tests compare this against
// what the local server computed after relaying.
std::string sha256Hex(std::string_view data) {
    unsigned char d[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), d);
    return hexEncode(d, sizeof d);
}

std::unique_ptr<http::HttpServer> serve(http::Handler h, std::function<void(http::HttpServer::Options&)> tune = {}) {
    http::HttpServer::Options o;
    o.host = "127.0.0.1";
    o.port = 0;
    o.allowPortZero = true;
    if (tune) tune(o);
    auto s = std::make_unique<http::HttpServer>(o, std::move(h));
    EXPECT_TRUE(s->listen());
    EXPECT_TRUE(s->start());
    return s;
}

// The server behind the tunnel: what the relay delivers is visible here.
http::Handler localApp(std::atomic<bool>& released) {
    // /hash drains the body in 64 KiB reads until a read fails or returns zero, then reports its
    // size and digest. /headers echoes every header with a lowercased name, so a repeated name
    // keeps its last value. Any other path answers "hello".
    return [&released](http::Request& r, http::ResponseWriter& w) {
        if (r.path == "/hash") {
            std::string body;
            char buf[65536];
            for (;;) {
                auto n = r.body->read(buf, sizeof buf);
                if (!n || *n == 0) break;
                body.append(buf, *n);
            }
            json::object o;
            o["sha256"] = sha256Hex(body);
            o["bytes"] = static_cast<int64_t>(body.size());
            return writeJSON(w, 200, o);
        }
        if (r.path == "/headers") {
            json::object o;
            for (const auto& f : r.headers) o[toLower(std::string(f.name_string()))] = std::string(f.value());
            return writeJSON(w, 200, o);
        }
        if (r.path == "/slow") {
            while (!released && !r.ctx.done()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            return writeText(w, 200, "late");
        }
        writeText(w, 200, "hello");
    };
}

// The same 64-character bearer token is given to the hub and to the link's config, so the dial is
// accepted unless a test swaps it.
constexpr const char* kToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// Wires three loopback pieces: the local app that requests end up in, a hub hosted on a second
// "center" server, and the link that dials the hub. The config points the link at that hub.
struct TunnelRig {
    std::atomic<bool> released{false};
    std::unique_ptr<http::HttpServer> local;
    std::shared_ptr<LocalTunnelHub> hub;
    std::unique_ptr<http::HttpServer> center;
    std::unique_ptr<CenterLink> link;
    CenterSyncConfig cfg;

    explicit TunnelRig(LocalTunnelHub::Options hubOpts = {}, std::chrono::milliseconds httpTimeout = std::chrono::seconds(10)) {
        local = serve(localApp(released));
        // An empty bearer token in the caller's options means the shared kToken.
        if (hubOpts.bearerToken.empty()) hubOpts.bearerToken = kToken;
        hub = std::make_shared<LocalTunnelHub>(hubOpts);
        // The handlers capture their own shared_ptr to the hub, so the hub outlives any request
        // still running on the center server.
        auto h = hub;
        center = serve(
            [h](http::Request& r, http::ResponseWriter& w) {
                if (!h->serve(r, w)) writeErrorMessage(w, 404, "not found");
            },
            [h](http::HttpServer::Options& o) {
                // Only requests the hub wants to upgrade are taken over. The raw socket fd is then
                // handed to the hub for the WebSocket tunnel.
                o.upgradeWanted = [h](const http::Request& r) { return h->wantsUpgrade(r); };
                o.upgrade = [h](http::Request r, int fd) { h->upgrade(std::move(r), fd); };
            });
        cfg.tunnelURL = centerBase() + "/api/edges/tunnel/connect";
        cfg.token = kToken;
        cfg.nodeID = "edge-test";
        cfg.version = "1.10.1";
        // httpTimeout bounds how long the link waits on the local server for one relayed request.
        cfg.httpTimeout = httpTimeout;
    }
    ~TunnelRig() {
        // Releasing /slow first lets any held handler return. The link stops before the hub
        // closes, and both servers then get two seconds to drain.
        released = true;
        if (link) link->stop();
        hub->close();
        (void)center->shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(2));
        (void)local->shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(2));
    }

    std::string centerBase() const { return "http://127.0.0.1:" + std::to_string(center->port()); }

    // Describes this server to the link: its bindHost and the local app's port give the address
    // relayed requests are sent to and the heartbeat's entryUrl.
    CenterTunnelEnv env() const {
        CenterTunnelEnv e;
        auto info = std::make_shared<app::ServerInfo>();
        info->hostname = "box";
        info->bindHost = "127.0.0.1";
        info->port = local->port();
        info->dataDir = "/data";
        e.info = info;
        return e;
    }

    // Starts the link and waits until the hub has the node.
    void connect() {
        link = std::make_unique<CenterLink>(env());
        link->start(cfg);
        while (!hub->session(cfg.nodeID)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }

    http::ClientReply call(const std::string& method, const std::string& path, const std::string& body = {}) {
        http::ClientRequest req;
        // Requests go to the center's relay route for this node. The hub forwards the remaining
        // path through the tunnel.
        req.url = centerBase() + "/api/edges/relay/" + cfg.nodeID + path;
        req.method = method;
        req.body = body;
        // 64 << 20 = 64 MiB lets the 16 MiB echo test replies through, and noProxy "*" keeps the
        // loopback call off any configured proxy.
        req.replyLimit = 64 << 20;
        req.noProxy = "*";
        return http::fetch(Context::background(), req);
    }

    // One raw request on a stream the hub opens to the node.
    std::string rawRelay(const std::string& request) {
        auto s = hub->session(cfg.nodeID);
        EXPECT_TRUE(s);
        auto stream = s->open();
        EXPECT_TRUE(stream);
        EXPECT_TRUE((*stream)->write(request));
        std::string out;
        char buf[4096];
        for (;;) {
            auto n = (*stream)->read(buf, sizeof buf);
            if (!n || *n == 0) break;
            out.append(buf, *n);
        }
        return out;
    }
};

TEST(CenterTunnel, RelaysRequestsAndLargeBodiesIntoTheLocalServer) {
    TunnelRig rig;
    rig.connect();
    auto hello = rig.call("GET", "/anything");
    ASSERT_FALSE(hello.err) << hello.err->message();
    EXPECT_EQ(hello.status, 200);
    EXPECT_EQ(hello.body, "hello\n");

    // 16 << 20 = 16,777,216 bytes. Each byte is (i * 131 + (i >> 12)) truncated to char, so i = 1
    // gives 131 and i = 4096 gives 536,577, whose low byte is 1. The varying pattern makes any
    // lost, repeated or reordered chunk change the digest.
    std::string big(16 << 20, '\0');
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 131 + (i >> 12));
    auto hashed = rig.call("POST", "/hash", big);
    ASSERT_FALSE(hashed.err) << hashed.err->message();
    ASSERT_EQ(hashed.status, 200);
    auto v = parseJSON(hashed.body);
    ASSERT_TRUE(v);
    EXPECT_EQ(std::string(v->as_object().at("sha256").as_string()), sha256Hex(big));
}

TEST(CenterTunnel, HeadersNamedByConnectionNeverReachTheLocalServer) {
    TunnelRig rig;
    rig.connect();
    // Connection names X-Hop and keep-alive, so both must be dropped, along with Connection itself
    // and the Keep-Alive header. X-Kept and Host must pass through unchanged.
    std::string answer = rig.rawRelay(
        "GET /headers HTTP/1.1\r\nHost: relay.example\r\nConnection: X-Hop, keep-alive\r\nX-Hop: secret\r\n"
        "Keep-Alive: timeout=5\r\nX-Kept: yes\r\n\r\n");
    auto body = answer.substr(answer.find("\r\n\r\n") + 4);
    auto v = parseJSON(body);
    ASSERT_TRUE(v) << answer;
    const auto& o = v->as_object();
    EXPECT_FALSE(o.contains("x-hop"));
    EXPECT_FALSE(o.contains("connection"));
    EXPECT_FALSE(o.contains("keep-alive"));
    EXPECT_EQ(std::string(o.at("x-kept").as_string()), "yes");
    EXPECT_EQ(std::string(o.at("host").as_string()), "relay.example");
}

TEST(CenterTunnel, ARequestThatExpects100ContinueGetsTheFinalAnswer) {
    TunnelRig rig;
    rig.connect();
    // The relay sends the body at once; an interim 100 from the local
    // server must not be taken for the response.
    std::string answer = rig.rawRelay(
        "POST /hash HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\nhello");
    // The raw answer must start with the final 200 status line. Anything before it, such as an
    // interim 100, would fail this prefix check.
    ASSERT_TRUE(startsWith(answer, "HTTP/1.1 200 OK\r\n")) << answer;
    auto v = parseJSON(answer.substr(answer.find("\r\n\r\n") + 4));
    ASSERT_TRUE(v) << answer;
    EXPECT_EQ(std::string(v->as_object().at("sha256").as_string()), sha256Hex("hello"));
}

TEST(CenterTunnel, LocalServerSilentPastTheDeadlineAnswers502) {
    // A 300 ms httpTimeout on the link with a /slow that is never released before teardown forces
    // the link's own 502 with its error text as the body.
    TunnelRig rig({}, std::chrono::milliseconds(300));
    rig.connect();
    std::string answer = rig.rawRelay("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_TRUE(startsWith(answer, "HTTP/1.1 502 Bad Gateway\r\n")) << answer;
    EXPECT_NE(answer.find("\r\n\r\nproxy local request failed: "), std::string::npos) << answer;
}

// A relayed request waits for the node's answer without a thread of the
// hub's; one the node leaves unanswered past the stream's idle limit gets
// 502, and the tunnel goes on serving.
TEST(CenterTunnel, ARelayedRequestTheNodeLeavesUnansweredGets502AtTheIdleLimit) {
    LocalTunnelHub::Options opts;
    // Here the hub, not the link, gives up: after 300 ms without data on the stream, the center
    // answers the HTTP caller with 502.
    opts.streamIdle = std::chrono::milliseconds(300);
    TunnelRig rig(opts);
    rig.connect();
    auto silent = rig.call("GET", "/slow");
    ASSERT_FALSE(silent.err) << silent.err->message();
    EXPECT_EQ(silent.status, 502);
    EXPECT_NE(silent.body.find("节点没有返回响应"), std::string::npos) << silent.body;
    // Releasing /slow before the next call makes sure the earlier stream's handler has returned,
    // so the follow-up request shows the tunnel still relays.
    rig.released = true;
    auto after = rig.call("GET", "/anything");
    ASSERT_FALSE(after.err) << after.err->message();
    EXPECT_EQ(after.status, 200);
    EXPECT_EQ(after.body, "hello\n");

    // HEAD takes the same way: the header alone comes back.
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket sock(io);
    sock.connect({boost::asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(rig.center->port())});
    // A raw HEAD with Connection: close lets asio read until the server closes. The reply must
    // carry the Content-Length of "hello\n" (6 bytes) and end right after the header block, with
    // no body.
    std::string head = "HEAD /api/edges/relay/edge-test/anything HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    boost::asio::write(sock, boost::asio::buffer(head));
    std::string reply;
    boost::system::error_code ec;
    boost::asio::read(sock, boost::asio::dynamic_buffer(reply), ec);
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << reply;
    EXPECT_NE(reply.find("Content-Length: 6\r\n"), std::string::npos) << reply;
    EXPECT_TRUE(reply.ends_with("\r\n\r\n")) << reply;
}

TEST(CenterTunnel, AWrongCredentialFailsTheDialWithTheStatus) {
    TunnelRig rig;
    auto cfg = rig.cfg;
    cfg.token = "wrong";
    // Runs one session directly rather than through CenterLink, so the dial error comes back
    // instead of being retried.
    auto st = runCenterTunnelSession(Context::background(), cfg, rig.env());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "dial center tunnel failed: status=403 Forbidden err=websocket: bad handshake");
}

TEST(CenterTunnel, HeartbeatCarriesThePayloadAndARejectionIsReported) {
    LocalTunnelHub::Options opts;
    opts.heartbeatSeconds = 2;
    TunnelRig rig(opts);
    rig.connect();
    json::object nodes;
    // Waits until the hub lists the node with a non-empty heartbeat record. heartbeatSeconds = 2
    // is the interval the hub hands back to the link.
    while ((nodes = rig.hub->nodes()).empty() || nodes.at("edge-test").as_object().empty())
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const auto& hb = nodes.at("edge-test").as_object();
    EXPECT_EQ(std::string(hb.at("nodeId").as_string()), "edge-test");
    EXPECT_EQ(std::string(hb.at("entryUrl").as_string()), fmt::format("http://127.0.0.1:{}", rig.local->port()));
    // The env sets no lanIP, so lanIp is absent and entryUrl is built from bindHost and the local
    // port.
    EXPECT_FALSE(hb.contains("lanIp"));
    EXPECT_EQ(std::string(hb.at("version").as_string()), "1.10.1");

    LocalTunnelHub::Options rejecting;
    // This second hub answers heartbeats with 503 and no interval. The test dials it by hand with
    // the client side of a yamux session and sends one heartbeat, expecting the status and body in
    // the error.
    rejecting.heartbeatStatus = 503;
    rejecting.heartbeatSeconds = 0;
    TunnelRig other(rejecting);
    auto dialed = tunnel::dialWebSocket(
        Context::background(),
        "ws://127.0.0.1:" + std::to_string(other.center->port()) + "/api/edges/tunnel/connect?nodeId=n1",
        {std::string("Authorization: Bearer ") + kToken}, std::chrono::seconds(10));
    ASSERT_TRUE(dialed.transport);
    auto session = tunnel::yamux::Session::start(std::move(dialed.transport), tunnel::yamux::Session::Role::client);
    auto r = sendCenterTunnelHeartbeat(Context::background(), *session, other.cfg, other.env());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "tunnel heartbeat rejected: status=503 body=503 Service Unavailable");
    session->close();
}

TEST(CenterTunnel, HubResetsIdleStreamsAndStreamsPastTheBoundAndKeepsServing) {
    LocalTunnelHub::Options opts;
    opts.streamIdle = std::chrono::milliseconds(200);
    // Allows two open streams per node and resets any stream idle for 200 ms.
    opts.maxNodeStreams = 2;
    TunnelRig rig(opts);
    auto dialed = tunnel::dialWebSocket(
        Context::background(),
        "ws://127.0.0.1:" + std::to_string(rig.center->port()) + "/api/edges/tunnel/connect?nodeId=n1",
        {std::string("Authorization: Bearer ") + kToken}, std::chrono::seconds(10));
    ASSERT_TRUE(dialed.transport);
    auto session = tunnel::yamux::Session::start(std::move(dialed.transport), tunnel::yamux::Session::Role::client);
    // Three streams that never send a request: the third is over the bound,
    // the first two end once idle. Each read ends (a hang would fail here).
    std::vector<std::shared_ptr<tunnel::yamux::Stream>> silent;
    for (int i = 0; i < 3; ++i) {
        auto st = session->open();
        ASSERT_TRUE(st);
        silent.push_back(*st);
    }
    for (auto& st : silent) {
        char c;
        // Each one-byte read must return an error rather than data or a hang. The third stream is
        // refused over the bound, and the first two are reset when idle.
        auto n = st->read(&c, 1);
        EXPECT_FALSE(n) << "stream " << st->id();
    }
    // The node's heartbeat still gets its answer.
    auto hb = sendCenterTunnelHeartbeat(Context::background(), *session, rig.cfg, rig.env());
    EXPECT_TRUE(hb) << (hb ? "" : hb.error().message());
    session->close();
}

TEST(CenterTunnel, NodeListNeedsTheCredential) {
    TunnelRig rig;
    struct Case {
        std::string authorization;
        int status;
    };
    // No Authorization header and a wrong bearer both expect 403. Only the shared token gets the
    // node list.
    for (const auto& c : std::vector<Case>{{"", 403}, {"Bearer wrong", 403}, {std::string("Bearer ") + kToken, 200}}) {
        http::ClientRequest req;
        req.url = rig.centerBase() + "/api/edges/nodes";
        req.noProxy = "*";
        if (!c.authorization.empty()) req.headers.push_back("Authorization: " + c.authorization);
        auto reply = http::fetch(Context::background(), req);
        EXPECT_EQ(reply.status, c.status) << c.authorization;
    }
}

TEST(CenterTunnel, StartingTwiceWithOneConfigurationRunsOneLinkAndStopEndsIt) {
    TunnelRig rig;
    std::atomic<int> enabled{0};
    // Counts "center sync enabled: " log lines to see how many times a link was actually started.
    auto remove = addLogObserver([&](const std::string& line) {
        if (startsWith(line, "center sync enabled: ")) ++enabled;
    });
    rig.connect();
    // A second start with an identical config is expected to keep the running link, so the count
    // stays at 1.
    rig.link->start(rig.cfg);
    EXPECT_EQ(enabled.load(), 1);
    EXPECT_TRUE(rig.link->running());
    rig.link->stop();
    EXPECT_FALSE(rig.link->running());
    // The hub sees the node leave once the link's session has closed.
    while (rig.hub->session(rig.cfg.nodeID)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    remove();
}

TEST(CenterTunnel, DialAddress) {
    struct Case {
        std::string url;
        std::string node;
        std::string want;  // empty: fails with err
        std::string err;
    } cases[] = {
        {"https://center.example/api/edges/tunnel/connect", " edge-1 ",
         "wss://center.example/api/edges/tunnel/connect?nodeId=edge-1", ""},
        {"http://127.0.0.1:9/t?z=1&a=2&nodeId=old", "n", "ws://127.0.0.1:9/t?a=2&nodeId=n&z=1", ""},
        {"ftp://center.example/t", "n", "", "center tunnel url must use http/https scheme"},
        {"http://center.example/t", "n", "", "center tunnel url must use https unless its host is loopback"},
    };
    for (const auto& c : cases) {
        auto r = centerTunnelDialURL(c.url, c.node);
        if (c.want.empty()) {
            ASSERT_FALSE(r) << c.url;
            EXPECT_EQ(r.error().message(), c.err);
        } else {
            ASSERT_TRUE(r) << c.url << ": " << r.error().message();
            EXPECT_EQ(*r, c.want);
        }
    }
}

TEST(CenterTunnel, BackOffDoublesToThirtySecondsAndStays) {
    std::vector<int64_t> waits;
    std::chrono::milliseconds d(2000);
    for (int i = 0; i < 7; ++i) {
        // Records each wait in whole seconds before computing the next one: 2, 4, 8, 16, then 32
        // is capped to 30 and stays there.
        waits.push_back(d.count() / 1000);
        d = nextCenterTunnelBackoff(d, std::chrono::seconds(30));
    }
    EXPECT_EQ(waits, (std::vector<int64_t>{2, 4, 8, 16, 30, 30, 30}));
}

TEST(CenterTunnel, HeartbeatIntervalFromTheAnswer) {
    struct Case {
        std::string body;
        int64_t seconds;
    } cases[] = {
        {R"({"nextHeartbeatSeconds":2})", 5},    {R"({"nextHeartbeatSeconds":3600})", 600},
        {R"({"nextHeartbeatSeconds":45})", 45},  {R"({"nextHeartbeatSeconds":0})", 30},
        {R"({"nextHeartbeatSeconds":-4})", 30},  {"", 30},
        {"  not json ", 30},                     {R"({"nextHeartbeatSeconds":"9"})", 30},
    };
    for (const auto& c : cases) {
        auto d = heartbeatIntervalFromAnswer(c.body, std::chrono::seconds(30));
        EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(d).count(), c.seconds) << c.body;
    }
}

TEST(CenterTunnel, HeartbeatPayloadLeavesOutEmptyFields) {
    app::ServerInfo info;
    info.port = 51345;
    info.lanIP = "192.168.1.20";
    // With a lanIP set, entryUrl uses it and the port. The version is trimmed, and hostname is
    // absent because the info sets none.
    auto with = buildCenterHeartbeatPayload(info, "edge-1", " 1.10.1 ");
    EXPECT_EQ(std::string(with.at("entryUrl").as_string()), "http://192.168.1.20:51345");
    EXPECT_EQ(std::string(with.at("lanIp").as_string()), "192.168.1.20");
    EXPECT_EQ(std::string(with.at("version").as_string()), "1.10.1");
    EXPECT_FALSE(with.contains("hostname"));

    app::ServerInfo bare;
    auto without = buildCenterHeartbeatPayload(bare, "edge-1", "");
    std::vector<std::string> keys;
    for (const auto& kv : without) keys.push_back(std::string(kv.key()));
    // With nothing set, only nodeId and startedAt remain, and the vector comparison also fixes
    // their order.
    EXPECT_EQ(keys, (std::vector<std::string>{"nodeId", "startedAt"}));
}

}  // namespace
}  // namespace selvane::accounts
