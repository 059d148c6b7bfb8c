// One body per start-up step of a neighbouring subsystem. Add a subsystem's
// call where its comment stands, keeping the order.
#include "app/subsystem_hooks.hpp"

#include "app/app.hpp"

namespace selvane::app {

Result<int64_t> appCleanupLegacyUnownedLibraries(store::Db&, const std::string&) {
    // scan: return cleanupLegacyUnownedLibraries(db, thumbsDir);
    return 0;
}

void appCreateRuntimes(App&) {
    // In this order: persons: newPythonFaceClassifier; tags: newPythonTextEmbedder;
    // center: newDesktopUpdateManager(dataDir); subtitles: newPythonSubtitleGenerator(dataDir).
}

Status appMigrateLegacyFaceArtifacts(store::Db&, const std::string&) {
    // persons: return migrateLegacyFaceArtifacts(db, thumbsDir);
    return ok();
}

Status appRestoreInterruptedWork(App&) {
    // In this order, each returning its error unchanged: restoreScanState,
    // restorePlaybackState, restoreSubtitleState, restoreVideoClipState,
    // restoreMergeVideoState, restoreDuplicateVideoScanState, restoreModelPackageJob.
    return ok();
}

void appStartBackgroundTasks(App&) {
    // In this order: startPlaybackHeartbeatWriter; the package list refresh
    // (5 s deadline, refreshRemoteModelPackageSpecs; on failure log "model
    // manager: refresh remote package manifest failed, using embedded
    // metadata: %v"); startManagedModelCacheAutoDownload; startAutoScanLoop;
    // startSharedCenterSyncIfConfigured.
}

void appStopBackgroundTasks(App&) {
    // In this order: stopPlaybackHeartbeatWriter; stopCenterSyncLoop.
}

}  // namespace selvane::app
