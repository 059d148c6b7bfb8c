// The application object: the one shared state of the server. Each area's
// maps live under that area's lock; no operation holds two of them at once,
// and none is held across a process run or a call to the central service.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "core/context.hpp"
#include "core/json.hpp"
#include "core/time.hpp"
#include "store/db.hpp"

namespace selvane {

struct UpgradeInfo;  // versioninfo

struct ServerInfo {
    std::string hostname;
    std::string bindHost;
    int64_t port = 0;
    std::string lanIP;
    Time startedAt;
    std::string dataDir;
    std::string centerNodeID;

    json::value toJSON() const;
};

struct App {
    // Read-only after construction.
    ServerInfo info;
    std::string dataDir;
    std::string thumbsDir;
    store::DbPtr db;

    // Sessions (accounts): maps keyed by the local session token.
    std::shared_mutex authMu;
    std::map<std::string, Time> authSessions;  // token -> local expiry
    std::map<std::string, std::string> authSessionUsers;
    std::map<std::string, int64_t> authSessionUserIDs;
    std::map<std::string, std::string> authSessionCenterTokens;
    std::map<std::string, Time> authSessionCenterExpires;
    std::map<std::string, std::shared_ptr<const UpgradeInfo>> authSessionUpgradeInfos;

    // Further areas (task status, task runtime, duplicate scans, 360p jobs,
    // subtitles, merges, model packages, central link) are added by their
    // subsystems below, each with its own lock.

    void close();
};

}  // namespace selvane
