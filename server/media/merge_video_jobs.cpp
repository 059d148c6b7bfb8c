// Merge jobs; see merge_video_jobs.hpp. The runner owns its copy of the
// record and the state built from it; the map only ever receives whole
// states, and the row is written before each state is published, so a
// client never sees progress that a restart would lose.
#include "media/merge_video_jobs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include <fmt/format.h>

#include "core/assets.hpp"
#include "core/fs_paths.hpp"
#include "core/library_paths.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "media/asset_paths.hpp"
#include "media/ffmpeg_commands.hpp"
#include "media/merged_videos.hpp"
#include "media/queued_run.hpp"
#include "store/video_store.hpp"

namespace selvane::media {
namespace {

// workDirOf accepts work folders only directly inside this folder, and
// mergeVideoJobWorkRelativeDir builds them there.
constexpr std::string_view kWorkRoot = "merge-video-jobs";
constexpr std::string_view kFailedMessage = "短视频合并失败。";
constexpr std::string_view kCompletedMessage = "短视频已合并完成。";
// Recorded only when a run is stopped by a library deletion and not by shutdown; see interrupted
// in runMergeVideoJob.
constexpr std::string_view kStoppedError = "merge video job stopped because the library is being deleted";

// An empty file counts as missing, so a zero-byte segment or output is made again instead of being
// reused.
bool presentFile(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
}

// The stored work folder, accepted only as one folder directly inside
// "merge-video-jobs" of the data directory: it is removed with everything
// in it, so a row must never be able to name another folder.
Result<std::string> workDirOf(std::string_view dataDir, std::string_view workRelativeDir) {
    std::string rel = cleanPath(replaceAll(trim(workRelativeDir), "\\", "/"));
    auto elems = pathElements(rel);
    // Checked after backslashes become slashes and the path is cleaned:
    // "merge-video-jobs/merge-17" passes, while an absolute path, the root alone or a deeper path
    // is refused.
    if (isAbsolutePath(rel) || elems.size() != 2 || elems[0] != kWorkRoot || elems[1] == "..") {
        return fail(fmt::format("merge work folder {} is outside {}", quoteGo(rel), kWorkRoot));
    }
    return joinPath(dataDir, rel);
}

void removeWorkDir(std::string_view dataDir, std::string_view workRelativeDir) {
    // A refused path removes nothing. Removal errors are ignored, and both callers have already
    // recorded the job's outcome by then.
    auto dir = workDirOf(dataDir, workRelativeDir);
    if (!dir) return;
    std::error_code ec;
    std::filesystem::remove_all(*dir, ec);
}

// Half-written files of a run that was cut off.
void removeWorkLeftovers(const std::string& dir) {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
        std::string name = e.path().filename().string();
        // Only this suffix is removed, which segmentTempName and nothing else here produces, so
        // finished segment-NNN.mp4 files and concat.txt survive for reuse.
        if (endsWith(name, ".tmp.mp4") && e.is_regular_file(ec)) std::filesystem::remove(e.path(), ec);
    }
}

// Fixed and 1-based, e.g. i=7 gives "segment-007.mp4", so a resumed run finds the segments
// finished before.
std::string segmentName(size_t i) { return fmt::format("segment-{:03}.mp4", i); }

std::string segmentTempName(size_t i, std::string_view runTag) {
    // The run tag makes the temporary name unique to one run, e.g. "segment-007.<tag>.tmp.mp4".
    return fmt::format("segment-{:03}.{}.tmp.mp4", i, runTag);
}

// updatedAt and finishedAt get the same instant. progressCurrent is left to the caller: completion
// sets it to the total, and a failure keeps the last count.
void finish(store::mergeVideoJobRecord& job, std::string_view status, std::string_view message,
            std::string_view error) {
    Time now = Time::now();
    job.status = status;
    job.message = message;
    job.error = error;
    job.updatedAt = now;
    job.finishedAt = now;
}

}  // namespace

json::object mergeVideoJobState::toJSON() const {
    json::object o;
    o["id"] = id;
    o["libraryPath"] = libraryPath;
    o["status"] = status;
    o["message"] = message;
    putOmitEmpty(o, "error", error);
    putOmitEmpty(o, "outputUrl", outputURL);
    putOmitEmpty(o, "outputPath", outputPath);
    o["progressCurrent"] = progressCurrent;
    o["progressTotal"] = progressTotal;
    o["selectedCount"] = selectedCount;
    o["startedAt"] = timeJSON(startedAt);
    // finishedAt is always written, as the zero time while the job is unfinished.
    o["finishedAt"] = timeJSON(finishedAt);
    return o;
}

mergeVideoJobState buildMergeVideoJobState(std::string_view thumbsDir, const store::mergeVideoJobRecord& job) {
    mergeVideoJobState s;
    s.id = trim(job.jobID);
    s.libraryPath = trim(job.libraryPath);
    s.status = trim(job.status);
    s.message = trim(job.message);
    s.error = trim(job.error);
    s.progressCurrent = job.progressCurrent;
    s.progressTotal = job.progressTotal;
    s.selectedCount = job.selectedCount;
    s.startedAt = job.startedAt;
    s.finishedAt = job.finishedAt ? *job.finishedAt : Time();
    std::string rel = replaceAll(trim(job.outputRelativePath), "\\", "/");
    // The "/thumbnails/" URL built here is what restoreMergeVideoState hands back to
    // resolveMergedVideoPath.
    if (!rel.empty()) {
        s.outputURL = "/thumbnails/" + rel;
        s.outputPath = joinPath(thumbsDir, rel);
    }
    return s;
}

std::string mergeVideoJobWorkRelativeDir(std::string_view jobID) {
    return fmt::format("{}/{}", kWorkRoot, trim(jobID));
}

std::string getClipAssetRequestKey(std::string_view videoCode, std::string_view url) {
    return trim(videoCode) + "::" + trim(url);
}

MergeVideoJobs::MergeVideoJobs(store::Db& db, MergeServices services, std::shared_ptr<EncoderQueue> encoders)
    : db_(db), s_(std::move(services)), encoders_(std::move(encoders)) {}

MergeVideoJobs::~MergeVideoJobs() { stop(); }

std::optional<mergeVideoJobState> MergeVideoJobs::getMergeVideoJob(std::string_view libraryPath) const {
    std::shared_lock lk(mu_);
    // Keyed by the trimmed path as given, whereas runs_ and startLocks_ use
    // normalizeLibraryRootPath. A copy leaves under the shared lock.
    auto it = jobs_.find(trim(libraryPath));
    if (it == jobs_.end()) return std::nullopt;
    return it->second;
}

void MergeVideoJobs::setMergeVideoJob(const mergeVideoJobState& state) {
    std::unique_lock lk(mu_);
    // The whole state is replaced, never merged field by field.
    jobs_[trim(state.libraryPath)] = state;
}

MergeStartReply MergeVideoJobs::startMergeVideos(std::string_view libraryPath,
                                                 const std::vector<mergeVideoClipRequest>& clips) {
    std::string lib = trim(libraryPath);
    if (clips.empty()) return {400, "", "请先选择要合并的短视频", std::nullopt};
    std::string root = normalizeLibraryRootPath(lib);
    // Held for the rest of this call, so a second start for the same root waits here and then sees
    // the first one's pending state.
    auto start = startLocks_.lock(root);
    if (auto live = getMergeVideoJob(lib);
        live && (live->status == store::kMergeJobPending || live->status == store::kMergeJobRunning)) {
        return {202, "当前视频库已有短视频合并任务在后台运行", "", live};
    }
    // Registered before the row is written: a deletion's stop waits for
    // this start, and a held library refuses it. Every return below that
    // does not queue the run ends it.
    auto run = QueuedRun::start(runs_, root, *encoders_);
    if (!run) return {409, "", "当前视频库正在删除，请稍后再试", std::nullopt};
    // A missing lookPath service is treated like FFmpeg not being found.
    auto ffmpeg = s_.lookPath ? s_.lookPath("ffmpeg") : Result<std::string>(fail("no lookup"));
    if (!ffmpeg) return {400, "", missingFFmpegMessage("合并短视频"), std::nullopt};

    std::vector<store::libraryMediaAssetRecord> assets;
    {
        auto c = db_.conn();
        if (!c) return {500, "", c.error().message(), std::nullopt};
        auto listed = store::listLibraryMediaAssetsPage(*c, lib, "clip", 0, 0);
        if (!listed) return {500, "", listed.error().message(), std::nullopt};
        assets = std::move(*listed);
    }
    std::map<std::string, const store::libraryMediaAssetRecord*> byKey;
    // emplace keeps the first asset for a duplicate key. The pointers stay valid because assets is
    // not changed after this.
    for (const auto& a : assets) byKey.emplace(getClipAssetRequestKey(a.videoCode, a.url), &a);
    store::mergeVideoJobRecord job;
    // Clips keep the request's order, which becomes the merge order. A single unknown clip refuses
    // the whole request before anything is written.
    for (const auto& want : clips) {
        auto it = byKey.find(getClipAssetRequestKey(want.videoCode, want.url));
        if (it == byKey.end()) {
            return {400, "", "选中的短视频里包含当前视频库中不存在的条目，请刷新后重试", std::nullopt};
        }
        job.clips.push_back(*it->second);
    }
    Time now = Time::now();
    job.jobID = fmt::format("merge-{}", now.unixNanos());
    job.libraryPath = lib;
    job.status = store::kMergeJobPending;
    job.message = "已提交短视频合并任务，准备在后台处理。";
    job.outputRelativePath = mergedVideoClipRelativePath(lib, now);
    job.workRelativeDir = mergeVideoJobWorkRelativeDir(job.jobID);
    job.selectedCount = int64_t(job.clips.size());
    // One step per segment plus one for the join: 3 clips give a total of 4, the segments move
    // current to 3, and completion sets it to 4.
    job.progressTotal = job.selectedCount + 1;
    job.startedAt = now;
    job.updatedAt = now;
    {
        auto c = db_.conn();
        if (!c) return {500, "", c.error().message(), std::nullopt};
        // The row is written before the live state is published and the run is queued, so a
        // restart can resume the job even if it never ran.
        if (auto st = store::upsertMergeVideoJob(*c, job); !st) return {500, "", st.error().message(), std::nullopt};
    }
    // The first state has no output yet; the runner's states carry it.
    mergeVideoJobState state = buildMergeVideoJobState(s_.thumbsDir, job);
    state.outputURL.clear();
    state.outputPath.clear();
    setMergeVideoJob(state);
    // The record is captured by value, so the runner owns its own copy.
    run.submit([this, ffmpeg = *ffmpeg, job](const Context& ctx) { runMergeVideoJob(ctx, ffmpeg, job); });
    return {202, "已开始在后台合并短视频", "", state};
}

void MergeVideoJobs::runMergeVideoJob(const Context& ctx, const std::string& ffmpeg, store::mergeVideoJobRecord job) {
    mergeVideoJobState state = buildMergeVideoJobState(s_.thumbsDir, job);
    auto write = [&]() -> Status {
        auto c = db_.conn();
        if (!c) return fail(c.error());
        return store::upsertMergeVideoJob(*c, job);
    };
    // The live state is published before the row is written, and a row that fails to save is only
    // logged, since the run is ending anyway.
    auto failure = [&](std::string cause) {
        finish(job, store::kMergeJobFailed, kFailedMessage, cause);
        state = buildMergeVideoJobState(s_.thumbsDir, job);
        setMergeVideoJob(state);
        if (auto st = write(); !st) logf("persist failed merge video job {}: {}", job.jobID, st.error().message());
    };
    // A run cut off by the shutdown records nothing: its row stays pending
    // or running and the next start resumes it. One stopped for a library
    // deletion ends failed.
    auto interrupted = [&] {
        if (!ctx.done()) return false;
        if (!runs_.stopping()) failure(std::string(kStoppedError));
        return true;
    };
    // A failed row write turns the job into failed, publishes that state, makes one more unchecked
    // write attempt and returns false so the caller stops.
    auto progress = [&](std::string_view status, std::string message, int64_t current) -> bool {
        job.status = status;
        job.message = std::move(message);
        job.progressCurrent = current;
        job.updatedAt = Time::now();
        job.finishedAt.reset();
        job.error.clear();
        state = buildMergeVideoJobState(s_.thumbsDir, job);
        if (auto st = write(); !st) {
            logf("persist merge video job {}: {}", job.jobID, st.error().message());
            finish(job, store::kMergeJobFailed, kFailedMessage, fmt::format("保存短视频合并进度失败：{}", st.error().message()));
            state = buildMergeVideoJobState(s_.thumbsDir, job);
            setMergeVideoJob(state);
            (void)write();
            return false;
        }
        setMergeVideoJob(state);
        return true;
    };

    if (interrupted()) return;
    // The current count is kept, so a resumed job does not fall back below the segments counted
    // before.
    if (!progress(store::kMergeJobRunning, "正在整理并统一短视频片段格式。", job.progressCurrent)) return;
    auto workDir = workDirOf(s_.dataDir, job.workRelativeDir);
    if (!workDir) return failure(fmt::format("创建合并工作目录失败：{}", workDir.error().message()));
    if (auto st = mkdirAll(*workDir, 0755); !st) {
        return failure(fmt::format("创建合并工作目录失败：{}", st.error().message()));
    }
    // Runs before any encode, so only files of earlier runs are removed.
    removeWorkLeftovers(*workDir);

    size_t n = job.clips.size();
    std::vector<std::string> segments;
    // New temporary names for this run: FFmpeg of a run cut off earlier
    // never writes into this run's files.
    const std::string runTag = newRunTag();
    for (size_t i = 1; i <= n; ++i) {
        const auto& clip = job.clips[i - 1];
        std::string segment = joinPath(*workDir, segmentName(i));
        std::string segmentMessage = fmt::format("正在处理第 {} / {} 个短视频片段。", i, n);
        segments.push_back(segment);
        // A reused segment advances progress only past what the row already counts, sparing a row
        // write for each segment already recorded.
        if (presentFile(segment)) {
            if (int64_t(i) > job.progressCurrent &&
                !progress(store::kMergeJobRunning, segmentMessage, int64_t(i))) {
                return;
            }
            continue;
        }
        // The clip's file comes from a stored URL: it must resolve inside
        // the thumbnails directory like any asset path.
        std::string missing = fmt::format("短视频片段不存在：{}", clip.fileName);
        auto rel = thumbnailRelativePathFromURL(clip.url);
        if (!rel) return failure(missing);
        auto source = confinedThumbnailPath(s_.thumbsDir, *rel);
        struct stat st {};
        // A clip whose file has gone missing fails the whole job; no segment is skipped.
        if (!source || ::stat(source->c_str(), &st) != 0) return failure(missing);
        std::string temp = joinPath(*workDir, segmentTempName(i, runTag));
        auto encoded = transcodeClipForMerge(ctx, ffmpeg, *source, temp);
        if (!encoded) {
            std::remove(temp.c_str());
            // The temporary file is removed first; then a cancelled run leaves its row as it was
            // (shutdown) or ends failed (deletion) instead of recording FFmpeg's error.
            if (interrupted()) return;
            return failure(encoded.error().message());
        }
        // The temporary file and the segment share the work folder, so the rename puts the
        // finished file in place in one step.
        if (::rename(temp.c_str(), segment.c_str()) != 0) {
            int e = errno;
            std::remove(temp.c_str());
            return failure(fmt::format("保存短视频片段失败：{}", sysError("rename", e).message()));
        }
        if (!progress(store::kMergeJobRunning, segmentMessage, int64_t(i))) return;
    }

    // Rewritten on every run from all n segments in order, covering both reused and new ones.
    std::string listFile = joinPath(*workDir, "concat.txt");
    {
        int fd = ::open(listFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        Status wrote = fd < 0 ? Status(fail(sysError("open " + listFile, errno)))
                              : writeAll(fd, buildFFmpegConcatList(segments));
        // A close error is reported only when the write succeeded, so the first error is the one
        // kept.
        if (fd >= 0 && ::close(fd) != 0 && wrote) wrote = fail(sysError("close " + listFile, errno));
        if (!wrote) return failure(fmt::format("写入合并清单失败：{}", wrote.error().message()));
    }

    // The output path comes from the row: it must name a file of this
    // library's merged folder.
    auto output = resolveMergedVideoPath(s_.thumbsDir, job.libraryPath, "/thumbnails/" + job.outputRelativePath);
    Result<std::string> outputPath =
        output ? confinedThumbnailPath(s_.thumbsDir, output->relativePath) : Result<std::string>(fail(output.error()));
    if (!outputPath) return failure(fmt::format("创建合并输出目录失败：{}", outputPath.error().message()));
    std::string outputDir = outputPath->substr(0, outputPath->rfind('/'));
    if (auto st = mkdirAll(outputDir, 0755); !st) {
        return failure(fmt::format("创建合并输出目录失败：{}", st.error().message()));
    }
    // An output already present means an earlier run joined it but did not record completion, so
    // only completion is left to do.
    if (!presentFile(*outputPath)) {
        if (!progress(store::kMergeJobRunning, "正在按当前顺序合并短视频。", int64_t(n))) return;
        // Clears temporary outputs of earlier runs before this run's tagged one is written.
        removeMergedVideoTempFiles(*outputPath);
        std::string temp = mergedVideoTempPath(*outputPath, runTag);
        auto joined = concatVideoClips(ctx, ffmpeg, listFile, temp);
        if (!joined) {
            std::remove(temp.c_str());
            if (interrupted()) return;
            return failure(joined.error().message());
        }
        // renameNoReplace never overwrites an output that is already there.
        if (auto moved = renameNoReplace(temp, *outputPath); !moved) {
            std::remove(temp.c_str());
            return failure(fmt::format("保存合并视频失败：{}", moved.error().message()));
        }
    }

    finish(job, store::kMergeJobCompleted, kCompletedMessage, "");
    job.progressCurrent = job.progressTotal;
    state = buildMergeVideoJobState(s_.thumbsDir, job);
    // A failed row write is logged and the completed state is still published.
    if (auto st = write(); !st) logf("persist completed merge video job {}: {}", job.jobID, st.error().message());
    setMergeVideoJob(state);
    // Removed only after completion is recorded, so a cut-off run keeps its segments.
    removeWorkDir(s_.dataDir, job.workRelativeDir);
}

Status MergeVideoJobs::restoreMergeVideoState() {
    std::vector<store::mergeVideoJobRecord> jobs;
    {
        auto c = db_.conn();
        if (!c) return fail(c.error());
        auto listed = store::listResumableMergeVideoJobs(*c);
        if (!listed) return fail(listed.error());
        jobs = std::move(*listed);
    }
    auto write = [&](const store::mergeVideoJobRecord& job) -> Status {
        auto c = db_.conn();
        if (!c) return fail(c.error());
        return store::upsertMergeVideoJob(*c, job);
    };
    // Looked up at most once, and only when some job needs a run.
    std::optional<Result<std::string>> ffmpeg;
    for (auto& job : jobs) {
        mergeVideoJobState state = buildMergeVideoJobState(s_.thumbsDir, job);
        if (job.clips.empty()) {
            finish(job, store::kMergeJobFailed, kFailedMessage, "恢复短视频合并任务失败：缺少片段清单");
            setMergeVideoJob(buildMergeVideoJobState(s_.thumbsDir, job));
            // A failed row write ends the restore with that error, leaving the later rows
            // untouched.
            if (auto st = write(job); !st) return st;
            continue;
        }
        // Nothing runs yet: a temporary output of this job is a leftover of
        // the run that was cut off.
        auto output = resolveMergedVideoPath(s_.thumbsDir, job.libraryPath, state.outputURL);
        auto outputPath = output ? confinedThumbnailPath(s_.thumbsDir, output->relativePath)
                                 : Result<std::string>(fail(output.error()));
        if (outputPath) removeMergedVideoTempFiles(*outputPath);
        // Checked after the temporary files are removed, so only a finished, non-empty output
        // completes the job here.
        if (outputPath && presentFile(*outputPath)) {
            finish(job, store::kMergeJobCompleted, kCompletedMessage, "");
            job.progressCurrent = job.progressTotal;
            if (auto st = write(job); !st) return st;
            setMergeVideoJob(buildMergeVideoJobState(s_.thumbsDir, job));
            removeWorkDir(s_.dataDir, job.workRelativeDir);
            continue;
        }
        if (!ffmpeg) ffmpeg = s_.lookPath ? s_.lookPath("ffmpeg") : Result<std::string>(fail("no lookup"));
        if (!*ffmpeg) {
            finish(job, store::kMergeJobFailed, kFailedMessage, missingFFmpegMessage("恢复短视频合并任务"));
            setMergeVideoJob(buildMergeVideoJobState(s_.thumbsDir, job));
            if (auto st = write(job); !st) return st;
            continue;
        }
        job.status = store::kMergeJobPending;
        job.message = "检测到未完成的短视频合并任务，正在后台恢复。";
        job.error.clear();
        job.updatedAt = Time::now();
        setMergeVideoJob(buildMergeVideoJobState(s_.thumbsDir, job));
        if (auto st = write(job); !st) return st;
        logf("resuming interrupted merge video job {} for {}", job.jobID, job.libraryPath);
        // Nothing is held or stopping before requests are served.
        auto run = QueuedRun::start(runs_, normalizeLibraryRootPath(job.libraryPath), *encoders_);
        if (run) run.submit([this, ffmpeg = **ffmpeg, job](const Context& ctx) { runMergeVideoJob(ctx, ffmpeg, job); });
    }
    return ok();
}

Status MergeVideoJobs::stopMergeVideoJobsByLibrary(std::string_view libraryPath, std::chrono::milliseconds wait) {
    std::string lib = normalizeLibraryRootPath(libraryPath);
    // Uses the same normalized root as starts, so it reaches the run that a start registered for
    // this library.
    if (!runs_.stopKey(lib, wait)) return fail(fmt::format("stop merge video job of {}: still running", lib));
    return ok();
}

void MergeVideoJobs::stop(std::chrono::milliseconds wait) { runs_.stopAll(wait); }

size_t MergeVideoJobs::activeRuns() const { return runs_.size(); }

}  // namespace selvane::media
