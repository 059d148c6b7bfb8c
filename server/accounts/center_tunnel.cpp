// The tunnel's reconnect loop, one session, its heartbeats and the serving
// of relayed streams; see center_tunnel.hpp.
#include "accounts/center_tunnel.hpp"

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/url.hpp>

#include <algorithm>
#include <condition_variable>
#include <thread>

#include "accounts/center_client.hpp"
#include "app/app.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "tunnel/local_relay.hpp"
#include "tunnel/stream_io.hpp"
#include "tunnel/websocket_transport.hpp"

namespace selvane::accounts {
namespace {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

constexpr auto kMinHeartbeat = std::chrono::seconds(5);
constexpr auto kMaxHeartbeat = std::chrono::seconds(600);
constexpr size_t kHeartbeatBodyLimit = 4096;

}  // namespace

Result<std::string> centerTunnelDialURL(std::string_view tunnelURL, std::string_view nodeID) {
    std::string text = trim(tunnelURL);
    auto parsed = boost::urls::parse_uri(text);
    if (!parsed) return fail(wrap("invalid center tunnel url", Error(parsed.error().message())));
    boost::urls::url u(*parsed);
    std::string scheme = toLower(u.scheme());
    if (scheme == "http") {
        if (!isLoopbackHost(u.host())) return fail("center tunnel url must use https unless its host is loopback");
        u.set_scheme("ws");
    } else if (scheme == "https") {
        u.set_scheme("wss");
    } else {
        return fail("center tunnel url must use http/https scheme");
    }
    std::vector<std::pair<std::string, std::string>> params;
    for (auto p : u.params()) {
        // Every nodeId already in the query is dropped, so exactly one remains, taken from the
        // argument.
        if (p.key == "nodeId") continue;
        // A key written without "=" is kept with an empty value.
        params.emplace_back(p.key, p.has_value ? std::string(p.value) : std::string());
    }
    params.emplace_back("nodeId", trim(nodeID));
    // The stable sort keeps repeated keys in their original order.
    std::stable_sort(params.begin(), params.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    u.params().clear();
    for (auto& [k, v] : params) u.params().append({k, v});
    return std::string(u.buffer());
}

// With the defaults the waits run 2, 4, 8, 16 and then 30 s, since 32 s is capped at max.
std::chrono::milliseconds nextCenterTunnelBackoff(std::chrono::milliseconds d, std::chrono::milliseconds max) {
    return std::min(d * 2, max);
}

std::chrono::milliseconds heartbeatIntervalFromAnswer(std::string_view body, std::chrono::milliseconds configured) {
    std::string text = trim(body);
    if (text.empty()) return configured;
    auto v = parseJSON(text);
    if (!v || !v->is_object()) return configured;
    auto it = v->as_object().find("nextHeartbeatSeconds");
    if (it == v->as_object().end()) return configured;
    int64_t n = 0;
    if (it->value().is_int64()) n = it->value().as_int64();
    else if (it->value().is_uint64()) n = static_cast<int64_t>(std::min<uint64_t>(it->value().as_uint64(), 1 << 30));
    else return configured;
    // For example 3 gives 5 s, 900 gives 600 s, while 0, -1 or a string "30" keep the configured
    // interval.
    if (n <= 0) return configured;
    return std::chrono::duration_cast<std::chrono::milliseconds>(
        std::clamp<std::chrono::seconds>(std::chrono::seconds(n), kMinHeartbeat, kMaxHeartbeat));
}

Result<std::chrono::milliseconds> sendCenterTunnelHeartbeat(const Context& ctx, tunnel::yamux::Session& session,
                                                            const CenterSyncConfig& cfg, const CenterTunnelEnv& env) {
    // A cancelled context fails before any stream is opened.
    if (ctx.done()) return fail(*ctx.err());
    auto opened = session.open();
    if (!opened) return fail(wrap("open tunnel heartbeat stream", opened.error()));
    auto stream = *opened;
    // Closer closes the stream on every return path, including the failures after the request was
    // written.
    struct Closer {
        std::shared_ptr<tunnel::yamux::Stream> s;
        ~Closer() { (void)s->close(); }
    } closer{stream};

    auto body = encodeJSON(buildCenterHeartbeatPayload(*env.info, cfg.nodeID, cfg.version));
    if (!body) return fail(wrap("marshal center tunnel heartbeat payload", Error("json: unsupported value")));
    // A raw HTTP/1.1 request is written straight onto the yamux stream; Connection: close because
    // the stream carries only this one exchange.
    std::string req = fmt::format(
        "POST /_selvane/heartbeat HTTP/1.1\r\nHost: selvane-center\r\nContent-Type: application/json\r\n"
        "Content-Length: {}\r\nConnection: close\r\n\r\n{}",
        body->size(), *body);
    if (auto st = stream->write(req); !st) return fail(wrap("write tunnel heartbeat request", st.error()));

    tunnel::YamuxStreamIO io{stream};
    beast::flat_buffer buf;
    bhttp::response_parser<bhttp::buffer_body> p;
    // The parser's own body limit is lifted; the body is instead bounded by the fixed 4096-byte
    // buffer below.
    p.body_limit(boost::none);
    boost::system::error_code ec;
    bhttp::read_header(io, buf, p, ec);
    if (ec) return fail(wrap("read tunnel heartbeat response", Error(toLower(ec.message()))));
    std::string answer(kHeartbeatBodyLimit, '\0');
    size_t got = 0;
    // The body is read into the remaining part of the fixed buffer; need_buffer only means that
    // part is full, and got is derived from what the parser left unused. A longer body is cut at
    // 4096 bytes without error.
    while (!p.is_done() && got < answer.size()) {
        p.get().body().data = answer.data() + got;
        p.get().body().size = answer.size() - got;
        bhttp::read(io, buf, p, ec);
        if (ec == bhttp::error::need_buffer) ec = {};
        got = answer.size() - p.get().body().size;
        if (ec) return fail(wrap("read tunnel heartbeat response body", Error(toLower(ec.message()))));
    }
    answer.resize(got);
    int status = p.get().result_int();
    // Only a 2xx answer yields an interval; any other status becomes an error carrying the body,
    // or "status reason" when the body is blank.
    if (status >= 200 && status < 300) return heartbeatIntervalFromAnswer(answer, cfg.heartbeatInterval);
    std::string detail = trim(answer);
    if (detail.empty()) detail = fmt::format("{} {}", status, std::string(p.get().reason()));
    return fail(fmt::format("tunnel heartbeat rejected: status={} body={}", status, detail));
}

void runCenterTunnelHeartbeatLoop(const Context& ctx, tunnel::yamux::Session& session, const CenterSyncConfig& cfg,
                                  const CenterTunnelEnv& env) {
    while (!ctx.done()) {
        auto next = sendCenterTunnelHeartbeat(ctx, session, cfg, env);
        // After a failure, or an answer that is not positive, the configured interval is used, so
        // a failing service is retried at the normal pace.
        std::chrono::milliseconds wait = cfg.heartbeatInterval;
        if (next) {
            if (*next > std::chrono::milliseconds(0)) wait = *next;
        } else {
            // Failures caused by cancellation end the loop without being logged.
            if (ctx.done()) return;
            logf("center tunnel heartbeat failed (nodeId={}): {}", cfg.nodeID, next.error().message());
        }
        if (!ctx.sleep(wait)) return;
    }
}

Status runCenterTunnelSession(const Context& ctx, const CenterSyncConfig& cfg, const CenterTunnelEnv& env) {
    auto url = centerTunnelDialURL(cfg.tunnelURL, cfg.nodeID);
    if (!url) return fail(url.error());
    std::vector<std::string> headers;
    // The Authorization header is sent only when the token is not blank.
    if (auto token = trim(cfg.token); !token.empty()) headers.push_back("Authorization: Bearer " + token);
    auto dialed = tunnel::dialWebSocket(ctx, *url, headers, cfg.httpTimeout);
    if (!dialed.transport) {
        // A non-empty rejectedStatus means the service answered the upgrade with an HTTP status,
        // which is reported together with the cause.
        Error cause = dialed.err ? *dialed.err : Error("websocket: dial failed");
        if (!dialed.rejectedStatus.empty())
            return fail(Error(fmt::format("dial center tunnel failed: status={} err={}", dialed.rejectedStatus, cause.message())));
        return fail(wrap("dial center tunnel failed", cause));
    }
    // The executor is saved before the transport moves into the session; relayed streams run on
    // it.
    auto loop = dialed.executor;
    auto session = tunnel::yamux::Session::start(std::move(dialed.transport), tunnel::yamux::Session::Role::client,
                                                 env.yamux);
    logf("center tunnel connected: {} (nodeId={})", cfg.tunnelURL, cfg.nodeID);

    tunnel::LocalRelayTransport::Options relayOpts;
    // Every stream the service opens is relayed to this server's own HTTP port.
    relayOpts.port = env.info->port;
    relayOpts.headerTimeout = cfg.httpTimeout;
    relayOpts.stallTimeout = env.relayStall;
    auto relay = std::make_shared<tunnel::LocalRelayTransport>(relayOpts);

    // sctx ends either when the link stops or when the session closes (scancel below), so both
    // helper threads finish in either case.
    auto [sctx, scancel] = Context::withCancel(ctx);
    // Ends the session when the link ends, which wakes the accept below.
    std::thread closer([&, sctx = sctx] {
        sctx.wait();
        session->close();
    });
    std::thread heartbeat([&, sctx = sctx] { runCenterTunnelHeartbeatLoop(sctx, *session, cfg, env); });

    // Streams are relayed on the tunnel's own loop; closing the session
    // winds them down there before its loop stops.
    session->onAccept([loop, relay](std::shared_ptr<tunnel::yamux::Stream> s) {
        tunnel::startRelayedStream(loop, std::move(s), relay);
    });
    // waitClosed blocks until the session closes; the result is always a failure, so the loop logs
    // it and backs off.
    Status result = fail(wrap("accept tunnel stream", session->waitClosed()));
    // Order matters: cancelling wakes the closer and the heartbeat's sleep, both are joined, then
    // relayed connections are closed before the final close.
    scancel();
    closer.join();
    heartbeat.join();
    relay->closeAll();
    session->close();
    return result;
}

void runCenterTunnelLoop(const Context& ctx, const CenterSyncConfig& cfg, const CenterTunnelEnv& env) {
    auto backoff = env.backoffStart;
    for (;;) {
        if (ctx.done()) return;
        auto st = runCenterTunnelSession(ctx, cfg, env);
        // Checked again after the session, so an end caused by stopping the link is not logged.
        if (ctx.done()) return;
        if (!st) logf("center tunnel session ended (nodeId={}): {}", cfg.nodeID, st.error().message());
        if (!ctx.sleep(backoff)) return;
        backoff = nextCenterTunnelBackoff(backoff, env.backoffMax);
    }
}

}  // namespace selvane::accounts
