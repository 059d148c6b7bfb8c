// The 360p playback cache; see playback_cache.hpp.
#include "media/playback_cache.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "core/assets.hpp"
#include "core/fs_paths.hpp"
#include "core/library_paths.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "media/asset_paths.hpp"
#include "media/low_playback_transcode.hpp"
#include "store/playback_job_store.hpp"
#include "store/video_store.hpp"

namespace selvane::media {
namespace {

// The one five-second deadline bounds each probe call group: the codec probe alone, or the
// bit-rate and dimension probes together, since both share one context.
constexpr auto kProbeDeadline = std::chrono::seconds(5);
// Recorded as the error of a "failed" run that was cancelled in the queue, cancelled while
// encoding, or no longer the video's current generation when it tried to move its file.
constexpr std::string_view kCancelledText = "360p 任务已取消";
constexpr std::string_view kHeldText = "视频库正在删除，暂时不能生成 360p";

// Uses stat, which follows links; any failure, a missing path included, gives nullopt.
std::optional<struct stat> statPath(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return st;
}

// Counts only a path that exists, is not a directory and is larger than 0 bytes, so an empty file
// left by an interrupted write reads as absent; `out` receives the stat for callers that need the
// size or mtime.
bool presentFile(const std::string& path, struct stat* out = nullptr) {
    auto st = statPath(path);
    if (!st || S_ISDIR(st->st_mode) || st->st_size <= 0) return false;
    if (out) *out = *st;
    return true;
}

// "/x/y/360p.mp4" gives "/x/y"; a path without any slash gives ".".
std::string parentDir(const std::string& path) {
    auto slash = path.rfind('/');
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

}  // namespace

PlaybackCache::PlaybackCache(store::Db& db, PlaybackServices services, std::shared_ptr<EncoderQueue> encoders)
    : db_(db), s_(std::move(services)), encoders_(std::move(encoders)) {}

// Stopping here kills the runs and waits for the detached probe threads, which capture `this`,
// before the members go away.
PlaybackCache::~PlaybackCache() { stop(); }

std::string PlaybackCache::lowPlaybackFullPath(std::string_view stableID) const {
    return joinPath(s_.thumbsDir, lowPlaybackRelativePath(stableID));
}

bool PlaybackCache::lowPlaybackCopyPresent(std::string_view stableID) const {
    return presentFile(lowPlaybackFullPath(stableID));
}

// ---- Options ----

void PlaybackCache::enrichPlaybackTargetCodec(store::videoCaptureTarget& t) {
    // Probes only when there is a source path and both codec name and tag are blank; a known name
    // or tag alone is enough to skip.
    if (trim(t.currentPath).empty() || !trim(t.codecName).empty() || !trim(t.codecTag).empty()) return;
    // Either service unset leaves the target as it was.
    if (!s_.lookPath || !s_.probeCodec) return;
    auto ffprobe = s_.lookPath("ffprobe");
    if (!ffprobe) return;
    auto [ctx, release] = scoped(Context::withTimeout(Context::background(), kProbeDeadline));
    auto codec = s_.probeCodec(ctx, *ffprobe, t.currentPath);
    // A failed probe is only logged; the codec fields stay blank.
    if (!codec) {
        logf("probe playback codec for {}: {}", t.currentPath, codec.error().message());
        return;
    }
    t.codecName = trim(codec->name);
    t.codecTag = trim(codec->tag);
}

void PlaybackCache::enrichPlaybackTargetMetadata(std::string_view code, store::videoCaptureTarget& t) {
    // Any of height, width or bit rate at 0 or below triggers probing; all three positive means
    // nothing to do.
    if (trim(t.currentPath).empty() || (t.height > 0 && t.width > 0 && t.bitRate > 0)) return;
    if (!s_.lookPath) return;
    auto ffprobe = s_.lookPath("ffprobe");
    if (!ffprobe) return;
    auto [ctx, release] = scoped(Context::withTimeout(Context::background(), kProbeDeadline));
    // Works on copies so that a failed probe keeps the old values and the comparison below can
    // tell whether anything changed.
    int64_t bitRate = t.bitRate, width = t.width, height = t.height;
    if (bitRate <= 0 && s_.probeBitRate) {
        if (auto b = s_.probeBitRate(ctx, *ffprobe, t.currentPath)) {
            bitRate = *b;
        } else {
            logf("probe playback bit rate for {}: {}", t.currentPath, b.error().message());
        }
    }
    // Dimensions are probed when either side is unknown, and a success replaces both.
    if ((width <= 0 || height <= 0) && s_.probeDimensions) {
        if (auto d = s_.probeDimensions(ctx, *ffprobe, t.currentPath)) {
            width = d->width;
            height = d->height;
        } else {
            logf("probe playback dimensions for {}: {}", t.currentPath, d.error().message());
        }
    }
    // Nothing changed, for example because both probes failed, so the row is not written.
    if (bitRate == t.bitRate && width == t.width && height == t.height) return;
    t.bitRate = bitRate;
    t.width = width;
    t.height = height;
    // Persisted so later reads of the row have the values without probing; on a store failure the
    // target in memory still holds them.
    if (auto st = store::updateVideoPlaybackProbeMetadata(db_, code, bitRate, width, height); !st) {
        logf("persist playback probe metadata for {}: {}", trim(code), st.error().message());
    }
}

void PlaybackCache::startPlaybackMetadataProbe(std::string_view code, store::videoCaptureTarget target) {
    std::string key = trim(code);
    {
        std::lock_guard lk(probeMu_);
        // insert() fails when this video's probe is already running, so a second request starts
        // nothing; once stop() has set probeStopping_ no probe starts at all.
        if (probeStopping_ || !probing_.insert(key).second) return;
    }
    // The target is moved into the thread because the thread is detached and outlives the request.
    std::thread([this, key, target = std::move(target)]() mutable {
        enrichPlaybackTargetMetadata(key, target);
        std::lock_guard lk(probeMu_);
        // Erased and notified under probeMu_ so stop(), waiting on probeCv_ for an empty set, sees
        // it.
        probing_.erase(key);
        probeCv_.notify_all();
    }).detach();
}

VideoPlaybackOption PlaybackCache::buildOriginalPlaybackOption(std::string_view code,
                                                               store::videoCaptureTarget* target) {
    if (target) enrichPlaybackTargetCodec(*target);
    return buildOriginalPlaybackOptionFromTarget(code, target);
}

VideoPlaybackOption PlaybackCache::buildLowPlaybackOptionWithProbe(std::string_view code,
                                                                   store::videoCaptureTarget* target, bool probe) {
    std::string key = trim(code);
    // Starts as the "missing" option for the trimmed code; with no target it is returned
    // unchanged.
    VideoPlaybackOption o = missingLowPlaybackOption(key);
    if (!target) return o;
    if (probe) enrichPlaybackTargetMetadata(key, *target);
    struct stat st {};
    // A copy on disk wins over any job state: ready, 100 percent, with the file's mtime as
    // updatedAt.
    if (presentFile(lowPlaybackFullPath(target->stableID), &st)) {
        o.status = "ready";
        o.ready = true;
        o.progressCurrent = 100;
        o.message = "已生成 360p，可直接播放";
        o.updatedAt = Time::fromUnix(st.st_mtim.tv_sec, int32_t(st.st_mtim.tv_nsec));
        return o;
    }
    // The live state comes first; the row is read only when this process holds no state for the
    // video, for example a job last touched before a restart.
    std::optional<PlaybackCacheJobState> state = lowPlaybackStatus(key);
    if (!state) {
        auto c = db_.conn();
        // A connection failure is turned into the same Result type so one branch logs both kinds
        // of failure.
        auto job = c ? store::loadPlaybackJob(*c, key, kQualityLow)
                     : Result<std::optional<store::playbackJobRecord>>(fail(c.error()));
        if (!job) {
            logf("load playback job for {}: {}", key, job.error().message());
        } else if (*job) {
            state = PlaybackCacheJobState{(*job)->status, (*job)->error, (*job)->progressCurrent,
                                          (*job)->progressTotal, (*job)->updatedAt};
        }
    }
    if (state) applyLowPlaybackJobState(o, *state);
    // The passthrough option replaces only a plain "missing"; any applied job state keeps its own
    // option.
    if (o.status == "missing") {
        if (auto rule = lowPlaybackPassthrough(target->height, target->bitRate); rule.holds) {
            return buildLowPlaybackPassthroughOption(key, *target, rule.label, rule.message);
        }
    }
    return o;
}

std::vector<store::PlaybackCacheListEntry> PlaybackCache::filterExistingPlaybackCacheEntries(
    std::vector<store::PlaybackCacheListEntry> entries) const {
    // Entries with a blank path or no present file are dropped; fileSize is refreshed from disk.
    std::vector<store::PlaybackCacheListEntry> out;
    for (auto& e : entries) {
        std::string rel = trim(e.relativePath);
        if (rel.empty()) continue;
        struct stat st {};
        if (!presentFile(joinPath(s_.thumbsDir, rel), &st)) continue;
        e.fileSize = st.st_size;
        out.push_back(std::move(e));
    }
    return out;
}

// ---- Jobs ----

Result<LowPlaybackStart> PlaybackCache::startLowPlaybackGeneration(std::string_view code,
                                                                   store::videoCaptureTarget* target, bool force) {
    std::string key = trim(code);
    if (!target || trim(target->currentPath).empty()) return fail("没有找到对应的视频");
    auto src = statPath(target->currentPath);
    // The source must exist and not be a directory; its size is not checked here.
    if (!src || S_ISDIR(src->st_mode)) return fail("原始视频文件不可用");
    // Probed first because the passthrough decision below depends on height and bit rate.
    enrichPlaybackTargetMetadata(key, *target);
    // An existing copy is marked ready in memory and in the row; no run starts.
    if (lowPlaybackCopyPresent(target->stableID)) {
        setLowPlaybackJobState(key, store::kPlaybackJobReady, "");
        return LowPlaybackStart{false, buildLowPlaybackOptionWithProbe(key, target, true)};
    }
    // Without force, a source the passthrough rule covers needs no copy: its state and row are
    // removed, any run is cancelled and nothing starts. Force skips only this check, not the
    // existing-copy one.
    if (!force && lowPlaybackPassthrough(target->height, target->bitRate).holds) {
        clearLowPlaybackJobState(key);
        return LowPlaybackStart{false, buildLowPlaybackOptionWithProbe(key, target, true)};
    }
    // An unset lookup counts as a failed lookup; either way the caller sees the missing-FFmpeg
    // message.
    auto ffmpeg = s_.lookPath ? s_.lookPath("ffmpeg") : Result<std::string>(fail("ffmpeg lookup unavailable"));
    if (!ffmpeg) return fail(missingFFmpegMessage("生成 360p"));
    // Registered before the row is written: a deletion's stop waits for this
    // start, and a held library refuses it. A return that queues nothing
    // ends the run.
    auto run = QueuedRun::start(runs_, normalizeLibraryRootPath(target->libraryPath), *encoders_);
    // With no run registered, the reason is shutdown when runs_ is stopping, otherwise a held
    // library.
    if (!run) return fail(runs_.stopping() ? std::string("server is shutting down") : std::string(kHeldText));
    {
        auto c = db_.conn();
        if (!c) return fail(c.error());
        auto job = store::loadPlaybackJob(*c, key, kQualityLow);
        if (!job) return fail(job.error());
        // A row already "generating" means another run owns the job: its row state is mirrored
        // into memory and this start queues nothing.
        if (*job && (*job)->status == store::kPlaybackJobGenerating) {
            {
                std::unique_lock lk(mu_);
                jobs_[key] = PlaybackCacheJobState{(*job)->status, (*job)->error, (*job)->progressCurrent,
                                                   (*job)->progressTotal, (*job)->updatedAt};
            }
            return LowPlaybackStart{false, buildLowPlaybackOptionWithProbe(key, target, true)};
        }
        Time now = Time::now();
        // The row is set running before launch so that a server cut off mid-run finds it
        // "generating" at restore.
        if (auto st = store::upsertPlaybackJobRunning(*c, key, kQualityLow, lowPlaybackRelativePath(target->stableID),
                                                      now);
            !st) {
            return fail(st.error());
        }
        std::unique_lock lk(mu_);
        auto it = jobs_.find(key);
        // Checked and set under the same exclusive lock: of two starts that both passed the row
        // check, only the first marks the job generating and launches; the second returns.
        if (it != jobs_.end() && it->second.status == store::kPlaybackJobGenerating) {
            lk.unlock();
            return LowPlaybackStart{false, buildLowPlaybackOptionWithProbe(key, target, true)};
        }
        jobs_[key] = PlaybackCacheJobState{std::string(store::kPlaybackJobGenerating), "", 0, 100, now};
    }
    // Called after the block releases mu_, because the launch locks mu_ itself.
    launchLowPlaybackGeneration(std::move(run), key, target->currentPath, lowPlaybackFullPath(target->stableID),
                                *ffmpeg, target->durationSeconds);
    return LowPlaybackStart{true, buildLowPlaybackOptionWithProbe(key, target, true)};
}

void PlaybackCache::launchLowPlaybackGeneration(QueuedRun run, const std::string& code, const std::string& source,
                                                const std::string& output, const std::string& ffmpeg,
                                                double duration) {
    // The queue's serial doubles as the generation, so no two runs share one.
    uint64_t generation = run.serial();
    uint64_t previous = 0;
    {
        std::unique_lock lk(mu_);
        // Made current before the run is submitted, so the run can record from its first progress
        // report.
        current_[code] = generation;
        // A run still going for this video is no longer the current one: it
        // is stopped and will record nothing.
        if (auto it = stops_.find(code); it != stops_.end()) previous = it->second;
        stops_[code] = generation;
    }
    // Cancelled outside the lock; the replaced run then fails every generation check and records
    // nothing.
    if (previous) runs_.cancel(previous);
    run.submit([this, code, generation, source, output, ffmpeg, duration](const Context& ctx) {
        runLowPlayback(ctx, code, generation, source, output, ffmpeg, duration);
    });
}

void PlaybackCache::runLowPlayback(const Context& ctx, const std::string& code, uint64_t generation,
                                   const std::string& source, const std::string& output, const std::string& ffmpeg,
                                   double duration) {
    // The temporary name includes the generation, so an old run and its replacement never write
    // the same file.
    std::string temp = lowPlaybackTempPath(output, generation);
    auto end = [&](std::string_view status, std::string_view error) { finishRun(code, generation, status, error); };
    // Cancelled while still queued: nothing was encoded, only a possible leftover temporary file
    // is removed.
    if (ctx.done()) {
        std::remove(temp.c_str());
        return end(store::kPlaybackJobFailed, kCancelledText);
    }
    if (auto st = mkdirAll(parentDir(output), 0755); !st) {
        return end(store::kPlaybackJobFailed, fmt::format("创建 360p 目录失败: {}", st.error().message()));
    }
    // Removes a leftover with the same name before encoding into it.
    std::remove(temp.c_str());
    auto progress = [&](int64_t current, int64_t total) { setRunProgress(code, generation, current, total); };
    if (auto st = generateLowPlaybackMP4(ctx, ffmpeg, source, temp, progress, duration); !st) {
        std::remove(temp.c_str());
        // The cancel text is used only when the context is done and the error is a cancellation;
        // any other failure records the encoder's message.
        if (ctx.done() && st.error().is(kErrCanceled)) return end(store::kPlaybackJobFailed, kCancelledText);
        return end(store::kPlaybackJobFailed, st.error().message());
    }
    {
        // Moved into place only while this run is still the video's current
        // one, so a cleared or replaced run never overwrites a newer copy.
        std::shared_lock lk(mu_);
        // The check and the rename run under one shared lock; clear, launch and finish change
        // current_ only under the exclusive lock, so they land wholly before or after the move.
        auto it = current_.find(code);
        if (runs_.stopping() || it == current_.end() || it->second != generation) {
            lk.unlock();
            std::remove(temp.c_str());
            return end(store::kPlaybackJobFailed, kCancelledText);
        }
        if (::rename(temp.c_str(), output.c_str()) != 0) {
            // errno is saved before the unlock and remove calls can change it.
            int err = errno;
            lk.unlock();
            std::remove(temp.c_str());
            return end(store::kPlaybackJobFailed,
                       fmt::format("保存 360p 失败: {}", sysError("rename", err).message()));
        }
    }
    // Even a successful run records "ready" only through finishRun's generation check.
    end(store::kPlaybackJobReady, "");
}

void PlaybackCache::finishRun(const std::string& code, uint64_t generation, std::string_view status,
                              std::string_view error) {
    std::unique_lock lk(mu_);
    // Removes the stop entry only when it is still this run's, so a newer run stays cancellable.
    if (auto it = stops_.find(code); it != stops_.end() && it->second == generation) stops_.erase(it);
    auto it = current_.find(code);
    // Nothing is recorded while stopping, so the row stays "generating" for the next start; a
    // replaced or cleared run records nothing either.
    if (runs_.stopping() || it == current_.end() || it->second != generation) return;
    // Erased so that a late progress report of this generation is ignored.
    current_.erase(it);
    writeStatusLocked(code, status, error);
}

void PlaybackCache::setRunProgress(const std::string& code, uint64_t generation, int64_t current, int64_t total) {
    // A total below 1 becomes 1 and current is clamped into [0, total]: (150, 100) records 100 of
    // 100, (-5, 0) records 0 of 1.
    if (total < 1) total = 1;
    current = std::clamp<int64_t>(current, 0, total);
    Time now = Time::now();
    {
        std::unique_lock lk(mu_);
        auto it = current_.find(code);
        if (runs_.stopping() || it == current_.end() || it->second != generation) return;
        // Re-marks the state generating on each report, recreating it if it had been forgotten.
        auto& st = jobs_[code];
        st.status = store::kPlaybackJobGenerating;
        st.progressCurrent = current;
        st.progressTotal = total;
        st.updatedAt = now;
    }
    // The row is written outside the lock.
    auto c = db_.conn();
    Status s = c ? store::updatePlaybackJobProgress(*c, code, kQualityLow, current, total, now) : Status(fail(c.error()));
    if (!s) logf("update playback progress for {}: {}", code, s.error().message());
}

// The caller holds mu_ exclusively; progress is 100 of 100 for "ready" and 0 of 100 for any other
// status.
void PlaybackCache::writeStatusLocked(const std::string& code, std::string_view status, std::string_view error) {
    Time now = Time::now();
    jobs_[code] = PlaybackCacheJobState{std::string(status), std::string(error),
                                        status == store::kPlaybackJobReady ? 100 : 0, 100, now};
    auto c = db_.conn();
    Status s = c ? store::updatePlaybackJobStatus(*c, code, kQualityLow, status, error, Time::now())
                 : Status(fail(c.error()));
    if (!s) logf("update persisted playback job for {}: {}", code, s.error().message());
}

void PlaybackCache::setLowPlaybackJobState(std::string_view code, std::string_view status,
                                           std::string_view errorText) {
    std::unique_lock lk(mu_);
    writeStatusLocked(trim(code), status, errorText);
}

// Memory only: used at restore, where the row is already "generating".
void PlaybackCache::setGenerating(const std::string& code, const Time& now) {
    std::unique_lock lk(mu_);
    jobs_[code] = PlaybackCacheJobState{std::string(store::kPlaybackJobGenerating), "", 0, 100, now};
}

bool PlaybackCache::cancelRunOf(const std::string& code) {
    uint64_t serial = 0;
    {
        std::unique_lock lk(mu_);
        auto it = stops_.find(code);
        // No registered run, for example one that already finished, gives false without cancelling
        // anything.
        if (it == stops_.end()) return false;
        serial = it->second;
        stops_.erase(it);
    }
    runs_.cancel(serial);
    return true;
}

// current_ is erased before the cancel so that a run still going fails its generation check and
// records nothing, then the row is deleted.
void PlaybackCache::clearLowPlaybackJobState(std::string_view code) {
    std::string key = trim(code);
    {
        std::unique_lock lk(mu_);
        jobs_.erase(key);
        current_.erase(key);
    }
    cancelRunOf(key);
    auto c = db_.conn();
    Status s = c ? store::deletePlaybackJob(*c, key, kQualityLow) : Status(fail(c.error()));
    if (!s) logf("delete persisted playback job for {}: {}", key, s.error().message());
}

void PlaybackCache::forgetLowPlaybackJobState(std::string_view code) {
    std::unique_lock lk(mu_);
    // current_ and stops_ are left as they are.
    jobs_.erase(trim(code));
}

bool PlaybackCache::cancelLowPlayback(std::string_view code) { return cancelRunOf(trim(code)); }

std::optional<PlaybackCacheJobState> PlaybackCache::lowPlaybackStatus(std::string_view code) const {
    std::shared_lock lk(mu_);
    auto it = jobs_.find(trim(code));
    if (it == jobs_.end()) return std::nullopt;
    return it->second;
}

// ---- Restore, deletion, stop ----

Status PlaybackCache::restorePlaybackState() {
    std::vector<store::playbackJobRecord> jobs;
    {
        auto c = db_.conn();
        if (!c) return fail(c.error());
        auto listed = store::listResumablePlaybackJobs(*c, kQualityLow);
        if (!listed) return fail(listed.error());
        jobs = std::move(*listed);
    }
    // FFmpeg is looked up once, at the first job that needs it; a failed lookup is kept too, so
    // every later job fails the same way.
    std::optional<Result<std::string>> ffmpeg;
    for (const auto& job : jobs) {
        std::optional<store::videoCaptureTarget> target;
        {
            auto c = db_.conn();
            if (!c) return fail(c.error());
            auto got = store::getVideoCaptureTarget(*c, job.videoCode);
            // A video lookup error ends the whole restore; jobs handled before it keep their new
            // states.
            if (!got) return fail(got.error());
            target = std::move(*got);
        }
        // A video without a source path is recorded failed instead of resumed.
        if (!target || trim(target->currentPath).empty()) {
            logf("marking persisted low playback job {} for {} failed: video unavailable", job.id, job.videoCode);
            setLowPlaybackJobState(job.videoCode, store::kPlaybackJobFailed, "原始视频文件不可用");
            continue;
        }
        enrichPlaybackTargetMetadata(job.videoCode, *target);
        std::string output = lowPlaybackFullPath(target->stableID);
        // Nothing runs yet, so every temporary file in the folder is a
        // leftover of the run that was cut off.
        removeLowPlaybackLeftovers(parentDir(output));
        if (presentFile(output)) {
            logf("marking persisted low playback job {} for {} ready from existing cache", job.id, job.videoCode);
            setLowPlaybackJobState(job.videoCode, store::kPlaybackJobReady, "");
            continue;
        }
        if (!ffmpeg) ffmpeg = s_.lookPath ? s_.lookPath("ffmpeg") : Result<std::string>(fail("no lookup"));
        if (!*ffmpeg) {
            setLowPlaybackJobState(job.videoCode, store::kPlaybackJobFailed, missingFFmpegMessage("恢复 360p 任务"));
            continue;
        }
        logf("resuming interrupted low playback job {} for {}", job.id, job.videoCode);
        // Nothing is held or stopping before requests are served.
        auto run = QueuedRun::start(runs_, normalizeLibraryRootPath(target->libraryPath), *encoders_);
        // A refused start skips the job and leaves its row "generating".
        if (!run) continue;
        // Marked generating in memory before the launch, so a status read right after restore
        // shows the resumed job.
        setGenerating(job.videoCode, Time::now());
        launchLowPlaybackGeneration(std::move(run), job.videoCode, target->currentPath, output, **ffmpeg,
                                    target->durationSeconds);
    }
    return ok();
}

Status PlaybackCache::stopLowPlaybackByLibrary(std::string_view libraryPath, std::chrono::milliseconds wait) {
    std::string lib = normalizeLibraryRootPath(libraryPath);
    // Cancels the runs registered under the normalized library root; false when some are still
    // going after `wait`.
    if (!runs_.stopKey(lib, wait)) return fail(fmt::format("stop 360p jobs of {}: still running", lib));
    return ok();
}

void PlaybackCache::removeLowPlaybackLeftovers(const std::string& dir) {
    std::error_code ec;
    // With the error-code overload a missing folder yields an empty loop instead of throwing.
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
        std::string name = entry.path().filename().string();
        // Only regular files named like the copy's temporary outputs are removed.
        if (startsWith(name, "360p-550k.") && endsWith(name, ".tmp.mp4") && entry.is_regular_file(ec)) {
            std::filesystem::remove(entry.path(), ec);
        }
    }
}

void PlaybackCache::stop(std::chrono::milliseconds wait) {
    {
        std::lock_guard lk(probeMu_);
        // Set first so no new probe starts while this waits.
        probeStopping_ = true;
    }
    // One deadline covers both waits, so the runs and the probes together take at most `wait`.
    auto until = std::chrono::steady_clock::now() + wait;
    // Once stopping, no run moves its file into place or records anything.
    runs_.stopAll(wait);
    std::unique_lock lk(probeMu_);
    // Returns at the deadline even if probes are still running.
    probeCv_.wait_until(lk, until, [&] { return probing_.empty(); });
}

size_t PlaybackCache::activeRuns() const { return runs_.size(); }

}  // namespace selvane::media
