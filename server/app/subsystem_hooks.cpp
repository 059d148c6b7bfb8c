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
#include "core/log.hpp"
#include "library/heartbeat_queue.hpp"
#include "library/library_work_kinds.hpp"
#include "media/clip_jobs.hpp"
#include "media/encoder_queue.hpp"
#include "media/merge_video_jobs.hpp"
#include "media/orphan_outputs.hpp"
#include "media/playback_cache.hpp"
#include "runtimeenv/ffmpeg.hpp"
#include "scan/duplicate_scan.hpp"
#include "media/video_probe.hpp"
#include "persons/checkpoint_store.hpp"
#include "persons/legacy_face_migration.hpp"
#include "persons/persons_hooks.hpp"
#include "persons/persons_pipeline.hpp"
#include "scan/library_purge.hpp"
#include "scan/library_scan.hpp"
#include "scan/task_runtime.hpp"
#include "store/db.hpp"
#include "tags/name_category_job.hpp"
#include "tags/name_category_store.hpp"
#include "subtitles/subtitle_jobs.hpp"
#include "core/text.hpp"

#include <cstdlib>

namespace selvane::app {

std::vector<LibraryRowsDelete> ownerLibraryRowDeletes() {
    // Neither owner's tables refer to the other's; persons first keeps the
    // order in which a deletion has always removed them.
    return {persons::deleteLibraryPersonsRows, tags::deleteLibraryNameCategories};
}

PersonLibraryLookup ownerPersonLibraryLookup() { return persons::lookupPersonLibraryPath; }

Result<int64_t> appCleanupLegacyUnownedLibraries(store::Db& db, const std::string& thumbsDir,
                                                 const std::vector<LibraryRowsDelete>& ownerDeletes) {
    return scan::cleanupLegacyUnownedLibraries(db, thumbsDir, ownerDeletes);
}

namespace {

// The scan and the persons job both ask for a rebuild when they finish.
std::function<Status(const std::string&)> nameCategoriesStarter(App& app) {
    return [&app](const std::string& libraryPath) -> Status {
        auto started = tags::startNameCategoriesRebuild(*app.tasks, libraryPath);
        if (!started) return fail(started.error());
        return ok();
    };
}

// What the library scan needs of the rest of the server.
scan::ScanServices scanServices(App& app) {
    scan::ScanServices s;
    s.thumbsDir = app.paths.thumbnails;
    s.dataDir = app.paths.root;
    s.lookPath = [&app](std::string_view name) { return runtimeenv::LookPath(app.paths, name); };
    // Faces run on the managed Python runtime, so its readiness decides.
    s.ensureFaceTaskReady = [&app] { return app.models->ensureFaceTaskReady(true); };
    s.libraryHasFaceResults = persons::libraryHasFaceClassificationState;
    s.startNameCategoriesRebuild = nameCategoriesStarter(app);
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

// What the 360p cache needs of the rest of the server: the FFprobe readers
// live with the scanner, above media.
media::PlaybackServices playbackServices(App& app) {
    media::PlaybackServices s;
    s.thumbsDir = app.paths.thumbnails;
    s.lookPath = [&app](std::string_view name) { return runtimeenv::LookPath(app.paths, name); };
    s.probeBitRate = media::probeBitRate;
    s.probeDimensions = [](const Context& ctx, const std::string& ffprobe,
                           const std::string& path) -> Result<media::PlaybackServices::Dimensions> {
        auto d = media::probeDimensions(ctx, ffprobe, path);
        if (!d) return fail(d.error());
        return media::PlaybackServices::Dimensions{d->width, d->height};
    };
    s.probeCodec = [](const Context& ctx, const std::string& ffprobe,
                      const std::string& path) -> Result<media::PlaybackServices::Codec> {
        auto f = media::probeFormat(ctx, ffprobe, path);
        if (!f) return fail(f.error());
        for (const auto& st : f->streams) {
            if (st.codecType == "video") return media::PlaybackServices::Codec{st.codecName, st.codecTagString};
        }
        return media::PlaybackServices::Codec{};
    };
    return s;
}

// SELVANE_ENCODER_SLOTS overrides how many encoders run at once.
size_t encoderSlots() {
    if (const char* v = std::getenv("SELVANE_ENCODER_SLOTS")) {
        if (auto n = parseInt64(v); n && *n > 0) return size_t(*n);
    }
    return media::EncoderQueue::defaultSlots();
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
    taskOptions.listRecoverableBusyPersonsJobs = persons::listRecoverableBusyPersonsJobs;
    app.tasks = std::make_shared<scan::TaskRuntime>(*app.db, std::move(taskOptions));
    app.tasks->setRunner(store::kTaskKindScan, scan::makeLibraryScanRunner(scanServices(app)));
    app.models = std::make_shared<ai::ModelManager>(app.paths);
    app.titleEmbedder = std::make_shared<ai::PythonTextEmbedder>(app.paths);
    app.tasks->setRunner(store::kTaskKindNameCategories,
                         tags::makeNameCategoriesRunner(*app.db, app.titleEmbedder, app.models));
    persons::PersonsDeps personsDeps;
    personsDeps.db = app.db.get();
    personsDeps.thumbsDir = app.paths.thumbnails;
    personsDeps.classifier = persons::newPythonFaceClassifier(app.paths);
    personsDeps.tasks = app.tasks.get();
    personsDeps.ensureFaceTaskReady = [&app] { return app.models->ensureFaceTaskReady(true); };
    personsDeps.startNameCategoriesRebuild = nameCategoriesStarter(app);
    app.persons = std::make_shared<persons::PersonsPipeline>(std::move(personsDeps));
    app.tasks->setRunner(store::kTaskKindPersons, app.persons->runner());
    scan::DuplicateScanOptions duplicateOptions;
    duplicateOptions.dataDir = app.paths.root;
    app.duplicates = std::make_shared<scan::DuplicateScans>(*app.db, std::move(duplicateOptions));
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
    app.encoders = std::make_shared<media::EncoderQueue>(encoderSlots());
    app.playback = std::make_shared<media::PlaybackCache>(*app.db, playbackServices(app), app.encoders);
    media::ClipServices clipServices;
    clipServices.thumbsDir = app.paths.thumbnails;
    clipServices.lookPath = [&app](std::string_view name) { return runtimeenv::LookPath(app.paths, name); };
    app.clips = std::make_shared<media::ClipJobs>(*app.db, std::move(clipServices), app.encoders);
    media::MergeServices mergeServices;
    mergeServices.dataDir = app.paths.root;
    mergeServices.thumbsDir = app.paths.thumbnails;
    mergeServices.lookPath = [&app](std::string_view name) { return runtimeenv::LookPath(app.paths, name); };
    app.merges = std::make_shared<media::MergeVideoJobs>(*app.db, std::move(mergeServices), app.encoders);
}

Status appMigrateLegacyFaceArtifacts(store::Db& db, const std::string& thumbsDir) {
    return persons::migrateLegacyFaceArtifacts(db, thumbsDir);
}

Status appRestoreInterruptedWork(App& app) {
    // Before any job runs again, so the sweep meets no file being written.
    if (auto swept = media::removeOrphanedMediaOutputs(*app.db, app.paths.thumbnails); !swept) {
        logf("remove orphaned media outputs: {}", swept.error().message());
    }
    // Task jobs first, duplicate scans after the media and subtitle jobs;
    // a failure stops the start unchanged.
    for (LibraryWork* work : library::libraryWorkKinds(app)) {
        if (auto st = work->restoreInterrupted(); !st) return st;
    }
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
    // No auto-scan tick may meet the closed database or start work after
    // this. Running task jobs and duplicate scans are left alone and
    // restored at the next start; 360p copies, transcriptions, clips and
    // merges are killed without recording, so their rows stay for the next
    // start to resume; no encoder may outlive the pool.
    for (LibraryWork* work : library::libraryWorkKinds(app)) work->shutdown();
    if (app.models) app.models->stop();
    if (app.centerLink) app.centerLink->stop();
    if (app.desktopUpdate) app.desktopUpdate->close();
    if (app.encoders) app.encoders->stop();
}

}  // namespace selvane::app
