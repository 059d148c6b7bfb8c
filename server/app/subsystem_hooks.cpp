// The bodies of the start-up and close hooks. Each subsystem adds its call
// to the hook its kind of work belongs to (see subsystem_hooks.hpp); within
// a hook, calls run in the order they are written.
#include "app/subsystem_hooks.hpp"

#include "ai/model_manager.hpp"
#include "app/app.hpp"
#include "scan/duplicate_scan.hpp"
#include "library/heartbeat_queue.hpp"
#include "persons/checkpoint_store.hpp"
#include "persons/legacy_face_migration.hpp"
#include "persons/persons_pipeline.hpp"
#include "scan/library_purge.hpp"
#include "scan/library_scan.hpp"
#include "scan/task_runtime.hpp"
#include "runtimeenv/ffmpeg.hpp"
#include "store/db.hpp"

namespace selvane::app {

Result<int64_t> appCleanupLegacyUnownedLibraries(store::Db& db, const std::string& thumbsDir) {
    return scan::cleanupLegacyUnownedLibraries(db, thumbsDir);
}

namespace {

// What the library scan needs of the rest of the server.
scan::ScanServices scanServices(App& app) {
    scan::ScanServices s;
    s.thumbsDir = app.paths.thumbnails;
    s.lookPath = [&app](std::string_view name) { return runtimeenv::LookPath(app.paths, name); };
    // Faces run on the managed Python runtime, so its readiness decides.
    s.ensureFaceTaskReady = [&app] { return app.models->ensureFaceTaskReady(true); };
    s.startAutoPersonsRebuild = [&app](const std::string& path) -> Status {
        auto st = app.persons->startAutoPersonsRebuild(path);
        if (!st) return fail(st.error());
        return ok();
    };
    s.refreshPersonsIncremental = [&app](const Context& ctx, int64_t jobID, const std::string& path,
                                         const std::vector<scan::FaceClassificationVideoInput>& videos,
                                         const std::vector<std::string>& removed)
        -> Result<scan::PersonsRefreshCounts> {
        auto r = app.persons->refreshLibraryPersonsIncrementalWithContext(ctx, jobID, path, videos, removed, nullptr);
        if (!r) return fail(r.error());
        return scan::PersonsRefreshCounts{r->faces, r->persons};
    };
    return s;
}

}  // namespace

void appCreateRuntimes(App& app) {
    // The task runtime; the persons and name-category runners join it with
    // their pipelines.
    scan::TaskRuntimeOptions taskOptions;
    taskOptions.loadPersonCheckpointCounts =
        [&app](int64_t jobID) -> Result<std::optional<scan::PersonCheckpointCounts>> {
        auto cp = persons::loadPersonCheckpointCountsOf(*app.db, jobID);
        if (!cp) return fail(cp.error());
        return *cp;
    };
    app.tasks = std::make_shared<scan::TaskRuntime>(*app.db, std::move(taskOptions));
    app.tasks->setRunner(store::kTaskKindScan, scan::makeLibraryScanRunner(scanServices(app)));
    app.models = std::make_shared<ai::ModelManager>(app.paths);
    persons::PersonsDeps personsDeps;
    personsDeps.db = app.db.get();
    personsDeps.thumbsDir = app.paths.thumbnails;
    personsDeps.classifier = persons::newPythonFaceClassifier(app.paths);
    personsDeps.tasks = app.tasks.get();
    personsDeps.ensureFaceTaskReady = [&app] { return app.models->ensureFaceTaskReady(true); };
    app.persons = std::make_shared<persons::PersonsPipeline>(std::move(personsDeps));
    app.tasks->setRunner(store::kTaskKindPersons, app.persons->runner());
    app.duplicates = std::make_shared<scan::DuplicateScans>(*app.db);
    app.heartbeats = std::make_shared<library::PlaybackHeartbeatQueue>(*app.db);
}

Status appMigrateLegacyFaceArtifacts(store::Db& db, const std::string& thumbsDir) {
    return persons::migrateLegacyFaceArtifacts(db, thumbsDir);
}

Status appRestoreInterruptedWork(App& app) {
    // Task jobs are restored first; a failure stops the start unchanged.
    if (auto st = app.tasks->restoreScanState(); !st) return st;
    // Duplicate scans after the media and subtitle jobs, before the model package job.
    if (auto st = app.duplicates->restoreDuplicateVideoScanState(); !st) return st;
    if (auto st = app.models->restoreModelPackageJob(); !st) return st;
    return ok();
}

void appStartBackgroundTasks(App& app) {
    // The heartbeat writer comes first, before the other background work.
    app.heartbeats->startPlaybackHeartbeatWriter();
    app.models->startRemoteListRefresh();
    app.models->startManagedModelCacheAutoDownload();
    app.tasks->startAutoScanLoop();
}

void appStopBackgroundTasks(App& app) {
    // Beats still queued are dropped; the writer must be gone before the
    // pool closes.
    if (app.heartbeats) app.heartbeats->stopPlaybackHeartbeatWriter();
    // No tick may meet the closed database; running jobs are left alone and
    // restored at the next start.
    if (app.tasks) app.tasks->stopAutoScanLoop();
    if (app.models) app.models->stop();
}

}  // namespace selvane::app
