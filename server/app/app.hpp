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

namespace selvane::versioninfo {
struct UpgradeInfo;
}
namespace selvane::scan {
class TaskRuntime;
}

namespace selvane::app {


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
    // Read-only after construction. info, dataDir and thumbsDir are set
    // before the HTTP server is built over this object; everything else only
    // once initApp has returned (nothing is served before that).
    ServerInfo info;
    std::string dataDir;
    std::string thumbsDir;
    store::DbPtr db;
    // Task jobs: tracking, the current task status, starts, the auto-scan
    // loop. Owns its locks; set once the database is open.
    std::shared_ptr<scan::TaskRuntime> tasks;

    // Sessions (accounts): maps keyed by the local session token.
    std::shared_mutex authMu;
    std::map<std::string, Time> authSessions;  // token -> local expiry
    std::map<std::string, std::string> authSessionUsers;
    std::map<std::string, int64_t> authSessionUserIDs;
    std::map<std::string, std::string> authSessionCenterTokens;
    std::map<std::string, Time> authSessionCenterExpires;
    std::map<std::string, std::shared_ptr<const versioninfo::UpgradeInfo>> authSessionUpgradeInfos;

    // The other areas, one lock each. A subsystem adds the fields whose
    // types it owns (task status, job states, done signals, package list)
    // next to its lock.
    std::shared_mutex statusMu;  // client-facing task status (scan)

    std::shared_mutex taskRuntimeMu;  // task jobs, keyed by library root path
    std::map<std::string, int64_t> activeTaskJobs;
    std::map<std::string, CancelFunc> taskCancels;
    std::map<std::string, int64_t> taskPauses;  // id of a job asked to pause

    std::shared_mutex duplicateScanMu;  // duplicate scans per library
    std::map<std::string, CancelFunc> duplicateScanCancel;

    std::shared_mutex playbackMu;  // 360p jobs, keyed by video code
    std::map<std::string, CancelFunc> playbackLowStop;

    std::shared_mutex subtitleMu;
    std::map<std::string, bool> subtitleRunning;  // video code -> running

    std::shared_mutex mergeVideoMu;  // merge jobs per library

    std::shared_mutex modelPackageMu;  // the model package job
    CancelFunc modelPackageCancel;

    std::shared_mutex modelPackageSpecMu;  // the model package list

    std::mutex centerSyncMu;  // the central service link
    CancelFunc centerSyncCancel;

    // Stops the heartbeat writer and the central link, then closes the
    // database. Safe to call on an object that initApp never finished.
    void close();
};

// Builds the application object in start-up order: node identity,
// thumbnails folder, database and schema, clean-ups, runtimes, restores,
// background tasks. On failure after the database opened, it is closed.
Status initApp(App& app, ServerInfo info);
// initApp into a new object.
Result<std::unique_ptr<App>> newApp(ServerInfo info);

}  // namespace selvane::app
