// The application object: a thin aggregate of the subsystems' objects, each
// owning its state and its lock. Subsystem objects are held by pointer and
// declared forward here, so this header stays light for every handler; a
// subsystem adds its own member when it lands and nothing exists for areas
// not built. Domain code takes the narrow piece it needs (store::Db&, the
// data paths), never App&; only handlers and app/ take App&.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "accounts/session_table.hpp"
#include "core/data_paths.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "core/time.hpp"

namespace selvane::store {
class Db;
class Conn;
}

namespace selvane::versioninfo {
struct UpgradeInfo;
}
namespace selvane::scan {
class TaskRuntime;
class DuplicateScans;
}
namespace selvane::ai {
class ModelManager;
class TextSemanticEmbedder;
}
namespace selvane::library {
class PlaybackHeartbeatQueue;
}
namespace selvane::accounts {
class CenterLink;
class DesktopUpdateManager;
}
namespace selvane::subtitles {
class SubtitleJobs;
}
namespace selvane::media {
class EncoderQueue;
class PlaybackCache;
class ClipJobs;
class MergeVideoJobs;
}
namespace selvane::persons {
class PersonsPipeline;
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

    // Inline: handlers in the folders below app reply with it, and they
    // link without the app library.
    json::value toJSON() const {
        json::object o;
        o["hostname"] = hostname;
        o["bindHost"] = bindHost;
        o["port"] = port;
        o["lanIp"] = lanIP;
        o["startedAt"] = timeJSON(startedAt);
        o["dataDir"] = dataDir;
        o["centerNodeId"] = centerNodeID;
        return o;
    }
};

// The functions of the folders that own tables (persons, tags) which the
// folders below them need, handed down through the application object; see
// subsystem_hooks.cpp. A library deletion runs the deletes in its
// transaction, in this order; the lookup gives a person's library.
using LibraryRowsDelete = std::function<Status(store::Conn& tx, const std::string& libraryPath)>;
using PersonLibraryLookup = std::function<Result<std::optional<std::string>>(store::Conn& c, int64_t personID)>;
std::vector<LibraryRowsDelete> ownerLibraryRowDeletes();
PersonLibraryLookup ownerPersonLibraryLookup();

struct App {
    // Read-only after construction. info and paths are set before the HTTP
    // server is built over this object; everything else only once initApp
    // has returned (nothing but the health check is served before that).
    ServerInfo info;
    DataPaths paths;
    std::shared_ptr<store::Db> db;
    // Task jobs: tracking, the current task status, starts, the auto-scan
    // loop. Owns its locks; set once the database is open.
    std::shared_ptr<scan::TaskRuntime> tasks;
    // The model package job and the readiness of the AI features.
    std::shared_ptr<ai::ModelManager> models;
    // The text embedder of the title grouping (one helper run at a time).
    std::shared_ptr<ai::TextSemanticEmbedder> titleEmbedder;
    // Duplicate video scans: their in-memory statuses, cancel functions and
    // done signals, under their own lock.
    std::shared_ptr<scan::DuplicateScans> duplicates;
    // Playback heartbeats waiting for their one writer; set once the
    // database is open, the writer runs from start-up to close.
    std::shared_ptr<library::PlaybackHeartbeatQueue> heartbeats;
    // Subtitle jobs: the videos whose job runs or waits, their one worker
    // and the generator; under its own lock.
    std::shared_ptr<subtitles::SubtitleJobs> subtitles;
    // The bounded queue every long FFmpeg encode runs through.
    std::shared_ptr<media::EncoderQueue> encoders;
    // 360p copies: job states, runs, options; set once the database is open.
    std::shared_ptr<media::PlaybackCache> playback;
    // Clip jobs: their runs and start locks; the rows are their state.
    std::shared_ptr<media::ClipJobs> clips;
    // Merge jobs: each library's live job state, start locks and runs.
    std::shared_ptr<media::MergeVideoJobs> merges;
    // The persons pipeline: face classifier, rebuild and refresh, the
    // persons job runner and the checkpoint lock of each library.
    std::shared_ptr<persons::PersonsPipeline> persons;

    // The owners' deletes of a library's rows in their tables, for every
    // library purge, and their lookup of a person's library, for the
    // ownership check. Set with the object, so none lacks them.
    std::vector<LibraryRowsDelete> libraryRowDeletes = ownerLibraryRowDeletes();
    PersonLibraryLookup personLibrary = ownerPersonLibraryLookup();

    // /api/info's body, encoded at its first request: the identity above is
    // set by then and never changes.
    std::once_flag infoBodyOnce;
    std::string infoBody;

    accounts::SessionTable sessions;  // signed-in users, by local session token
    // Desktop self-update; built with the object, lives as long as the process.
    std::shared_ptr<accounts::DesktopUpdateManager> desktopUpdate;
    // The tunnel to the central service; started last, stopped in close.
    std::shared_ptr<accounts::CenterLink> centerLink;

    // Stops the subsystems' background work, then closes the database.
    // Safe to call on an object that initApp never finished.
    void close();
};

// Builds the application object over the data paths resolved at start: node
// identity, thumbnails folder, database and schema, then the subsystems'
// start-up (subsystem_hooks). On failure after the database opened, it is
// closed.
Status initApp(App& app, ServerInfo info, const DataPaths& paths);
// initApp into a new object.
Result<std::unique_ptr<App>> newApp(ServerInfo info, const DataPaths& paths);

}  // namespace selvane::app
