// Clip jobs; see clip_jobs.hpp.
#include "media/clip_jobs.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include <fmt/format.h>

#include "core/assets.hpp"
#include "core/fs_paths.hpp"
#include "core/library_paths.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "media/asset_paths.hpp"
#include "media/ffmpeg_commands.hpp"
#include "media/queued_run.hpp"
#include "store/video_store.hpp"

namespace selvane::media {
namespace {

// These texts fill the message and error fields that clients see and that the job rows store.
constexpr std::string_view kMissingMessage = "当前视频还没有短视频任务。";
constexpr std::string_view kPendingMessage = "已提交短视频任务，准备在后台处理。";
constexpr std::string_view kRunningMessage = "后台正在生成短视频。";
constexpr std::string_view kCompletedMessage = "短视频已生成完成。";
constexpr std::string_view kFailedMessage = "短视频生成失败。";
constexpr std::string_view kResumeMessage = "检测到未完成的短视频任务，正在后台恢复。";
constexpr std::string_view kSourceUnavailable = "原始视频文件不可用";
constexpr std::string_view kPurgingText = "视频库正在删除，暂时不能生成短视频";
constexpr std::string_view kStoppedText = "视频库正在删除，短视频任务已停止";

// Only pending and running jobs block a new start; completed, failed and unknown statuses can be
// started again.
bool isActive(std::string_view status) {
    return status == store::kClipJobPending || status == store::kClipJobRunning;
}

// Returns "" when the path cannot be resolved, leaving realpath's errno for the caller to read.
std::string realPathOf(const std::string& p) {
    char buf[PATH_MAX];
    if (!::realpath(p.c_str(), buf)) return "";
    return buf;
}

std::string parentDir(const std::string& path) {
    auto slash = path.rfind('/');
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

// stat follows links. A zero-length file counts as absent, so an empty output never passes as a
// finished clip.
bool presentFile(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
}

// The source of a target is usable: a path that names something other than
// a folder.
bool usableSource(const store::videoCaptureTarget& t) {
    // stat follows links, so a link to a folder is refused and a dangling link fails.
    if (trim(t.currentPath).empty()) return false;
    struct stat st {};
    return ::stat(t.currentPath.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

// The total is raised to at least 100 and the current progress made equal to it, so a completed
// job always shows full progress.
void completeJob(store::videoClipJobRecord& job, const Time& now) {
    job.status = store::kClipJobCompleted;
    job.message = kCompletedMessage;
    job.error.clear();
    int64_t total = std::max<int64_t>(job.progressTotal, 100);
    job.progressCurrent = total;
    job.progressTotal = total;
    job.updatedAt = now;
    job.finishedAt = now;
}

// The current progress is kept below the total, so a failed job never looks finished: a progress
// of 100 of 100 becomes 99.
void failJob(store::videoClipJobRecord& job, std::string_view error, const Time& now) {
    job.status = store::kClipJobFailed;
    job.message = kFailedMessage;
    job.error = error;
    job.progressTotal = std::max<int64_t>(job.progressTotal, 100);
    job.progressCurrent = std::clamp<int64_t>(job.progressCurrent, 0, job.progressTotal - 1);
    job.updatedAt = now;
    job.finishedAt = now;
}

// Each write takes its own connection from the pool, so a job step never holds one across the
// FFmpeg run.
Status upsertJob(store::Db& db, const store::videoClipJobRecord& job) {
    auto c = db.conn();
    if (!c) return fail(c.error());
    return store::upsertVideoClipJob(*c, job);
}

}  // namespace

// ---- Views ----

json::object VideoClipJobState::toJSON() const {
    // A zero start, end or duration is left out. finishedAt appears only once it is set; the other
    // times are always written.
    json::object o;
    o["status"] = status;
    putOmitEmpty(o, "message", message);
    putOmitEmpty(o, "error", error);
    putOmitZero(o, "startSecond", startSecond);
    putOmitZero(o, "endSecond", endSecond);
    putOmitZero(o, "durationSeconds", durationSeconds);
    o["progressCurrent"] = progressCurrent;
    o["progressTotal"] = progressTotal;
    o["createdAt"] = timeJSON(createdAt);
    o["startedAt"] = timeJSON(startedAt);
    o["updatedAt"] = timeJSON(updatedAt);
    if (finishedAt) o["finishedAt"] = timeJSON(*finishedAt);
    return o;
}

json::object VideoClipStateResponse::toJSON() const {
    json::object o;
    o["videoCode"] = videoCode;
    o["job"] = job.toJSON();
    if (clip) o["clip"] = clip->toJSON();
    return o;
}

// No row gives the "missing" state with a total of 100. Statuses and texts are trimmed before they
// are compared.
VideoClipJobState buildVideoClipJobState(const std::optional<store::videoClipJobRecord>& job, bool outputExists) {
    VideoClipJobState missing;
    missing.status = "missing";
    missing.message = kMissingMessage;
    missing.progressTotal = 100;
    if (!job) return missing;

    VideoClipJobState s;
    s.status = trim(job->status);
    s.message = trim(job->message);
    s.error = trim(job->error);
    s.startSecond = job->startSecond;
    s.endSecond = job->endSecond;
    s.durationSeconds = job->durationSeconds;
    s.progressCurrent = job->progressCurrent;
    // A stored total of 0 or less is shown as 100.
    s.progressTotal = job->progressTotal > 0 ? job->progressTotal : 100;
    s.createdAt = job->createdAt;
    s.startedAt = job->startedAt;
    s.updatedAt = job->updatedAt;
    s.finishedAt = job->finishedAt;
    auto orDefault = [&](std::string_view text) {
        if (s.message.empty()) s.message = text;
    };
    if (s.status == store::kClipJobPending) {
        orDefault(kPendingMessage);
    } else if (s.status == store::kClipJobRunning) {
        orDefault(kRunningMessage);
    } else if (s.status == store::kClipJobCompleted) {
        // A completed job whose file is gone reads as wholly missing, range and times dropped, so
        // the client sees it can start again.
        if (!outputExists) return missing;
        orDefault(kCompletedMessage);
        // A completed job always shows full progress, whatever was stored.
        s.progressCurrent = s.progressTotal;
    } else if (s.status == store::kClipJobFailed) {
        orDefault(kFailedMessage);
    } else {
        // An unknown status keeps its range and times but nothing else.
        s.status = "missing";
        s.message = kMissingMessage;
        s.error.clear();
        s.progressCurrent = 0;
        s.progressTotal = 100;
    }
    return s;
}

// The URL is the output path under "/thumbnails/" with backslashes turned to "/". A blank path
// gives no record. A zero createdAt falls back to updatedAt.
std::optional<store::videoClipRecord> buildVideoClipRecordFromJob(
    const std::optional<store::videoClipJobRecord>& job) {
    if (!job) return std::nullopt;
    std::string rel = replaceAll(trim(job->outputRelativePath), "\\", "/");
    if (rel.empty()) return std::nullopt;
    store::videoClipRecord r;
    r.url = "/thumbnails/" + rel;
    r.startSecond = job->startSecond;
    r.endSecond = job->endSecond;
    r.durationSeconds = job->durationSeconds;
    r.width = job->width;
    r.height = job->height;
    r.createdAt = job->createdAt.isZero() ? job->updatedAt : job->createdAt;
    return r;
}

// The relative path is refused if it is blank, absolute or cleans to "." or "..", or if it climbs
// out: "clips/../../x" cleans to "../x". The thumbnails directory must resolve through realpath,
// or this fails with its errno.
Result<std::string> videoClipJobOutputPath(std::string_view thumbsDir, std::string_view relativePath) {
    std::string rel = replaceAll(trim(relativePath), "\\", "/");
    auto refuse = [&] {
        return fail(fmt::format("refuse thumbnail asset path {}: outside the thumbnails directory", quoteGo(rel)));
    };
    if (rel.empty() || isAbsolutePath(rel) || isBlank(thumbsDir)) return refuse();
    std::string clean = cleanPath(rel);
    if (clean == "." || clean == ".." || startsWith(clean, "../")) return refuse();
    std::string root = realPathOf(std::string(thumbsDir));
    if (root.empty()) return fail(sysError("resolve thumbnails directory", errno));
    std::string full = joinPath(thumbsDir, clean);
    // The nearest folder on the way that exists must really lie inside the
    // thumbnails directory, so a linked folder cannot lead out.
    std::string dir = parentDir(full);
    std::string real = realPathOf(dir);
    // The walk climbs only while folders are missing and stays longer than the thumbnails path.
    // Any other realpath error ends the walk and fails below.
    while (real.empty() && errno == ENOENT && dir.size() > std::string_view(thumbsDir).size()) {
        dir = parentDir(dir);
        real = realPathOf(dir);
    }
    if (real.empty()) return fail(sysError("resolve clip path " + clean, errno));
    // A "/" is added to the root before comparing, so "/data/thumbs2" is not taken as inside
    // "/data/thumbs". A root of "/" is compared as is.
    if (real != root && !startsWith(real, root == "/" ? root : root + "/")) return refuse();
    return full;
}

// Any path error counts as no output.
bool videoClipJobOutputExists(std::string_view thumbsDir, std::string_view relativePath) {
    auto path = videoClipJobOutputPath(thumbsDir, relativePath);
    return path && presentFile(*path);
}

namespace {

// Only a dot after the last slash starts an extension, so in "a.b/c" nothing is cut.
std::string withoutExtension(std::string_view outputPath) {
    std::string out(outputPath);
    auto slash = out.rfind('/');
    auto dot = out.rfind('.');
    if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) out.resize(dot);
    return out;
}

}  // namespace

// For instance "…/clip-1-2-3.mp4" with tag T becomes "…/clip-1-2-3.T.tmp.mp4", in the output's own
// folder.
std::string videoClipTempPath(std::string_view outputPath, std::string_view runTag) {
    return fmt::format("{}.{}.tmp.mp4", withoutExtension(outputPath), runTag);
}

// The prefix is the output's base name plus ".", so every run's temporary file for this output
// goes, whatever its tag.
void removeVideoClipTempFiles(std::string_view outputPath) {
    std::string stem = withoutExtension(outputPath);
    removeTempSiblings(outputPath, stem.substr(stem.rfind('/') + 1) + ".");
}

// ---- Jobs ----

ClipJobs::ClipJobs(store::Db& db, ClipServices services, std::shared_ptr<EncoderQueue> encoders)
    : db_(db), s_(std::move(services)), encoders_(std::move(encoders)) {}

// Destroying the jobs stops every run, waiting as stop's default wait allows.
ClipJobs::~ClipJobs() { stop(); }

// Reads the job and settles one case first. An active job whose file exists and already has its
// clip row is marked completed here, since only the run's last write was lost; a failed save of
// that is logged, not returned.
Result<VideoClipStateResponse> ClipJobs::buildVideoClipState(std::string_view rawCode) {
    std::string code = trim(rawCode);
    std::optional<store::videoClipJobRecord> job;
    {
        auto c = db_.conn();
        if (!c) return fail(c.error());
        auto loaded = store::loadVideoClipJob(*c, code);
        if (!loaded) return fail(loaded.error());
        job = std::move(*loaded);
        if (job && isActive(job->status) && videoClipJobOutputExists(s_.thumbsDir, job->outputRelativePath)) {
            auto hasRow = store::videoClipExistsByRelativePath(*c, code, job->outputRelativePath);
            if (!hasRow) return fail(hasRow.error());
            if (*hasRow) {
                // The work is done; only the last write of the run is missing.
                completeJob(*job, Time::now());
                if (auto st = store::upsertVideoClipJob(*c, *job); !st) {
                    logf("persist completed clip job for {}: {}", code, st.error().message());
                }
            }
        }
    }
    // Checked again after the possible completion above, since the state and clip record both
    // depend on the file.
    bool exists = job && videoClipJobOutputExists(s_.thumbsDir, job->outputRelativePath);
    VideoClipStateResponse out;
    out.videoCode = code;
    out.job = buildVideoClipJobState(job, exists);
    // The clip record is given only for a completed job whose file is present.
    if (job && trim(job->status) == store::kClipJobCompleted && exists) out.clip = buildVideoClipRecordFromJob(job);
    return out;
}

// The target is checked in two steps: it must exist, then its source must be usable. The range is
// normalised as stored, and the per-code lock is then held for the rest of the call, so two starts
// for one video cannot both launch a run.
Result<VideoClipStart> ClipJobs::startVideoClipGeneration(const store::videoCaptureTarget* target,
                                                          double startSecond, double endSecond) {
    if (!target) return fail("没有找到对应的视频");
    if (!usableSource(*target)) return fail(std::string(kSourceUnavailable));
    auto [start, end] = store::normalizeVideoAssetRangeSecond(startSecond, endSecond);
    std::string code = trim(target->uniqueCode);

    auto held = startLocks_.lock(code);
    std::optional<store::videoClipJobRecord> current;
    {
        auto c = db_.conn();
        if (!c) return fail(c.error());
        auto loaded = store::loadVideoClipJob(*c, code);
        if (!loaded) return fail(loaded.error());
        current = std::move(*loaded);
    }
    // An active job is not replaced. Its current state comes back with false for "not started".
    if (current && isActive(current->status)) {
        auto state = buildVideoClipState(code);
        if (!state) return fail(state.error());
        return VideoClipStart{false, std::move(*state)};
    }
    // A missing lookup function is treated like an FFmpeg that cannot be found.
    auto ffmpeg = s_.lookPath ? s_.lookPath("ffmpeg") : Result<std::string>(fail("no ffmpeg lookup"));
    if (!ffmpeg) return fail(missingFFmpegMessage("生成短视频"));

    Time now = Time::now();
    store::videoClipJobRecord job;
    job.videoCode = code;
    job.libraryPath = target->libraryPath;
    job.status = store::kClipJobPending;
    job.message = kPendingMessage;
    // The output name carries the current time in nanoseconds, so a new clip of the same range
    // never reuses an older job's file.
    job.outputRelativePath = videoClipRelativePath(target->stableID, now, start, end);
    job.startSecond = start;
    job.endSecond = end;
    job.durationSeconds = end - start;
    job.progressTotal = 100;
    job.createdAt = now;
    job.startedAt = now;
    job.updatedAt = now;
    if (auto st = launchRun(job, *ffmpeg); !st) return fail(st.error());

    VideoClipStateResponse out;
    out.videoCode = code;
    // The output cannot exist yet, so the state is built as pending.
    out.job = buildVideoClipJobState(job, false);
    return VideoClipStart{true, std::move(out)};
}

// Admission comes first. A refused run means shutdown or a library being purged, and then no row
// is written. The row is upserted before the work is queued, so a queued job is always on record
// for a restart to find.
Status ClipJobs::launchRun(store::videoClipJobRecord job, const std::string& ffmpeg) {
    auto run = QueuedRun::start(runs_, normalizeLibraryRootPath(job.libraryPath), *encoders_);
    if (!run) {
        if (runs_.stopping()) return fail("server is shutting down");
        return fail(std::string(kPurgingText));
    }
    if (auto st = upsertJob(db_, job); !st) return st;
    // A queue that has stopped drops the work: the server is shutting down
    // and the row stays for the next start.
    run.submit([this, ffmpeg, job](const Context& ctx) { runVideoClipJob(ctx, ffmpeg, job); });
    return ok();
}

// Progress is written at 5, 20 and 90 and then completion. Each step first checks for
// cancellation, so a stopped run writes nothing more, except a failure when stopped for a library
// deletion.
void ClipJobs::runVideoClipJob(const Context& ctx, const std::string& ffmpeg, store::videoClipJobRecord job) {
    const std::string code = job.videoCode;
    auto failWrite = [&](std::string_view error) {
        failJob(job, error, Time::now());
        if (auto st = upsertJob(db_, job); !st) {
            logf("persist failed clip job for {}: {}", code, st.error().message());
        }
    };
    // A killed run leaves its row alone on shutdown (the next start resumes
    // it); stopped for a library deletion, it is recorded failed.
    auto cancelled = [&] {
        if (!ctx.done()) return false;
        if (!runs_.stopping()) failWrite(kStoppedText);
        return true;
    };
    auto stepWrite = [&](std::string_view message, int64_t progress) {
        if (cancelled()) return false;
        job.status = store::kClipJobRunning;
        job.message = message;
        job.error.clear();
        job.progressCurrent = progress;
        job.progressTotal = std::max<int64_t>(job.progressTotal, 100);
        job.updatedAt = Time::now();
        job.finishedAt.reset();
        if (auto st = upsertJob(db_, job); !st) {
            logf("persist clip job for {}: {}", code, st.error().message());
            failWrite(fmt::format("保存短视频任务进度失败：{}", st.error().message()));
            return false;
        }
        return true;
    };

    // A step that fails to save records the job failed and ends the run.
    if (!stepWrite("正在准备短视频输出目录。", 5)) return;
    store::videoCaptureTarget target;
    {
        auto c = db_.conn();
        auto got = c ? store::getVideoCaptureTarget(*c, code)
                     : Result<std::optional<store::videoCaptureTarget>>(fail(c.error()));
        if (!got) return failWrite(got.error().message());
        // A target removed or made unusable since the start ends the run as failed.
        if (!*got || !usableSource(**got)) return failWrite(kSourceUnavailable);
        target = std::move(**got);
    }
    auto output = videoClipJobOutputPath(s_.thumbsDir, job.outputRelativePath);
    if (!output) return failWrite("短视频输出路径无效");
    if (auto st = mkdirAll(parentDir(*output), 0755); !st) {
        return failWrite(fmt::format("创建短视频目录失败：{}", st.error().message()));
    }
    // Checked again now that the folder exists.
    output = videoClipJobOutputPath(s_.thumbsDir, job.outputRelativePath);
    if (!output) return failWrite("短视频输出路径无效");
    if (!stepWrite("后台正在生成短视频。", 20)) return;

    // A run cut off earlier may have left its file, and its FFmpeg may even
    // still be writing it: this run takes a name of its own.
    removeVideoClipTempFiles(*output);
    // The temporary file sits beside the output with a fresh tag, so the rename below stays in one
    // folder.
    std::string temp = videoClipTempPath(*output, newRunTag());
    auto made = generateVideoClip(ctx, ffmpeg, target.currentPath, temp, job.startSecond, job.durationSeconds);
    if (!made) {
        // A cancelled run leaves the row as cancelled() wrote it rather than recording the FFmpeg
        // error.
        std::remove(temp.c_str());
        if (cancelled()) return;
        return failWrite(made.error().message());
    }
    if (cancelled()) {
        std::remove(temp.c_str());
        return;
    }
    // Readers see either no output or the whole renamed file, never a partial one.
    if (::rename(temp.c_str(), output->c_str()) != 0) {
        int err = errno;
        std::remove(temp.c_str());
        return failWrite(fmt::format("保存短视频失败：{}", sysError("rename", err).message()));
    }
    job.width = made->width;
    job.height = made->height;

    // On a failed step the file is removed, except on shutdown. There it stays, so the restore at
    // the next start finds it and completes the job.
    if (!stepWrite("正在保存短视频记录。", 90)) {
        if (!runs_.stopping()) std::remove(output->c_str());
        return;
    }
    {
        auto c = db_.conn();
        if (!c) {
            std::remove(output->c_str());
            return failWrite(c.error().message());
        }
        // A row with the same path may already exist from an earlier run, so it is inserted only
        // when absent. Each failure here removes the output so no file is left without its row.
        auto hasRow = store::videoClipExistsByRelativePath(*c, code, job.outputRelativePath);
        if (!hasRow) {
            std::remove(output->c_str());
            return failWrite(hasRow.error().message());
        }
        if (!*hasRow) {
            if (auto st = store::insertVideoClip(*c, target.videoID, job.outputRelativePath, job.width, job.height,
                                                 job.createdAt, job.startSecond, job.endSecond, job.durationSeconds);
                !st) {
                std::remove(output->c_str());
                return failWrite(st.error().message());
            }
        }
    }
    // A failed final save is only logged: with the file and row in place, the next state read or
    // restore completes the job.
    completeJob(job, Time::now());
    if (auto st = upsertJob(db_, job); !st) {
        logf("persist completed clip job for {}: {}", code, st.error().message());
    }
}

// ---- Restore, deletion, stop ----

Status ClipJobs::restoreVideoClipState() {
    // Each resumable job is handled in turn. Its leftover temporary files are removed, then a
    // present output is finished, or the job is relaunched, or it is marked failed. Any store
    // error or refused launch stops the whole restore with that error.
    std::vector<store::videoClipJobRecord> jobs;
    {
        auto c = db_.conn();
        if (!c) return fail(c.error());
        auto listed = store::listResumableVideoClipJobs(*c);
        if (!listed) return fail(listed.error());
        jobs = std::move(*listed);
    }
    // FFmpeg is looked up at most once, and only when a job needs a new run.
    std::optional<Result<std::string>> ffmpeg;
    for (auto& job : jobs) {
        // Nothing runs yet, so a temporary file is what the cut-off run left.
        if (auto out = videoClipJobOutputPath(s_.thumbsDir, job.outputRelativePath)) {
            removeVideoClipTempFiles(*out);
        }
        // The clip row is added only if the video still has a target, but the job is completed
        // either way.
        if (videoClipJobOutputExists(s_.thumbsDir, job.outputRelativePath)) {
            auto c = db_.conn();
            if (!c) return fail(c.error());
            auto hasRow = store::videoClipExistsByRelativePath(*c, job.videoCode, job.outputRelativePath);
            if (!hasRow) return fail(hasRow.error());
            if (!*hasRow) {
                auto target = store::getVideoCaptureTarget(*c, job.videoCode);
                if (!target) return fail(target.error());
                if (*target) {
                    // A job with no creation time gets the restore time for its clip row.
                    Time created = job.createdAt.isZero() ? Time::now() : job.createdAt;
                    if (auto st = store::insertVideoClip(*c, (*target)->videoID, job.outputRelativePath, job.width,
                                                         job.height, created, job.startSecond, job.endSecond,
                                                         job.durationSeconds);
                        !st) {
                        return fail(st.error());
                    }
                }
            }
            completeJob(job, Time::now());
            if (auto st = store::upsertVideoClipJob(*c, job); !st) return fail(st.error());
            continue;
        }
        if (!ffmpeg) ffmpeg = s_.lookPath ? s_.lookPath("ffmpeg") : Result<std::string>(fail("no ffmpeg lookup"));
        Time now = Time::now();
        if (!*ffmpeg) {
            failJob(job, missingFFmpegMessage("恢复短视频任务"), now);
            if (auto st = upsertJob(db_, job); !st) return st;
            continue;
        }
        std::optional<store::videoCaptureTarget> target;
        {
            auto c = db_.conn();
            if (!c) return fail(c.error());
            auto got = store::getVideoCaptureTarget(*c, job.videoCode);
            if (!got) return fail(got.error());
            target = std::move(*got);
        }
        // Only a blank path is refused here. Whether the file is still usable is checked by the
        // run itself.
        if (!target || trim(target->currentPath).empty()) {
            failJob(job, "原始视频文件不可用，无法恢复短视频任务", now);
            if (auto st = upsertJob(db_, job); !st) return st;
            continue;
        }
        // The job goes back to pending with the resume text. Its progress is kept, raised to at
        // least 0 of 100.
        job.status = store::kClipJobPending;
        job.message = kResumeMessage;
        job.error.clear();
        job.progressCurrent = std::max<int64_t>(job.progressCurrent, 0);
        job.progressTotal = std::max<int64_t>(job.progressTotal, 100);
        job.updatedAt = now;
        logf("resuming interrupted clip job for {}", job.videoCode);
        if (auto st = launchRun(job, **ffmpeg); !st) return st;
    }
    return ok();
}

// A path that normalises to empty stops nothing. The call fails if that library's runs are still
// going when the wait ends.
Status ClipJobs::stopClipJobsByLibrary(std::string_view libraryPath, std::chrono::milliseconds wait) {
    std::string lib = normalizeLibraryRootPath(libraryPath);
    if (lib.empty()) return ok();
    if (!runs_.stopKey(lib, wait)) return fail(fmt::format("stop clip jobs of {}: still running", lib));
    return ok();
}

// Stops every run of every library, waiting up to wait.
void ClipJobs::stop(std::chrono::milliseconds wait) { runs_.stopAll(wait); }

// Counts the runs still held.
size_t ClipJobs::activeRuns() const { return runs_.size(); }

}  // namespace selvane::media
