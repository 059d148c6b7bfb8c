// The bodies of the start-up and close hooks. Each subsystem adds its call
// to the hook its kind of work belongs to (see subsystem_hooks.hpp); within
// a hook, calls run in the order they are written.
#include "app/subsystem_hooks.hpp"

#include "accounts/center_link.hpp"
#include "accounts/desktop_update.hpp"
#include "ai/model_manager.hpp"
#include "ai/text_embedder.hpp"
#include "app/app.hpp"
#include "core/build_settings.hpp"
#include "library/heartbeat_queue.hpp"
#include "runtimeenv/ffmpeg.hpp"
#include "scan/duplicate_scan.hpp"
#include "scan/library_purge.hpp"
#include "scan/library_scan.hpp"
#include "scan/task_runtime.hpp"
#include "store/db.hpp"
#include "tags/name_category_job.hpp"
#include "subtitles/subtitle_jobs.hpp"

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
    s.startNameCategoriesRebuild = [&app](const std::string& libraryPath) -> Status {
        auto started = tags::startNameCategoriesRebuild(*app.tasks, libraryPath);
        if (!started) return fail(started.error());
        return ok();
    };
    return s;
}

}  // namespace

void appCreateRuntimes(App& app) {
    // The task runtime; the persons and name-category runners join it with
    // their pipelines.
    app.tasks = std::make_shared<scan::TaskRuntime>(*app.db);
    app.tasks->setRunner(store::kTaskKindScan, scan::makeLibraryScanRunner(scanServices(app)));
    app.models = std::make_shared<ai::ModelManager>(app.paths);
    app.titleEmbedder = std::make_shared<ai::PythonTextEmbedder>(app.paths);
    app.tasks->setRunner(store::kTaskKindNameCategories,
                         tags::makeNameCategoriesRunner(*app.db, app.titleEmbedder, app.models));
    app.duplicates = std::make_shared<scan::DuplicateScans>(*app.db);
    app.heartbeats = std::make_shared<library::PlaybackHeartbeatQueue>(*app.db);
    accounts::DesktopUpdateManager::Options update;
    update.dataDir = app.paths.root;
    update.currentVersion = serverVersionText();
    app.desktopUpdate = std::make_shared<accounts::DesktopUpdateManager>(std::move(update));
    subtitles::SubtitleServices subtitleServices;
    subtitleServices.thumbsDir = app.paths.thumbnails;
    subtitleServices.lookPath = [&app](std::string_view name) { return runtimeenv::LookPath(app.paths, name); };
    app.subtitles = std::make_shared<subtitles::SubtitleJobs>(
        *app.db, std::move(subtitleServices), std::make_shared<subtitles::PythonSubtitleGenerator>(app.paths));
}

Status appMigrateLegacyFaceArtifacts(store::Db&, const std::string&) { return ok(); }

Status appRestoreInterruptedWork(App& app) {
    // Task jobs are restored first; a failure stops the start unchanged.
    if (auto st = app.tasks->restoreScanState(); !st) return st;
    if (auto st = app.subtitles->restoreSubtitleState(); !st) return st;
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
    accounts::CenterTunnelEnv env;
    env.info = std::make_shared<const ServerInfo>(app.info);
    app.centerLink = std::make_shared<accounts::CenterLink>(std::move(env));
    accounts::startSharedCenterSyncIfConfigured(*app.centerLink, app.info);
}

void appStopBackgroundTasks(App& app) {
    // Beats still queued are dropped; the writer must be gone before the
    // pool closes.
    if (app.heartbeats) app.heartbeats->stopPlaybackHeartbeatWriter();
    // No tick may meet the closed database; running jobs are left alone and
    // restored at the next start.
    if (app.tasks) app.tasks->stopAutoScanLoop();
    if (app.models) app.models->stop();
    if (app.centerLink) app.centerLink->stop();
    if (app.desktopUpdate) app.desktopUpdate->close();
    // The running transcription is killed; its row stays for the next start.
    if (app.subtitles) app.subtitles->stop();
}

}  // namespace selvane::app
