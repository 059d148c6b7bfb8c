// The full persons rebuild: one video after another, each classified alone,
// folded into the running persons, cached, moved into the current face
// folder, checkpointed and published, then the pruning at the end. A resumed
// run skips the videos its checkpoint lists as processed.
#include <algorithm>
#include <filesystem>
#include <set>

#include <fmt/format.h>

#include "core/fs_paths.hpp"
#include "core/library_paths.hpp"
#include "core/text.hpp"
#include "persons/checkpoint_store.hpp"
#include "persons/face_dirs.hpp"
#include "persons/person_merge.hpp"
#include "persons/person_publish.hpp"
#include "persons/persons_pipeline.hpp"
#include "scan/task_status.hpp"
#include "store/row_reader.hpp"

namespace selvane::persons {

namespace {

// Failure message returned when no classifier was supplied; the rebuild checks for it before it
// lists the library or touches any folder.
constexpr std::string_view kNoClassifier = "当前未检测到可用的人脸分类 Python 运行时";

}  // namespace

// Moves the dependencies in. deps_.classifier may be null, and both the rebuild and the refresh
// test for that before classifying.
PersonsPipeline::PersonsPipeline(PersonsDeps deps) : deps_(std::move(deps)) {}

// Hands out one mutex per normalized library root, so two spellings of the same root share one
// lock. A slot is created on first use. The shared_ptr keeps the mutex alive for the caller after
// locksMu_ has been released.
std::shared_ptr<std::mutex> PersonsPipeline::checkpointLock(std::string_view libraryPath) {
    std::string key = normalizeLibraryRootPath(libraryPath);
    // locksMu_ guards only the map lookup and insert. Callers lock the returned mutex themselves,
    // after this guard has ended.
    std::lock_guard g(locksMu_);
    auto& slot = locks_[key];
    if (!slot) slot = std::make_shared<std::mutex>();
    return slot;
}

// Returns one past the highest running number among the library's published "person_" keys, or 0
// when there are none. For example, if runningPersonNumber reads 3 and 7 from two keys, the floor
// is 8.
Result<int64_t> PersonsPipeline::publishedPersonNumberFloor(std::string_view libraryPath) {
    auto c = db().conn();
    if (!c) return fail(c.error());
    int64_t next = 0;
    // The escaped underscore makes LIKE match the literal prefix "person_" rather than "person"
    // followed by any single character.
    auto s = store::eachRow(
        *c, "SELECT person_key FROM persons WHERE library_path = ? AND person_key LIKE 'person\\_%' ESCAPE '\\'",
        {std::string(libraryPath)}, store::RowContexts::same("query published person keys"),
        [&](SQLite::Statement& st) -> Status {
            // Taking the max keeps the floor correct whatever order the rows arrive in.
            next = std::max(next, runningPersonNumber(store::colText(st, 0)) + 1);
            return ok();
        });
    if (!s) return fail(s.error());
    return next;
}

// Publishes one video's faces and person rows, passing that video's code as a one-element list of
// the codes being published.
Status PersonsPipeline::publishVideo(std::string_view libraryPath, const std::vector<AnalyzedFace>& faces,
                                     const std::vector<PersonClusterRecord>& rows, std::string_view code,
                                     const Time& at) {
    return publishLibraryPersonsProgress(db(), libraryPath, faces, rows, {std::string(code)}, at);
}

// For each video, classification runs outside the library lock. Then, under the lock, the code
// re-reads the checkpoint, merges, caches, marks the video processed, promotes its folder into the
// current folder, rewrites paths, caches again, saves and publishes. A pause is acted on only
// after the lock is released.
Result<PersonsRunCounts> PersonsPipeline::rebuildLibraryPersonsWithContext(const Context& ctx, int64_t jobID,
                                                                           const std::string& libraryPath,
                                                                           const PersonsProgressFn& progress,
                                                                           const std::function<bool()>& pauseRequested) {
    if (!deps_.classifier) return fail(std::string(kNoClassifier));
    auto listed = listLibraryFaceClassificationSources(db(), libraryPath);
    if (!listed) return fail(listed.error());
    // Built from the full library list. It supplies mergeThreshold, serves as the template for the
    // single-video calls, and gives the targets of a fresh run.
    FaceClassificationRequest request = newFaceClassificationRequest(libraryPath, thumbsDir(), *listed);

    // The outer Result fails on a read error. The inner optional is empty when jobID has no
    // checkpoint, which starts a fresh run.
    auto loaded = loadPersonCheckpoint(db(), jobID);
    if (!loaded) return fail(loaded.error());
    PersonCheckpointRecord rec;
    std::string jobDir = faceLibraryJobRelativeDir(libraryPath, jobID);
    if (*loaded) {
        rec = std::move(**loaded);
    } else {
        rec.jobID = jobID;
        rec.workRelativeDir = jobDir;
        std::error_code ec;
        // A fresh run clears its job folder under thumbsDir first, so files left there under the
        // same job id cannot mix into this run.
        std::filesystem::remove_all(joinPath(thumbsDir(), jobDir), ec);
        if (ec) return fail(wrap("reset face video work dir", Error(ec.message())));
    }
    // These fields are overwritten even on a loaded record, so the checkpoint always matches this
    // call's library and video mode.
    rec.libraryPath = libraryPath;
    rec.taskMode = std::string(kTaskModeVideo);
    if (isBlank(rec.workRelativeDir)) rec.workRelativeDir = jobDir;
    rec.state = normalizePersonCheckpointState(std::move(rec.state));
    // If the checkpoint already holds targets, the library is listed again and normalized.
    // Otherwise the list already read into request is used.
    if (!rec.state.targetVideos.empty()) {
        // A resumed job takes the library as it is now.
        auto fresh = listLibraryFaceClassificationSources(db(), libraryPath);
        if (!fresh) return fail(fresh.error());
        rec.state.targetVideos = normalizeFaceClassificationVideoInputs(*fresh);
    } else {
        rec.state.targetVideos = request.videos;
    }
    // The targets are copied out because later refreshes of rec.state replace its targetVideos;
    // this keeps the loop bounds fixed.
    std::vector<FaceClassificationVideoInput> targets = rec.state.targetVideos;
    std::string workDir = rec.workRelativeDir;
    std::string currentDir = faceLibraryCurrentRelativeDir(libraryPath);
    // The classifier is pointed at this folder through facesRelativeDir, so the folder must exist
    // before the first call.
    if (auto s = mkdirAll(joinPath(thumbsDir(), workDir), 0755); !s)
        return fail(wrap("create face video work dir", s.error()));

    // Codes are trimmed and blanks dropped, so the lookup by trimmed code in the loop matches.
    std::set<std::string> processed;
    for (const auto& c : rec.processedVideos)
        if (!isBlank(c)) processed.insert(trim(c));
    // Starting from the checkpoint's own time lets the save throttle carry on across a resume.
    Time lastSave = rec.updatedAt;
    int64_t n = static_cast<int64_t>(targets.size());
    // Progress always reports the processed count as both done fields, with n as the total.
    auto report = [&](int64_t thumbs, const std::string& msg) {
        if (progress) {
            int64_t done = static_cast<int64_t>(processed.size());
            progress(done, n, done, thumbs, msg);
        }
    };
    if (processed.empty()) report(0, fmt::format("正在按视频抽帧并重建人脸分类 0/{}", n));
    else report(0, fmt::format("正在恢复人脸分类视频重建 {}/{}", processed.size(), n));

    // The floor is read once. It is used to raise the next person index so new keys never reuse a
    // published person_ number.
    auto floor = publishedPersonNumberFloor(libraryPath);
    if (!floor) return fail(floor.error());
    // Each call gets one video; the library's list is not copied for it.
    FaceClassificationRequest single = request;
    // The per-video requests copy this one with its library-wide video list emptied, and then set
    // exactly one video.
    single.videos.clear();
    RunningCentres centres;  // follows rec.state through the re-reads, merges and saves below
    bool unsettled = true;   // rec.state may lack the targets or a next key clear of every person
    for (size_t i = 0; i < targets.size(); ++i) {
        std::string code = trim(targets[i].videoCode);
        // Blank codes and codes already processed are skipped. This is how a resume continues, and
        // it also skips a repeated code after its first run.
        if (code.empty() || processed.count(code)) continue;
        FaceClassificationRequest one = single;
        one.thumbnailsRoot = thumbsDir();
        one.facesRelativeDir = workDir;
        one.videos = {targets[i]};
        // Captured for the callback message. For example, with 2 of 5 processed, the message shows
        // 3/5.
        int64_t done = static_cast<int64_t>(processed.size());
        // Runs without the library lock, so other holders may save the checkpoint in the meantime.
        // That is why the state is refreshed under the lock below.
        auto resp = deps_.classifier->classifyLibrary(ctx, one, [&](const FaceClassificationProgress& p) {
            std::string m = trim(p.message);
            report(p.thumbnailImages, m.empty() ? fmt::format("正在处理第 {}/{} 个视频 {}", done + 1, n, code)
                                                : fmt::format("正在处理第 {}/{} 个视频 {} {}", done + 1, n, code, m));
        });
        if (!resp) return fail(resp.error());

        // The pause is decided under the lock but acted on after it, so this video's save and
        // publish finish first.
        bool pause = false;
        {
            auto lock = checkpointLock(libraryPath);
            std::lock_guard g(*lock);
            // Pulls in state saved by other holders of the lock. When the state was read anew it
            // sets unsettled, and centres is kept in step with it.
            if (auto s = refreshRunningPersonCheckpoint(db(), rec, &centres, &unsettled); !s) return fail(s.error());
            // Only a state read anew can lack them: the job's own merges and
            // saves keep both, and checking costs a pass over every target
            // and person.
            if (unsettled) {
                // Restores this run's targets and lifts the next index to at least the published
                // floor before the merge can create keys.
                if (rec.state.targetVideos != targets) rec.state.targetVideos = targets;
                raiseNextPersonIndex(rec.state, *floor);
                unsettled = false;
            }
            std::set<std::string> changed;
            // Folds this video's faces and persons into the running persons. Every person key it
            // touches goes into changed, and centres is updated.
            auto faces = mergePersonVideoResponse(&rec.state, resp->faces, resp->persons, request.mergeThreshold,
                                                  libraryPath, &changed, &centres);
            if (!faces) return fail(faces.error());
            // Only this merge's persons can name this video's crops.
            const std::set<std::string> merged = changed;
            Time now = Time::now();
            // The cache is written before the processed mark, so any saved checkpoint listing this
            // video already has its cached faces.
            if (auto s = upsertPersonVideoCache(db(), jobID, libraryPath, kTaskModeVideo, code,
                                                analyzedToCachedFaces(*faces), now);
                !s)
                return fail(s.error());
            addProcessedVideo(rec, code);
            processed.insert(code);
            rec.updatedAt = now;
            // pauseRequested is polled once per video, after the video has been marked processed.
            pause = pauseRequested && pauseRequested();
            // The processed count, the last save time and the pause flag decide whether this
            // intermediate save happens. The save after the rewrite below runs regardless.
            if (shouldPersistPersonCheckpoint(static_cast<int64_t>(processed.size()), lastSave, now, pause)) {
                if (auto s = savePersonCheckpointProgress(db(), rec, changed, &centres); !s) return fail(s.error());
                lastSave = now;
                changed.clear();
            }
            // Rows are built from work-folder paths and rewritten to the current folder once the
            // video's folder has been promoted.
            auto rows = buildPersonRecordsFromCheckpointKeys(personKeysFromFaces(*faces), rec.state);
            if (auto s = promoteFaceLibraryVideoDir(thumbsDir(), currentDir, workDir, code); !s) return fail(s.error());
            rewriteFacePathsForCurrentVideo(*faces, workDir, currentDir, code);
            rewritePersonRowsForCurrentVideo(rows, workDir, currentDir, code);
            rewriteCheckpointPathsForCurrentVideo(rec.state, merged, workDir, currentDir, code, &changed);
            // Caches the faces again, now with current-folder paths.
            if (auto s = upsertPersonVideoCache(db(), jobID, libraryPath, kTaskModeVideo, code,
                                                analyzedToCachedFaces(*faces), now);
                !s)
                return fail(s.error());
            rec.updatedAt = now;
            // Saves so the checkpoint's paths match the promoted folder before the publish.
            if (auto s = savePersonCheckpointProgress(db(), rec, changed, &centres); !s) return fail(s.error());
            lastSave = now;
            // Publish comes last. If the run stops after the save but before this line, the
            // finalize step republishes every cached video.
            if (auto s = publishVideo(libraryPath, *faces, rows, code, now); !s) return fail(s.error());
        }
        // Returns the paused error with the video already saved and published; a resumed run skips
        // it.
        if (pause) return fail(scan::errTaskPaused());
        report(0, fmt::format("已完成视频 {}/{} {}", processed.size(), n, code));
        // Fires only when the last target is processed in this pass; a skipped last target gives
        // no closing message.
        if (i + 1 == targets.size())
            report(0, fmt::format("正在整理人脸分类结果 {}/{}", processed.size(), n));
    }
    // The lock is held through finalize. The refresh without centres picks up any state saved
    // meanwhile.
    auto lock = checkpointLock(libraryPath);
    std::lock_guard g(*lock);
    if (auto s = refreshRunningPersonCheckpoint(db(), rec); !s) return fail(s.error());
    // The fallback count is the larger of the library's list size and the target count.
    return finalizeLibraryPersonsResume(rec, std::max<int64_t>(static_cast<int64_t>(listed->size()), n));
}

Result<PersonsRunCounts> PersonsPipeline::finalizeLibraryPersonsResume(const PersonCheckpointRecord& rec,
                                                                       int64_t fallback) {
    const std::string& lib = rec.libraryPath;
    // Caches are listed by job id, so they cover every video this job processed, including those
    // from before a resume.
    auto caches = listPersonVideoCaches(db(), rec.jobID);
    if (!caches) return fail(caches.error());
    // Rows come from the whole running state. keys keeps their trimmed, non-blank person keys.
    auto rows = buildPersonRecordsFromCheckpoint(rec.state);
    std::vector<std::string> keys;
    for (const auto& r : rows)
        if (!isBlank(r.personKey)) keys.push_back(trim(r.personKey));
    std::string currentDir = faceLibraryCurrentRelativeDir(lib);
    std::string workDir = rec.workRelativeDir;
    // The job folder is activated before the republish so the current-folder paths in the rows
    // resolve.
    if (auto s = activateFaceLibraryJobDir(thumbsDir(), currentDir, workDir); !s) return fail(s.error());
    // Every cached video is published once more, so a video whose checkpoint
    // was saved but whose publish never ran (a crash between the two) keeps
    // its faces.
    int64_t faceCount = 0;
    Time now = Time::now();
    // faceCount totals the faces across all caches, and each video's paths are rewritten before
    // its publish.
    for (auto& cache : *caches) {
        auto faces = convertCachedFaces2ToAnalyzed(lib, cache.faces);
        faceCount += static_cast<int64_t>(faces.size());
        rewriteFacePathsForCurrentVideo(faces, workDir, currentDir, cache.videoCode);
        auto videoRows = buildPersonRecordsFromCheckpointKeys(personKeysFromFaces(faces), rec.state);
        rewritePersonRowsForCurrentVideo(videoRows, workDir, currentDir, cache.videoCode);
        if (auto s = publishVideo(lib, faces, videoRows, cache.videoCode, now); !s) return fail(s.error());
    }
    // Both lists are sorted before the final publish step.
    std::sort(keys.begin(), keys.end());
    std::vector<std::string> codes = rec.processedVideos;
    std::sort(codes.begin(), codes.end());
    if (auto s = finalizePublishedLibraryPersons(db(), lib, currentDir, workDir, keys, codes); !s)
        return fail(s.error());
    (void)deletePersonVideoCachesByJob(db(), rec.jobID);
    (void)deletePersonCheckpoint(db(), rec.jobID);
    // Counts distinct processed codes, falling back to the caller's count when none were
    // processed. The second count is always 0 here.
    int64_t processed = static_cast<int64_t>(compactSortedStrings(codes).size());
    return PersonsRunCounts{processed > 0 ? processed : fallback, 0, faceCount, static_cast<int64_t>(rows.size())};
}

}  // namespace selvane::persons
