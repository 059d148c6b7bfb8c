// The long-lived link of this server to the central service: its
// configuration (from the build settings), the heartbeat payload that
// describes this server, and the link object that starts and stops the
// tunnel task. The bearer credential is never logged.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "app/app_fwd.hpp"
#include "core/context.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "tunnel/yamux.hpp"

namespace selvane::accounts {

struct CenterSyncConfig {
    std::string tunnelURL;
    std::string token;
    std::string nodeID;
    std::string version;
    std::chrono::milliseconds heartbeatInterval{30000};
    std::chrono::milliseconds httpTimeout{10000};

    bool operator==(const CenterSyncConfig&) const = default;
};

// "http://<LAN address>:<port>", else "http://127.0.0.1:<port>".
std::string centerEntryURL(const app::ServerInfo& info);
// The heartbeat body; keys left out when empty (startedAt and nodeId always).
json::object buildCenterHeartbeatPayload(const app::ServerInfo& info, const std::string& nodeID,
                                         const std::string& version);
// The configuration the build settings give, or none (the reason is logged).
std::optional<CenterSyncConfig> loadCenterSyncConfig(const app::ServerInfo& info);

// What the tunnel needs besides its configuration.
struct CenterTunnelEnv {
    std::shared_ptr<const app::ServerInfo> info;  // heartbeat payload; its port is the relay target
    tunnel::yamux::Config yamux;
    std::chrono::milliseconds backoffStart{2000};
    std::chrono::milliseconds backoffMax{30000};
    std::chrono::milliseconds relayStall{60000};
};

// The link task's owner (one per server). start with an equal configuration
// while running does nothing; a changed one replaces the running link.
class CenterLink {
public:
    explicit CenterLink(CenterTunnelEnv env) : env_(std::move(env)) {}
    ~CenterLink() { stop(); }

    void start(const CenterSyncConfig& cfg);
    // Cancels the link and waits until its task has ended.
    void stop();
    bool running() const;

private:
    struct Task {
        CancelFunc cancel;
        std::thread thread;
    };
    CenterTunnelEnv env_;
    mutable std::mutex mu_;  // guards the three fields below, never held while waiting
    std::shared_ptr<Task> task_;
    std::optional<CenterSyncConfig> cfg_;
};

// Starts the link when the build settings configure one.
void startSharedCenterSyncIfConfigured(CenterLink& link, const app::ServerInfo& info);

}  // namespace selvane::accounts
