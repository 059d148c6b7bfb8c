// Construction and close of the application object; see app.hpp.
#include "app/app.hpp"

#include "accounts/node_identity.hpp"
#include "app/subsystem_hooks.hpp"
#include "core/fs_paths.hpp"
#include "core/log.hpp"
#include "store/db.hpp"
#include "store/schema.hpp"

namespace selvane::app {

// Every check that needs no database (paths, node id, thumbnails folder) runs before the open, so
// those failures leave nothing to close.
Status initApp(App& app, ServerInfo info, const DataPaths& paths) {
    if (paths.empty()) return fail("data dir is empty");
    auto nodeID = accounts::resolveCenterNodeID(paths);
    if (!nodeID) return fail(wrap("resolve center node id", nodeID.error()));
    if (auto st = mkdirAll(paths.thumbnails, 0700); !st) return fail(wrap("create thumbnails dir", st.error()));

    auto db = store::openDatabase(paths.database);
    if (!db) return fail(db.error());
    // Closes the opened database on each later failure, including those after it has been stored
    // in app.db.
    auto failClosed = [&](Error err) -> Status {
        (*db)->close();
        return fail(std::move(err));
    };
    if (auto st = store::ensureSubtitleSchema(**db); !st) return failClosed(st.error());
    auto removed = appCleanupLegacyUnownedLibraries(**db, paths.thumbnails, app.libraryRowDeletes);
    if (!removed) return failClosed(removed.error());
    if (*removed > 0) logf("removed {} legacy unowned libraries from local storage", *removed);

    info.dataDir = paths.root;
    info.centerNodeID = *nodeID;
    app.info = info;
    app.paths = paths;
    // The app fields are filled before appCreateRuntimes and appRestoreInterruptedWork, which
    // receive the whole object.
    app.db = *db;
    appCreateRuntimes(app);

    if (auto st = appMigrateLegacyFaceArtifacts(**db, paths.thumbnails); !st) return failClosed(st.error());
    if (auto st = appRestoreInterruptedWork(app); !st) return failClosed(st.error());
    // Background tasks start only after migration and restore have both succeeded.
    appStartBackgroundTasks(app);
    return ok();
}

Result<std::unique_ptr<App>> newApp(ServerInfo info, const DataPaths& paths) {
    auto app = std::make_unique<App>();
    if (auto st = initApp(*app, std::move(info), paths); !st) return fail(st.error());
    return app;
}

void App::close() {
    // Background work stops before the database closes; the null check covers an initApp that
    // failed before setting db.
    appStopBackgroundTasks(*this);
    if (db) db->close();
}

}  // namespace selvane::app
