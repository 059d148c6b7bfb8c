// The local account service's tunnel end; see local_tunnel_hub.hpp.
#include "accounts/local_tunnel_hub.hpp"

#include <openssl/crypto.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "core/log.hpp"
#include "core/text.hpp"
#include "tunnel/local_relay.hpp"
#include "tunnel/stream_io.hpp"
#include "tunnel/stream_threads.hpp"
#include "tunnel/websocket_transport.hpp"

namespace selvane::accounts {
namespace {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

// A longer nodeId is refused with 400 before the WebSocket handshake.
constexpr size_t kMaxNodeID = 128;

// Unequal lengths return at once. Equal-length values are compared in time that does not depend on
// where they differ.
bool sameSecret(std::string_view a, std::string_view b) {
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Sends are best-effort. The loop retries on EINTR and partial sends, and stops silently on any
// other error or a zero return. MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE.
void sendAll(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n <= 0) {
            if (n < 0 && errno == EINTR) continue;
            return;
        }
        data.remove_prefix(static_cast<size_t>(n));
    }
}

// Writes a chunk of a chunked body.
bool writeChunk(tunnel::yamux::Stream& s, std::string_view data) {
    // An empty piece is skipped because a zero-size chunk would end the chunked body. Each chunk
    // is its size in hex, CRLF, the data and CRLF, so 300 bytes start with "12c\r\n".
    if (data.empty()) return true;
    return static_cast<bool>(s.write(fmt::format("{:x}\r\n", data.size()))) && static_cast<bool>(s.write(data)) &&
           static_cast<bool>(s.write("\r\n"));
}

}  // namespace

// Writes a complete HTTP/1.1 response straight on the socket, since no upgrade has happened. It
// then half-closes and closes fd; the caller must not touch fd afterwards.
void LocalTunnelHub::refuse(int fd, int status, std::string_view text) {
    std::string reason = std::string(bhttp::obsolete_reason(static_cast<bhttp::status>(status)));
    sendAll(fd, fmt::format("HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: {}\r\n"
                            "Connection: close\r\n\r\n{}",
                            status, reason, text.size(), text));
    ::shutdown(fd, SHUT_WR);
    ::close(fd);
}

void LocalTunnelHub::upgrade(http::Request r, int fd) {
    // Holding mu_ keeps close from swapping connections_ out between the closed_ check and
    // push_back, so close joins every thread started here.
    std::lock_guard lk(mu_);
    if (closed_) {
        ::close(fd);
        return;
    }
    // Threads of tunnels that ended are joined here.
    std::erase_if(connections_, [](Connection& c) {
        if (!c.done->load()) return false;
        c.thread.join();
        return true;
    });
    // done is shared with the thread and set only after runConnection returns, so the join in
    // erase_if never waits on a live tunnel.
    auto done = std::make_shared<std::atomic<bool>>(false);
    connections_.push_back({std::thread([this, r = std::move(r), fd, done]() mutable {
                                runConnection(std::move(r), fd);
                                done->store(true);
                            }),
                            done});
}

// A blank or unset bearerToken refuses every request. The header must begin exactly with "Bearer
// "; the 7 characters after that are dropped and the rest is trimmed before the constant-time
// compare.
bool LocalTunnelHub::credentialPresented(const http::Request& r) const {
    std::string token = trim(opts_.bearerToken);
    std::string auth = r.header("Authorization");
    std::string presented = startsWith(auth, "Bearer ") ? trim(auth.substr(7)) : std::string();
    return !token.empty() && sameSecret(presented, token);
}

void LocalTunnelHub::runConnection(http::Request r, int fd) {
    // The credential is checked before the node id and the method, so a caller without the token
    // gets 403 before anything else about its request is judged.
    if (!credentialPresented(r)) return refuse(fd, 403, "forbidden");
    std::string nodeID = trim(r.query("nodeId"));
    if (nodeID.empty() || nodeID.size() > kMaxNodeID) return refuse(fd, 400, "invalid node id");
    if (r.method != "GET") return refuse(fd, 405, "method not allowed");

    auto transport = tunnel::acceptWebSocket(fd, r.target, r.headers, opts_.handshakeTimeout);
    if (!transport) {
        logf("selvane-center: tunnel handshake failed (nodeId={}): {}", nodeID, transport.error().message());
        return;
    }
    auto session = tunnel::yamux::Session::start(std::move(*transport), tunnel::yamux::Session::Role::server,
                                                 opts_.yamux);
    uint64_t serial;
    std::shared_ptr<tunnel::yamux::Session> replaced;
    {
        std::lock_guard lk(mu_);
        if (closed_) {
            session->close();
            return;
        }
        // A reconnect with the same nodeId takes over the entry. The serial lets the older
        // connection tell, when it ends, that the entry is no longer its own.
        serial = ++nextSerial_;
        auto& node = nodes_[nodeID];
        replaced = std::move(node.session);
        node.session = session;
        node.serial = serial;
    }
    // The replaced session is closed outside mu_; this ends its accept loop, and its thread then
    // cleans up.
    if (replaced) replaced->close();
    logf("selvane-center: node connected (nodeId={})", nodeID);

    tunnel::StreamThreads streams;
    for (;;) {
        auto stream = session->accept();
        if (!stream) break;
        (*stream)->setIdleLimit(opts_.streamIdle);
        // Streams beyond maxNodeStreams are reset, not queued, which bounds the threads per node.
        if (streams.running() >= opts_.maxNodeStreams) {
            (*stream)->reset();
            continue;
        }
        streams.spawn([this, nodeID, s = std::move(*stream)]() mutable { serveNodeStream(nodeID, std::move(s)); });
    }
    streams.joinAll();
    {
        std::lock_guard lk(mu_);
        auto it = nodes_.find(nodeID);
        // The entry is removed only if it still carries this connection's serial; a newer
        // connection for the same id keeps its entry.
        if (it != nodes_.end() && it->second.serial == serial) nodes_.erase(it);
    }
    session->close();
    logf("selvane-center: node disconnected (nodeId={})", nodeID);
}

// A stream the node opened: its heartbeat.
void LocalTunnelHub::serveNodeStream(const std::string& nodeID, std::shared_ptr<tunnel::yamux::Stream> stream) {
    // Reads one HTTP request with a body of at most 64 KiB, and resets the stream on any read or
    // parse error. Only POST /_selvane/heartbeat is known; any other request gets a JSON 404.
    tunnel::YamuxStreamIO io{stream};
    beast::flat_buffer buf;
    bhttp::request_parser<bhttp::string_body> p;
    p.body_limit(64 * 1024);
    boost::system::error_code ec;
    bhttp::read(io, buf, p, ec);
    if (ec) {
        stream->reset();
        return;
    }
    const auto& req = p.get();
    int status = 404;
    std::string body = "{\"error\":\"not found\"}";
    if (req.method() == bhttp::verb::post && req.target() == "/_selvane/heartbeat") {
        status = opts_.heartbeatStatus;
        body.clear();
        // Only a JSON object body replaces the node's stored heartbeat. The reply still uses
        // heartbeatStatus, and a 2xx reply adds nextHeartbeatSeconds when that is positive, e.g.
        // {"nextHeartbeatSeconds":30}.
        if (auto v = parseJSON(req.body()); v && v->is_object()) {
            std::lock_guard lk(mu_);
            if (auto it = nodes_.find(nodeID); it != nodes_.end()) it->second.heartbeat = *v;
        }
        if (status >= 200 && status < 300 && opts_.heartbeatSeconds > 0)
            body = fmt::format("{{\"nextHeartbeatSeconds\":{}}}", opts_.heartbeatSeconds);
    }
    std::string reason = std::string(bhttp::obsolete_reason(static_cast<bhttp::status>(status)));
    (void)stream->write(fmt::format("HTTP/1.1 {} {}\r\nContent-Type: application/json\r\nContent-Length: {}\r\n"
                                    "Connection: close\r\n\r\n{}",
                                    status, reason, body.size(), body));
    (void)stream->close();
}

// Returns true when it has answered: the nodes listing, or anything under kRelayPrefix. false
// leaves the request to LocalCenter.
bool LocalTunnelHub::serve(http::Request& r, http::ResponseWriter& w) {
    if (r.path == kNodesPath) {
        if (!credentialPresented(r)) {
            writeText(w, 403, "forbidden");
            return true;
        }
        if (r.method != "GET") {
            writeMethodNotAllowed(w, {"GET"});
            return true;
        }
        json::object o;
        o["nodes"] = nodes();
        writeJSON(w, 200, o);
        return true;
    }
    if (!startsWith(r.path, kRelayPrefix)) return false;
    // Uses rawPath so the node gets the path still percent-encoded. The min keeps substr in range
    // when rawPath is shorter than the prefix. After the prefix, "n1/a/b" gives node "n1" and path
    // "/a/b", and "n1" alone gives "/".
    std::string_view rest = std::string_view(r.rawPath).substr(std::min(r.rawPath.size(), kRelayPrefix.size()));
    auto slash = rest.find('/');
    std::string nodeID(rest.substr(0, slash));
    std::string_view path = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
    relay(nodeID, path, r, w);
    return true;
}

json::object LocalTunnelHub::nodes() const {
    std::lock_guard lk(mu_);
    json::object o;
    // A node with no heartbeat yet is listed with an empty object.
    for (const auto& [id, node] : nodes_) o[id] = node.heartbeat.is_null() ? json::value(json::object()) : node.heartbeat;
    return o;
}

std::shared_ptr<tunnel::yamux::Session> LocalTunnelHub::session(const std::string& nodeID) const {
    std::lock_guard lk(mu_);
    auto it = nodes_.find(nodeID);
    return it == nodes_.end() ? nullptr : it->second.session;
}

void LocalTunnelHub::relay(const std::string& nodeID, std::string_view path, http::Request& r, http::ResponseWriter& w) {
    auto session = this->session(nodeID);
    if (!session) return writeErrorMessage(w, 404, "节点未连接");
    http::fields headers = r.headers;
    bool chunked = false;
    if (auto te = headers.find(http::field::transfer_encoding); te != headers.end())
        chunked = toLower(trim(std::string(te->value()))).ends_with("chunked");
    tunnel::removeHopByHopHeaders(headers);
    // This server answers the client's 100-continue itself when it reads the
    // body; the node gets the body without waiting.
    headers.erase(http::field::expect);
    headers.set("X-Selvane-Edge-Node", nodeID);
    if (chunked) {
        headers.erase(http::field::content_length);
        headers.set(http::field::transfer_encoding, "chunked");
    }
    std::string head = fmt::format("{} {}{}{} HTTP/1.1\r\n", r.method, path, r.rawQuery.empty() ? "" : "?", r.rawQuery);
    for (const auto& f : headers) head += fmt::format("{}: {}\r\n", std::string(f.name_string()), std::string(f.value()));
    head += "\r\n";
    // declared stays -1 when Content-Length is absent or unparsable. Without chunking, that means
    // no body is forwarded.
    int64_t declared = -1;
    if (auto cl = headers.find(http::field::content_length); cl != headers.end()) {
        if (auto n = parseInt64(trim(std::string(cl->value())))) declared = *n;
    }
    bool hasBody = declared > 0 || chunked;
    bool isHead = r.method == "HEAD";
    if (!hasBody) {
        // The SYN carries the whole request, FIN too, as one frame. The
        // answer is written once it has come (or the stream's idle limit
        // passed); meanwhile the request holds no thread. Only a head
        // larger than a new stream's window may wait for the node.
        if (head.size() > tunnel::yamux::kInitialWindow) w.awaitPeer();
        auto opened = session->openWith(head, true);
        if (!opened) return writeErrorMessage(w, 502, "节点连接已断开");
        auto stream = *opened;
        stream->setIdleLimit(opts_.streamIdle);
        // The deferred callback runs when wake is called or after streamIdle. It clears the watch
        // first, so the stream stops holding wake once the answer is being written.
        auto wake = w.defer(
            [stream, isHead](http::ResponseWriter& w) {
                stream->onChange({});
                // Nothing came within the idle limit.
                if (!stream->readable()) {
                    stream->reset();
                    return writeErrorMessage(w, 502, "节点没有返回响应");
                }
                answer(stream, isHead, w);
            },
            opts_.streamIdle);
        // A weak pointer keeps the stream from keeping itself alive through its own watch.
        stream->onChange([weak = std::weak_ptr<tunnel::yamux::Stream>(stream), wake] {
            if (auto s = weak.lock(); s && s->readable()) wake();
        });
        // An answer that came before the watch was set.
        if (stream->readable()) wake();
        return;
    }

    w.awaitPeer();
    auto opened = session->openWith(head, false);
    if (!opened) return writeErrorMessage(w, 502, "节点连接已断开");
    auto stream = *opened;
    stream->setIdleLimit(opts_.streamIdle);
    // The body is pumped in kRelayBuffer pieces while the request waits on the peer.
    std::string buf(tunnel::kRelayBuffer, '\0');
    int64_t sent = 0;
    for (;;) {
        auto n = r.body->read(buf.data(), buf.size());
        if (!n) {
            stream->reset();
            return writeErrorMessage(w, 400, "read request body: " + n.error().message());
        }
        if (*n == 0) break;
        std::string_view chunk(buf.data(), *n);
        bool wrote = chunked ? writeChunk(*stream, chunk) : static_cast<bool>(stream->write(chunk));
        if (!wrote) return writeErrorMessage(w, 502, "节点连接已断开");
        sent += static_cast<int64_t>(*n);
    }
    if (chunked && !stream->write("0\r\n\r\n")) return writeErrorMessage(w, 502, "节点连接已断开");
    // When the bytes read differ from Content-Length, the stream is reset and the client gets 400.
    if (!chunked && sent != declared) {
        stream->reset();
        return writeErrorMessage(w, 400, "read request body: unexpected EOF");
    }
    // The request is whole: its FIN leaves with it rather than in a write
    // of its own after the answer.
    (void)stream->close();
    answer(stream, isHead, w);
}

// The node's answer to the client.
void LocalTunnelHub::answer(const std::shared_ptr<tunnel::yamux::Stream>& stream, bool head, http::ResponseWriter& w) {
    // Reads that may wait on the node let this server's loop go; an answer
    // already here whole is written out on it.
    if (!stream->peerDone()) w.awaitPeer();
    // With a HEAD request the parser skips the body. Node headers are copied and the hop-by-hop
    // ones removed before the status is written.
    tunnel::YamuxStreamIO io{stream};
    beast::flat_buffer buf;
    bhttp::response_parser<bhttp::buffer_body> p;
    p.body_limit(boost::none);
    if (head) p.skip(true);
    boost::system::error_code ec;
    bhttp::read_header(io, buf, p, ec);
    if (ec) {
        stream->reset();
        return writeErrorMessage(w, 502, "节点没有返回响应");
    }
    const auto& res = p.get();
    for (const auto& f : res) w.header().insert(f.name_string(), f.value());
    tunnel::removeHopByHopHeaders(w.header());
    w.writeHeader(res.result_int());
    // Each read of the stream takes the session's lock: room for a whole
    // relay buffer, or the little a small body needs.
    size_t room = tunnel::bodyRoom(p);
    buf.reserve(room);
    auto body = std::make_unique_for_overwrite<char[]>(std::max<size_t>(room, 1));
    while (!p.is_done()) {
        p.get().body().data = body.get();
        p.get().body().size = room;
        bhttp::read(io, buf, p, ec);
        // need_buffer only means the body buffer filled up. It is cleared so that piece is written
        // out and the loop reads again.
        if (ec == bhttp::error::need_buffer) ec = {};
        size_t got = room - p.get().body().size;
        // A failed write to the client resets the node stream so the node stops sending.
        if (got > 0 && !w.write(std::string_view(body.get(), got))) {
            stream->reset();
            return;
        }
        if (ec) {
            stream->reset();
            return;
        }
    }
}

// closed_ is set first so upgrade and runConnection add no more work. Every node session is closed
// outside the lock, which ends each accept loop, and then every connection thread is joined.
void LocalTunnelHub::close() {
    std::vector<Connection> conns;
    std::vector<std::shared_ptr<tunnel::yamux::Session>> sessions;
    {
        std::lock_guard lk(mu_);
        closed_ = true;
        conns.swap(connections_);
        for (auto& [id, node] : nodes_) sessions.push_back(node.session);
    }
    for (auto& s : sessions) s->close();
    for (auto& c : conns) c.thread.join();
}

}  // namespace selvane::accounts
