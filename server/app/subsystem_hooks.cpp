// One body per start-up step of a neighbouring subsystem. Add a subsystem's
// call where its comment stands, keeping the order.
#include "app/subsystem_hooks.hpp"

#include "app/app.hpp"
#include "scan/library_purge.hpp"
#include "scan/library_scan.hpp"
#include "scan/task_runtime.hpp"

namespace selvane::app {

Result<int64_t> appCleanupLegacyUnownedLibraries(store::Db& db, const std::string& thumbsDir) {
    return scan::cleanupLegacyUnownedLibraries(db, thumbsDir);
}

void appCreateRuntimes(App& app) {
    // In this order: persons: newPythonFaceClassifier; tags: newPythonTextEmbedder;
    // center: newDesktopUpdateManager(dataDir); subtitles: newPythonSubtitleGenerator(dataDir).
    // Then the task runtime with the initial task status; the persons and
    // name-category runners join it with their pipelines.
    app.tasks = std::make_shared<scan::TaskRuntime>(*app.db);
    app.tasks->setRunner(store::kTaskKindScan, scan::scanLibrary);
}

Status appMigrateLegacyFaceArtifacts(store::Db&, const std::string&) {
    // persons: return migrateLegacyFaceArtifacts(db, thumbsDir);
    return ok();
}

Status appRestoreInterruptedWork(App& app) {
    if (auto st = app.tasks->restoreScanState(); !st) return st;
    // Then, in this order, each returning its error unchanged:
    // restorePlaybackState, restoreSubtitleState, restoreVideoClipState,
    // restoreMergeVideoState, restoreDuplicateVideoScanState, restoreModelPackageJob.
    return ok();
}

void appStartBackgroundTasks(App& app) {
    // In this order: startPlaybackHeartbeatWriter; the package list refresh
    // (5 s deadline, refreshRemoteModelPackageSpecs; on failure log "model
    // manager: refresh remote package manifest failed, using embedded
    // metadata: %v"); startManagedModelCacheAutoDownload; the auto-scan loop;
    // startSharedCenterSyncIfConfigured.
    app.tasks->startAutoScanLoop();
}

void appStopBackgroundTasks(App& app) {
    // In this order: stopPlaybackHeartbeatWriter; stopCenterSyncLoop. The
    // auto-scan loop stops too, so no tick meets the closed database; running
    // jobs are left alone and restored at the next start.
    if (app.tasks) app.tasks->stopAutoScanLoop();
}

}  // namespace selvane::app
