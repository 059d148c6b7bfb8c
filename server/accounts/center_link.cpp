// Link configuration, heartbeat payload and the link task's start and stop;
// see center_link.hpp.
#include "accounts/center_link.hpp"

#include <boost/url.hpp>

#include "accounts/center_client.hpp"
#include "accounts/center_tunnel.hpp"
#include "app/app.hpp"
#include "core/build_settings.hpp"
#include "core/log.hpp"
#include "core/text.hpp"

namespace selvane::accounts {

std::string centerEntryURL(const app::ServerInfo& info) {
    if (!trim(info.lanIP).empty()) return fmt::format("http://{}:{}", trim(info.lanIP), info.port);
    return fmt::format("http://127.0.0.1:{}", info.port);
}

json::object buildCenterHeartbeatPayload(const app::ServerInfo& info, const std::string& nodeID,
                                         const std::string& version) {
    json::object o;
    o["nodeId"] = nodeID;
    // Empty strings are skipped, so the heartbeat never carries a key with an empty value; nodeId
    // and startedAt are set whatever their content.
    auto put = [&](const char* key, const std::string& v) {
        if (!v.empty()) o[key] = v;
    };
    put("hostname", info.hostname);
    put("bindHost", info.bindHost);
    put("lanIp", info.lanIP);
    // Port 0 means no listening port is known, so the port and both addresses built from it are
    // left out together.
    if (info.port != 0) {
        o["port"] = info.port;
        o["localUrl"] = fmt::format("http://127.0.0.1:{}", info.port);
        o["entryUrl"] = centerEntryURL(info);
    }
    put("version", trim(version));
    o["startedAt"] = info.startedAt.rfc3339();
    put("dataDir", info.dataDir);
    return o;
}

std::optional<CenterSyncConfig> loadCenterSyncConfig(const app::ServerInfo& info) {
    std::string base = trim(centerBaseURL());
    if (base.empty()) {
        logf("center sync disabled: center base url is empty");
        return std::nullopt;
    }
    while (!base.empty() && base.back() == '/') base.pop_back();
    auto u = boost::urls::parse_uri(base);
    if (!u || u->scheme().empty() || !u->has_authority() || u->host().empty()) {
        logf("center sync disabled: invalid center base url={}", quoteGo(base));
        return std::nullopt;
    }
    std::string scheme = toLower(u->scheme());
    if (scheme != "http" && scheme != "https") {
        logf("center sync disabled: center base url must use http/https, got {}", quoteGo(scheme));
        return std::nullopt;
    }
    // The bearer credential travels in the tunnel's handshake.
    if (scheme == "http" && !isLoopbackHost(u->host())) {
        logf("center sync disabled: center base url must use https unless its host is loopback, got {}", quoteGo(base));
        return std::nullopt;
    }
    // Each check above and here logs its reason and returns no configuration, so callers only test
    // for a value.
    auto node = centerSyncNodeID(info);
    if (!node) {
        logf("center sync disabled: resolve node id: {}", node.error().message());
        return std::nullopt;
    }
    CenterSyncConfig cfg;
    cfg.tunnelURL = base + "/api/edges/tunnel/connect";
    // An empty token still gives a configuration; CenterLink::start then treats it as a request to
    // stop.
    cfg.token = trim(tunnelBearerToken());
    cfg.nodeID = *node;
    cfg.version = trim(serverVersionText());
    return cfg;
}

void CenterLink::start(const CenterSyncConfig& cfgIn) {
    // The copy lets the token be trimmed without touching the caller's value; a blank token stops
    // any running link instead of starting one.
    CenterSyncConfig cfg = cfgIn;
    cfg.token = trim(cfg.token);
    if (cfg.token.empty()) {
        stop();
        return;
    }
    std::lock_guard lk(mu_);
    // Compared after trimming, so a token that differs only in surrounding spaces counts as
    // unchanged and the running task is kept.
    if (task_ && cfg_ && *cfg_ == cfg) return;
    // The old task is cancelled here but joined on the new thread, so this call returns without
    // waiting for the old tunnel to wind down.
    std::shared_ptr<Task> previous = std::move(task_);
    if (previous) previous->cancel();
    auto [ctx, cancel] = Context::withCancel(Context::background());
    auto task = std::make_shared<Task>();
    task->cancel = cancel;
    // The new task waits for the old one to end before it dials, so this
    // lock is never held across that wait and stop() always finds a thread
    // to join.
    task->thread = std::thread([ctx = ctx, cfg, env = env_, previous]() mutable {
        if (previous && previous->thread.joinable()) previous->thread.join();
        previous.reset();
        runCenterTunnelLoop(ctx, cfg, env);
    });
    // task_ and cfg_ change under the same lock, so running() and a later start() always see a
    // matching pair.
    task_ = std::move(task);
    cfg_ = cfg;
    logf("center sync enabled: {} (nodeId={})", cfg.tunnelURL, cfg.nodeID);
}

void CenterLink::stop() {
    std::shared_ptr<Task> task;
    {
        std::lock_guard lk(mu_);
        // The task is taken out under the lock and joined outside it, so start() and running() on
        // other threads are not blocked during the join; a second stop() finds no task and
        // returns.
        task = std::move(task_);
        cfg_.reset();
    }
    if (!task) return;
    task->cancel();
    if (task->thread.joinable()) task->thread.join();
}

bool CenterLink::running() const {
    std::lock_guard lk(mu_);
    return task_ != nullptr;
}

void startSharedCenterSyncIfConfigured(CenterLink& link, const app::ServerInfo& info) {
    // Nothing happens when the build settings give no configuration; the reason was already
    // logged.
    if (auto cfg = loadCenterSyncConfig(info)) link.start(*cfg);
}

}  // namespace selvane::accounts
