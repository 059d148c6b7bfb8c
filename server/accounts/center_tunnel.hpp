// The remote-access tunnel: this server dials the central service, runs the
// client side of a yamux session over the WebSocket, relays every stream the
// service opens into its own HTTP port and sends heartbeats on streams of
// its own. Sessions that end are retried after a back-off of 2 s doubling
// to 30 s, never reset, for the life of the link.
#pragma once

#include <chrono>
#include <string>

#include "accounts/center_link.hpp"
#include "core/context.hpp"
#include "core/error.hpp"
#include "tunnel/yamux.hpp"

namespace selvane::accounts {

// ws/wss address with the query key "nodeId" set (keys in order). http and
// https map to ws and wss; plain http only for a loopback host, since the
// bearer credential travels in the handshake.
Result<std::string> centerTunnelDialURL(std::string_view tunnelURL, std::string_view nodeID);

// The wait after d: doubled, at most max.
std::chrono::milliseconds nextCenterTunnelBackoff(std::chrono::milliseconds d, std::chrono::milliseconds max);

// The wait a heartbeat answer asks for: nextHeartbeatSeconds within 5..600,
// else the configured interval (empty body, not JSON, 0 or less).
std::chrono::milliseconds heartbeatIntervalFromAnswer(std::string_view body, std::chrono::milliseconds configured);

void runCenterTunnelLoop(const Context& ctx, const CenterSyncConfig& cfg, const CenterTunnelEnv& env);
Status runCenterTunnelSession(const Context& ctx, const CenterSyncConfig& cfg, const CenterTunnelEnv& env);
Result<std::chrono::milliseconds> sendCenterTunnelHeartbeat(const Context& ctx, tunnel::yamux::Session& session,
                                                            const CenterSyncConfig& cfg, const CenterTunnelEnv& env);
void runCenterTunnelHeartbeatLoop(const Context& ctx, tunnel::yamux::Session& session, const CenterSyncConfig& cfg,
                                  const CenterTunnelEnv& env);

}  // namespace selvane::accounts
