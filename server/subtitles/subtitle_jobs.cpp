// The subtitle worker and the run; see subtitle_jobs.hpp.
#include "subtitles/subtitle_jobs.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <optional>

#include <fmt/format.h>

#include "core/assets.hpp"
#include "core/fs_paths.hpp"
#include "core/library_paths.hpp"
#include "core/log.hpp"
#include "core/process.hpp"
#include "core/text.hpp"
#include "subtitles/subtitle_tracks.hpp"

namespace selvane::subtitles {
namespace {

// The upper limit on one script run. It is applied as a timeout in a child of the job's context.
constexpr auto kRunLimit = std::chrono::hours(24);
// How long stopSubtitleJobsByLibrary waits for a library's runs to end before it returns an error;
// the "30s" in that message repeats this value.
constexpr auto kLibraryStopWait = std::chrono::seconds(30);
// How long stop() waits for all runs to end.
constexpr auto kShutdownWait = std::chrono::seconds(10);
constexpr std::string_view kFailedMessage = "字幕生成失败";
constexpr std::string_view kWaitingMessage = "正在准备字幕模型";

bool nonEmptyRegularFile(const std::string& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
}

// Blank, unreadable or a folder: not a source file a job can read.
bool sourceFileUsable(std::string_view currentPath) {
    std::string p = trim(currentPath);
    struct stat st{};
    return !p.empty() && ::stat(p.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

// Puts ".tmp" before the extension so the path still ends in ".wav", which ffmpeg uses to pick the
// output format since no -f is passed. Example: "a/audio.wav" becomes "a/audio.tmp.wav". For
// "a.d/audio" the last dot comes before the slash, so the result is "a.d/audio.tmp".
std::string tempAudioPath(const std::string& audioPath) {
    auto slash = audioPath.rfind('/');
    auto dot = audioPath.rfind('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return audioPath + ".tmp";
    return audioPath.substr(0, dot) + ".tmp" + audioPath.substr(dot);
}

}  // namespace

Status ensureSubtitleAudioExtracted(const Context& ctx, const std::string& ffmpegPath, const std::string& videoPath,
                                    const std::string& audioPath) {
    // An audio file left by an earlier run is reused, so a resumed job skips extraction. A
    // zero-byte file is extracted again.
    if (nonEmptyRegularFile(audioPath)) return ok();
    auto slash = audioPath.rfind('/');
    if (slash != std::string::npos) {
        if (auto s = mkdirAll(audioPath.substr(0, slash), 0755); !s)
            return fail(wrap("创建字幕音频目录失败", s.error()));
    }
    std::string tmp = tempAudioPath(audioPath);
    ::unlink(tmp.c_str());
    Command cmd = newBackgroundCommandContext(ctx, ffmpegPath,
                                              {"-loglevel", "error", "-y", "-i", videoPath, "-vn", "-ac", "1", "-ar",
                                               "16000", "-c:a", "pcm_s16le", tmp});
    if (auto s = cmd.run(); !s) {
        ::unlink(tmp.c_str());
        std::string output = trim(cmd.stdoutText() + cmd.stderrText());
        return fail(Error::withCause(fmt::format("提取字幕音频失败: {} ({})", s.error().message(), output), s.error()));
    }
    // Because only a finished file is renamed into place, the reuse check above never sees a
    // partial extraction.
    if (::rename(tmp.c_str(), audioPath.c_str()) != 0) {
        // errno is saved before unlink can overwrite it.
        int e = errno;
        ::unlink(tmp.c_str());
        return fail(wrap("保存字幕音频失败", sysError("rename " + tmp + " " + audioPath, e)));
    }
    return ok();
}

SubtitleJobs::SubtitleJobs(store::Db& db, SubtitleServices services, std::shared_ptr<SubtitleGenerator> generator)
    : db_(db), services_(std::move(services)), generator_(std::move(generator)) {}

SubtitleJobs::~SubtitleJobs() { stop(); }

// Codes are trimmed wherever they enter or leave running_, so " ab" and "ab" name the same job.
bool SubtitleJobs::isSubtitleRunning(std::string_view code) const {
    std::shared_lock lk(mu_);
    return running_.count(trim(code)) > 0;
}

KeyedRuns::Run SubtitleJobs::startSubtitleRun(const SubtitleVideoTarget& target) {
    // The callback given to runs_.start takes this run's job out of the queue by serial. It is
    // built before the serial exists, so it reads the serial through this shared cell, which is
    // filled once start returns.
    auto serial = std::make_shared<std::atomic<uint64_t>>(0);
    // Runs are keyed by the normalised library root, which is the key stopSubtitleJobsByLibrary
    // stops.
    auto run = runs_.start(normalizeLibraryRootPath(target.libraryPath),
                           [this, serial] { dropWaiting(serial->load()); });
    if (run) serial->store(run.serial());
    return run;
}

bool SubtitleJobs::launchSubtitleGeneration(const SubtitleVideoTarget& target) {
    return launchSubtitleGeneration(target, startSubtitleRun(target));
}

bool SubtitleJobs::launchSubtitleGeneration(const SubtitleVideoTarget& target, KeyedRuns::Run run) {
    std::string code = trim(target.uniqueCode);
    // An empty code or a run that did not start is refused and nothing is queued.
    if (code.empty() || !run) return false;
    bool waits = false;
    {
        std::unique_lock lk(mu_);
        // A run cancelled before it was queued could not be taken off the queue.
        if (stopping_ || running_.count(code) || run.ctx().done()) return false;
        running_.insert(code);
        // waits is true when another job is running or already queued, so this one will not start
        // at once.
        waits = !currentCode_.empty() || !queue_.empty();
        queue_.push_back({target, std::move(run)});
        // The worker thread is started by the first queued job and lives until stop().
        if (!worker_.joinable()) worker_ = std::thread([this] { workerLoop(); });
    }
    changed_.notify_all();
    if (waits) {
        // The row says why nothing moves until the turn of this job comes.
        auto c = db_.conn();
        Status s = c ? updateSubtitleJobProgress(*c, code, 0, 0, kWaitingMessage, "", Time::now())
                     : Status(fail(c.error()));
        if (!s) logf("update subtitle progress for {}: {}", code, s.error().message());
    }
    return true;
}

// Takes the queued job with this serial out of both queue_ and running_. A job the worker has
// already taken is no longer in queue_, so it is left alone.
void SubtitleJobs::dropWaiting(uint64_t serial) {
    std::optional<Queued> dropped;
    {
        std::unique_lock lk(mu_);
        for (auto it = queue_.begin(); it != queue_.end(); ++it) {
            if (it->run.serial() != serial) continue;
            running_.erase(trim(it->target.uniqueCode));
            dropped = std::move(*it);
            queue_.erase(it);
            break;
        }
    }
    // The run ends here, outside the lock.
    dropped.reset();
}

void SubtitleJobs::workerLoop() {
    for (;;) {
        Queued job;
        {
            std::unique_lock lk(mu_);
            // stopping_ is checked first, so jobs still queued when stop() is called never run.
            changed_.wait(lk, [&] { return stopping_ || !queue_.empty(); });
            if (stopping_) return;
            job = std::move(queue_.front());
            queue_.pop_front();
            // currentCode_ lets a launch see that a job is in progress even when the queue is
            // empty.
            currentCode_ = trim(job.target.uniqueCode);
        }
        // The long run happens outside the lock, so launches and dropWaiting can proceed
        // meanwhile.
        runSubtitleGeneration(job.run.ctx(), job.target);
        {
            std::unique_lock lk(mu_);
            // A job stopped by a shutdown stays queued in the table, not here.
            running_.erase(currentCode_);
            currentCode_.clear();
        }
        job.run.end();
        changed_.notify_all();
    }
}

// With no connection or a failed update, the row keeps its last state and nothing is logged.
void SubtitleJobs::markFailed(std::string_view code, std::string_view message, std::string_view errorText) {
    auto c = db_.conn();
    if (!c) return;
    (void)updateSubtitleJobFailed(*c, code, message, errorText, Time::now());
}

void SubtitleJobs::runSubtitleGeneration(const Context& ctx, const SubtitleVideoTarget& target) {
    std::string code = trim(target.uniqueCode);
    // A run cut short by a shutdown or a library deletion leaves its row alone.
    auto failRun = [&](std::string_view message, std::string_view errorText) {
        // Only the job's own context is tested, not the 24-hour child context, so a run that times
        // out is still marked failed.
        if (ctx.done()) {
            logf("subtitle job for {} stopped: {}", code, errorText);
            return;
        }
        markFailed(code, message, errorText);
    };
    auto progress = [&](int64_t current, int64_t total, std::string_view message, std::string_view language,
                        std::string_view logContext) {
        // Each progress write takes its own connection. A failure is only logged and never ends
        // the job.
        auto c = db_.conn();
        Status s = c ? updateSubtitleJobProgress(*c, code, current, total, message, language, Time::now())
                     : Status(fail(c.error()));
        if (!s) logf("{} for {}: {}", logContext, code, s.error().message());
    };

    if (!generator_) return failRun(kFailedMessage, "字幕运行时不可用");
    if (!sourceFileUsable(target.currentPath)) return failRun(kFailedMessage, "原始视频文件不可用");
    // Without a lookup function, ffmpeg counts as missing.
    auto ffmpeg = services_.lookPath ? services_.lookPath("ffmpeg") : Result<std::string>(fail("no ffmpeg lookup"));
    if (!ffmpeg) return failRun(kFailedMessage, missingFFmpegMessage("生成字幕"));

    std::string audioRel = subtitleAudioRelativePath(target.stableID);
    std::string manifestRel = subtitleManifestRelativePath(target.stableID);
    std::string progressRel = subtitleProgressRelativePath(target.stableID);
    std::string baseDir = joinPath(services_.thumbsDir, subtitleBaseRelativeDir(target.stableID));
    std::string audioPath = joinPath(services_.thumbsDir, audioRel);
    std::string manifestPath = joinPath(services_.thumbsDir, manifestRel);
    std::string progressPath = joinPath(services_.thumbsDir, progressRel);
    if (auto s = mkdirAll(baseDir, 0755); !s)
        return failRun(kFailedMessage, fmt::format("创建字幕目录失败: {}", s.error().message()));

    progress(0, 0, "正在提取字幕音频", "", "update subtitle progress");
    if (auto s = ensureSubtitleAudioExtracted(ctx, *ffmpeg, trim(target.currentPath), audioPath); !s)
        return failRun(kFailedMessage, s.error().message());

    // The manifest is rebuilt from the audio file and the stored duration, and rewritten on every
    // run.
    auto manifest = buildSubtitleManifest(audioPath, *ffmpeg, target.durationSeconds);
    if (auto s = writeSubtitleManifest(manifestPath, manifest); !s) return failRun(kFailedMessage, s.error().message());

    // The count read from the progress file left by an earlier run becomes the starting progress,
    // against the manifest's chunk count.
    int64_t done = completedSubtitleChunkCountFromPath(progressPath);
    auto total = static_cast<int64_t>(manifest.chunks.size());
    progress(done, total, kWaitingMessage, "", "update subtitle manifest progress");

    // Events arrive on this thread; the lock keeps the remembered values
    // whole for any reader of this run.
    std::mutex eventMu;
    int64_t rememberedCurrent = done;
    int64_t rememberedTotal = total;
    std::string rememberedLanguage;
    auto onEvent = [&](const SubtitleProgressEvent& ev) {
        int64_t current = 0, tot = 0;
        std::string language;
        {
            std::lock_guard lk(eventMu);
            if (!isBlank(ev.detectedLanguage)) rememberedLanguage = normalizedSubtitleLanguage(ev.detectedLanguage);
            // A total from the script replaces the manifest's, and current is clamped into
            // 0..total; example: 15 of 12 is stored as 12 of 12. With no total, a positive current
            // is taken alone, unclamped. An event with neither re-sends the remembered numbers
            // with its own text.
            if (ev.progressTotal > 0) {
                rememberedTotal = ev.progressTotal;
                rememberedCurrent = std::clamp<int64_t>(ev.progressCurrent, 0, rememberedTotal);
            } else if (ev.progressCurrent > 0) {
                rememberedCurrent = ev.progressCurrent;
            }
            current = rememberedCurrent;
            tot = rememberedTotal;
            language = rememberedLanguage;
        }
        std::string message = trim(ev.message);
        if (message.empty()) message = "后台正在生成字幕";
        progress(current, tot, message, language, "update subtitle runtime progress");
    };
    {
        // The 24-hour limit lives in a child context that ends when this block closes.
        auto [runCtx, cancel] = scoped(Context::withTimeout(ctx, kRunLimit));
        if (auto s = generator_->Run(runCtx, manifestPath, progressPath, onEvent); !s)
            return failRun(kFailedMessage, s.error().message());
    }

    // The progress file the script wrote holds the result; its chunks become the track files.
    auto file = readSubtitleProgress(progressPath);
    if (!file) return failRun(kFailedMessage, file.error().message());
    std::string language;
    {
        std::lock_guard lk(eventMu);
        language = rememberedLanguage;
    }
    // A language from the script's events wins over the one stored in the progress file.
    if (language.empty()) language = normalizedSubtitleLanguage(file->detectedLanguage);

    auto tracks = writeSubtitleTracks(baseDir, target.stableID, file->chunks);
    if (!tracks) return failRun(kFailedMessage, tracks.error().message());
    int count = 0;
    // Only entries 0, 2 and 4 are checked; each non-empty one counts as a track.
    for (int k = 0; k < 3; k++)
        if (!(*tracks)[2 * k].empty()) count++;
    // No usable track is a failure with its own message, not a completed job with nothing to show.
    if (count == 0)
        return failRun("未检测到可用语音内容", "未检测到可用于生成字幕的语音对白，请换一个对白更多的视频重试");
    SubtitleCompletion outputs{language, fmt::format("字幕已生成完成，共 {} 条字幕轨", count), *tracks};
    auto c = db_.conn();
    // Completion stores current equal to total, whatever the last event reported.
    Status s = c ? updateSubtitleJobCompleted(*c, code, total, total, Time::now(), outputs) : Status(fail(c.error()));
    if (!s) logf("update subtitle completion for {}: {}", code, s.error().message());
}

// The list is read with one connection, and each row then takes a fresh one, so no connection is
// held while jobs launch. A database error ends the restore partway through.
Status SubtitleJobs::restoreSubtitleState() {
    std::vector<SubtitleJobRecord> rows;
    {
        auto c = db_.conn();
        if (!c) return fail(c.error());
        auto listed = listResumableSubtitleJobs(*c);
        if (!listed) return fail(listed.error());
        rows = std::move(*listed);
    }
    for (const auto& row : rows) {
        std::optional<SubtitleVideoTarget> target;
        {
            auto c = db_.conn();
            if (!c) return fail(c.error());
            auto got = getVideoSubtitleTarget(*c, row.videoCode);
            if (!got) return fail(got.error());
            target = std::move(*got);
        }
        // A video that is gone or has no current path is marked failed instead of queued. A path
        // that is set but unusable is left to the run's own check.
        if (!target || isBlank(target->currentPath)) {
            logf("marking persisted subtitle job {} for {} failed: video unavailable", row.id, row.videoCode);
            markFailed(row.videoCode, kFailedMessage, "原始视频文件不可用");
            continue;
        }
        logf("resuming interrupted subtitle job {} for {}", row.id, row.videoCode);
        // The result is ignored, so a job already running or a run that could not start is
        // skipped.
        launchSubtitleGeneration(*target);
    }
    return ok();
}

Status SubtitleJobs::stopSubtitleJobsByLibrary(std::string_view libraryPath) {
    std::string root = normalizeLibraryRootPath(libraryPath);
    // An empty root stops nothing and succeeds.
    if (root.empty()) return ok();
    if (!runs_.stopKey(root, kLibraryStopWait)) {
        return fail(fmt::format("wait for subtitle job of {} to stop: timeout after 30s", root));
    }
    return ok();
}

void SubtitleJobs::stop() {
    std::thread worker;
    {
        std::unique_lock lk(mu_);
        stopping_ = true;
        // The worker is moved out under the lock, so a second call, such as the destructor's,
        // finds nothing to join.
        worker = std::move(worker_);
    }
    changed_.notify_all();
    // Kills the running script; waiting jobs leave the queue, their rows stay.
    runs_.stopAll(kShutdownWait);
    // The join comes after stopAll, so the worker's current Run has seen its context end.
    if (worker.joinable()) worker.join();
}

}  // namespace selvane::subtitles
