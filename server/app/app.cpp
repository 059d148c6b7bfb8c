#include "app/app.hpp"

#include "accounts/node_identity.hpp"
#include "app/subsystem_hooks.hpp"
#include "app/process_env.hpp"
#include "core/library_paths.hpp"
#include "core/log.hpp"
#include "store/schema.hpp"

namespace selvane::app {

json::value ServerInfo::toJSON() const {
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

Status initApp(App& app, ServerInfo info) {
    auto dataDir = resolveDataDir();
    if (!dataDir) return fail(dataDir.error());
    auto nodeID = accounts::resolveCenterNodeID(*dataDir);
    if (!nodeID) return fail(wrap("resolve center node id", nodeID.error()));
    std::string thumbsDir = joinPath(*dataDir, "thumbnails");
    if (auto st = mkdirAll(thumbsDir, 0755); !st) return fail(wrap("create thumbnails dir", st.error()));

    auto db = store::openDatabase(joinPath(*dataDir, "library.db"));
    if (!db) return fail(db.error());
    auto failClosed = [&](Error err) -> Status {
        (*db)->close();
        return fail(std::move(err));
    };
    if (auto st = store::ensureSubtitleSchema(**db); !st) return failClosed(st.error());
    auto removed = appCleanupLegacyUnownedLibraries(**db, thumbsDir);
    if (!removed) return failClosed(removed.error());
    if (*removed > 0) logf("removed {} legacy unowned libraries from local storage", *removed);

    info.dataDir = *dataDir;
    info.centerNodeID = *nodeID;
    app.info = info;
    app.dataDir = *dataDir;
    app.thumbsDir = thumbsDir;
    app.db = *db;
    appCreateRuntimes(app);

    if (auto st = appMigrateLegacyFaceArtifacts(**db, thumbsDir); !st) return failClosed(st.error());
    if (auto st = appRestoreInterruptedWork(app); !st) return failClosed(st.error());
    appStartBackgroundTasks(app);
    return ok();
}

Result<std::unique_ptr<App>> newApp(ServerInfo info) {
    auto app = std::make_unique<App>();
    if (auto st = initApp(*app, std::move(info)); !st) return fail(st.error());
    return app;
}

void App::close() {
    appStopBackgroundTasks(*this);
    if (db) db->close();
}

}  // namespace selvane::app
