// The bodies of the start-up and close hooks. Each subsystem adds its call
// to the hook its kind of work belongs to (see subsystem_hooks.hpp); within
// a hook, calls run in the order they are written.
#include "app/subsystem_hooks.hpp"

#include "accounts/center_link.hpp"
#include "accounts/desktop_update.hpp"
#include "app/app.hpp"
#include "core/build_settings.hpp"
#include "scan/library_purge.hpp"
#include "scan/library_scan.hpp"
#include "scan/task_runtime.hpp"
#include "store/db.hpp"

namespace selvane::app {

Result<int64_t> appCleanupLegacyUnownedLibraries(store::Db& db, const std::string& thumbsDir) {
    return scan::cleanupLegacyUnownedLibraries(db, thumbsDir);
}

void appCreateRuntimes(App& app) {
    // The task runtime; the persons and name-category runners join it with
    // their pipelines.
    app.tasks = std::make_shared<scan::TaskRuntime>(*app.db);
    app.tasks->setRunner(store::kTaskKindScan, scan::scanLibrary);
    accounts::DesktopUpdateManager::Options update;
    update.dataDir = app.paths.root;
    update.currentVersion = serverVersionText();
    app.desktopUpdate = std::make_shared<accounts::DesktopUpdateManager>(std::move(update));
}

Status appMigrateLegacyFaceArtifacts(store::Db&, const std::string&) { return ok(); }

Status appRestoreInterruptedWork(App& app) {
    // Task jobs are restored first; a failure stops the start unchanged.
    if (auto st = app.tasks->restoreScanState(); !st) return st;
    return ok();
}

void appStartBackgroundTasks(App& app) {
    app.tasks->startAutoScanLoop();
    accounts::CenterTunnelEnv env;
    env.info = std::make_shared<const ServerInfo>(app.info);
    app.centerLink = std::make_shared<accounts::CenterLink>(std::move(env));
    accounts::startSharedCenterSyncIfConfigured(*app.centerLink, app.info);
}

void appStopBackgroundTasks(App& app) {
    // No tick may meet the closed database; running jobs are left alone and
    // restored at the next start.
    if (app.tasks) app.tasks->stopAutoScanLoop();
    if (app.centerLink) app.centerLink->stop();
    if (app.desktopUpdate) app.desktopUpdate->close();
}

}  // namespace selvane::app
