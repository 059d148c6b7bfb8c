// The central service's end of the remote-access tunnel, for the local
// account service: nodes dial "/api/edges/tunnel/connect?nodeId=..." with
// the bearer credential, the hub runs the server side of a yamux session on
// the WebSocket, answers their heartbeats and relays browser requests to a
// node: "/api/edges/relay/<nodeId>/<path>" becomes "/<path>" on that node,
// with the hop-by-hop headers dropped and "X-Selvane-Edge-Node" added. The
// node list needs the same credential. The credential is compared in
// constant time and never logged; without one every dial is refused. A
// stream that stays idle past a limit is reset, and a node has a bounded
// number of streams served (one thread each) at once.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/json.hpp"
#include "http/request.hpp"
#include "tunnel/yamux.hpp"

namespace selvane::accounts {

class LocalTunnelHub {
public:
    static constexpr std::string_view kConnectPath = "/api/edges/tunnel/connect";
    static constexpr std::string_view kRelayPrefix = "/api/edges/relay/";
    static constexpr std::string_view kNodesPath = "/api/edges/nodes";

    // A relayed reply may run this far ahead of the client reading it. At
    // the protocol's 256 KiB a large reply stalls on every window update's
    // round trip through both event loops; the cost is memory only while a
    // client reads slower than its node sends.
    static constexpr uint32_t kStreamWindow = 2 << 20;
    static tunnel::yamux::Config defaultYamux() {
        tunnel::yamux::Config c;
        c.maxStreamWindow = kStreamWindow;
        return c;
    }

    struct Options {
        std::string bearerToken;
        int64_t heartbeatSeconds = 30;  // the answer's nextHeartbeatSeconds; 0 leaves the body empty
        int heartbeatStatus = 200;      // tests: the status heartbeats are answered with
        tunnel::yamux::Config yamux = defaultYamux();
        std::chrono::milliseconds handshakeTimeout{10000};
        // A stream whose read or write waits this long is reset.
        std::chrono::milliseconds streamIdle{60000};
        // Streams a node may have served at once; one more is reset at once.
        size_t maxNodeStreams = 16;
    };

    explicit LocalTunnelHub(Options opts) : opts_(std::move(opts)) {}
    ~LocalTunnelHub() { close(); }

    // For the HTTP server's upgrade hook: cheap, never blocking.
    bool wantsUpgrade(const http::Request& r) const { return r.path == kConnectPath; }
    void upgrade(http::Request r, int fd);

    // The relay and the node list; false when the path is none of the hub's.
    bool serve(http::Request& r, http::ResponseWriter& w);

    // The last heartbeat payload of each connected node.
    json::object nodes() const;
    std::shared_ptr<tunnel::yamux::Session> session(const std::string& nodeID) const;
    // Ends every tunnel and waits for their threads.
    void close();

private:
    struct Node {
        std::shared_ptr<tunnel::yamux::Session> session;
        json::value heartbeat;
        uint64_t serial = 0;
    };
    void runConnection(http::Request r, int fd);
    void serveNodeStream(const std::string& nodeID, std::shared_ptr<tunnel::yamux::Stream> stream);
    void relay(const std::string& nodeID, std::string_view rest, http::Request& r, http::ResponseWriter& w);
    static void answer(const std::shared_ptr<tunnel::yamux::Stream>& stream, bool head, http::ResponseWriter& w);
    void refuse(int fd, int status, std::string_view text);
    bool credentialPresented(const http::Request& r) const;

    Options opts_;
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::map<std::string, Node> nodes_;
    uint64_t nextSerial_ = 0;
    struct Connection {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    std::vector<Connection> connections_;
    bool closed_ = false;
};

}  // namespace selvane::accounts
