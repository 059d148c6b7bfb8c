// The scan job and its walk; see library_scan.hpp.
#include "scan/library_scan.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "core/assets.hpp"
#include "core/cpu_cores.hpp"
#include "core/library_paths.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "scan/library_root_check.hpp"
#include "scan/tree_walk.hpp"
#include "scan/video_file_extensions.hpp"
#include "scan/video_identity.hpp"
#include "scan/video_processing.hpp"
#include "store/library_store.hpp"
#include "store/scanner_store.hpp"

namespace selvane::scan {

using store::ScanJobRecord;

namespace {

constexpr std::string_view kScanAction = "扫描视频库";

std::string lastPathElement(std::string_view path) {
    auto pos = path.find_last_of('/');
    return std::string(pos == std::string_view::npos ? path : path.substr(pos + 1));
}

// One entry of the walk that the per-file steps see: a video file (with its
// lstat size and time, used only to guess ahead) or a walk error.
struct WalkEntry {
    std::string path;
    std::optional<Error> err;
    bool unlistedFolder = false;  // the error is a folder (or root) that could not be listed
    bool regular = false;
    int64_t size = 0;
    Time modTime;
};

// Shared by the job's thread and its processing threads: a result is set
// and finished raised under the lock, then the job's thread is woken.
struct AheadSync {
    std::mutex mu;
    std::condition_variable cv;
    uint64_t freed = 0;
};

// A video whose processing started ahead of its turn in the walk.
struct AheadVideo {
    std::string path;
    std::shared_ptr<std::optional<Result<ProcessedVideo>>> result;  // guarded by AheadSync::mu
    std::shared_ptr<bool> commandsDone;
    std::thread worker;
};

// What the file's step knew when it failed: its name, and its identity and
// the stamp in effect once read. The quarantine row is made of this in one
// place (ScanJob::fileFailed).
struct FileFacts {
    std::string fileName;
    std::string stableID;
    std::string uniqueCode;
    int64_t fileSize = 0;
    Time fileCreatedAt;
    Time modTime;
};

// Everything one job shares between its steps and its walk.
class ScanJob {
public:
    ScanJob(TaskRuntime& rt, const ScanServices& svc, const TaskRun& run, ScanJobRecord job)
        : rt_(rt), svc_(svc), run_(run), job_(std::move(job)), root_(normalizeLibraryRootPath(job_.libraryPath)) {}

    void run();

private:
    Result<store::Conn> conn() { return rt_.db().conn(); }
    // The connection of the open write batch, begun on first use.
    Result<store::Conn*> writer();
    // Commits the open batch, if any. A failed commit loses the batch's
    // rows, so the job fails and marks nothing missing.
    Status flushBatch();
    void flushBatchIfDue();

    Status persistScanProgress(const std::string& currentPath, const std::string& errorText);
    void finishScanJob(std::string_view finalStatus);
    void failScanJob(std::string_view message, std::string_view errorText);
    Status prepare();
    // Lists the walk's video files and errors in walk order; true when stopped.
    bool collectWalk(std::vector<WalkEntry>& out);
    void walkEntry(const WalkEntry& e);
    // Starts processing of the next new videos after position from, up to
    // the parallel limit; the results are taken in walk order.
    void processAhead();
    Result<ProcessedVideo> processInTurn(const std::string& path, const std::string& stableID);
    bool resultWithinBatch(const std::string& path, const std::string& stableID);
    bool awaitAhead(const std::optional<Result<ProcessedVideo>>& result,
                    std::optional<std::chrono::steady_clock::time_point> deadline);
    void dropAhead();
    // Returns the cancellation's error when processing was stopped.
    std::optional<Error> handleFile(const std::string& path);
    void fileFailed(const std::string& path, std::string_view logFormat, std::string_view progressLog,
                    const Error& err, const FileFacts* quarantine, const Time& seenAt);
    void afterWalk();
    void personsHandOff();
    void startInitialPersonsRebuildAfterScan(const std::string& finalMessage);
    Status startAutoPersonsRebuild();
    Status startNameCategoriesRebuild();

    TaskRuntime& rt_;
    const ScanServices& svc_;
    const TaskRun& run_;
    ScanJobRecord job_;
    ScanStatus live_;
    std::string root_;

    std::unordered_set<std::string> processed_;
    store::LibraryScanVideoIndex index_;
    std::vector<std::string> nested_;
    // The data folder as the walk meets it: by identity, so that a root
    // named through a link skips it as well.
    std::optional<std::pair<dev_t, ino_t>> dataFolder_;
    std::string ffmpeg_;
    std::string ffprobe_;
    std::vector<FaceClassificationVideoInput> newVideos_;
    std::vector<std::string> unseenCodes_;
    std::vector<std::string> unlistedFolders_;
    bool libraryChanged_ = false;
    bool stopped_ = false;

    // Starting FFprobe and FFmpeg dominates a first scan, so up to
    // parallel_ new videos are processed at once, each on its own thread
    // with its runs one after another. Only processing runs ahead: every
    // decision, count and write stays in walk order on the job's thread.
    // Keyed by stable id, so two copies of one content never write one
    // thumbnail folder at once.
    int parallel_ = 1;
    const std::vector<WalkEntry>* entries_ = nullptr;
    size_t aheadFrom_ = 0;
    size_t aheadCursor_ = 0;
    std::unordered_map<std::string, AheadVideo> ahead_;
    std::shared_ptr<AheadSync> aheadSync_ = std::make_shared<AheadSync>();
    Context aheadCtx_;
    CancelFunc aheadCancel_;

    // Per-file writes go to one immediate transaction for up to kBatchFiles
    // files or kBatchTime, with the job's progress row in the same commit: a
    // crash loses the batch and its progress together, so a resumed job
    // redoes exactly those files. A new video's rows join the batch when its
    // run ahead is done within the batch's time; the batch is committed
    // before any longer wait for a run, before a run on the job's thread and
    // before the walk's end.
    static constexpr int kBatchFiles = 256;
    static constexpr std::chrono::milliseconds kBatchTime{200};
    std::optional<store::Conn> batch_;
    int batchFiles_ = 0;
    std::chrono::steady_clock::time_point batchStart_;
    bool batchLost_ = false;

    std::string personsNote_;
    int64_t facesExtracted_ = 0;
    int64_t personsFormed_ = 0;
    bool firstPersonsRebuildDue_ = false;
};

void copyCounters(store::TaskCounters& to, const store::TaskCounters& from) {
    to.scannedVideos = from.scannedVideos;
    to.updatedVideos = from.updatedVideos;
    to.thumbnailImages = from.thumbnailImages;
    to.failedVideos = from.failedVideos;
}

Status ScanJob::persistScanProgress(const std::string& currentPath, const std::string& errorText) {
    job_.status = store::kStatusRunning;
    job_.currentPath = currentPath;
    job_.message = live_.message;
    job_.error = errorText;
    copyCounters(job_, live_);
    job_.updatedAt = Time::now();
    job_.resetMissingDone = true;
    auto w = writer();
    if (!w) return fail(w.error());
    return store::updateScanJob(**w, job_);
}

Result<store::Conn*> ScanJob::writer() {
    if (batch_) return &*batch_;
    auto c = conn();
    if (!c) return fail(c.error());
    auto begun = store::sqlGuard("begin scan batch", [&] { c->sql().exec("BEGIN IMMEDIATE"); });
    if (!begun) return fail(begun.error());
    batch_.emplace(std::move(*c));
    batchFiles_ = 0;
    batchStart_ = std::chrono::steady_clock::now();
    return &*batch_;
}

Status ScanJob::flushBatch() {
    if (!batch_) return ok();
    auto committed = store::sqlGuard("commit scan batch", [&] { batch_->sql().exec("COMMIT"); });
    if (!committed) {
        // Returning the lease rolls back what is left of the transaction.
        batchLost_ = true;
        if (live_.error.empty()) live_.error = committed.error().message();
        logf("scan job {}: {}", job_.id, committed.error().message());
    }
    batch_.reset();
    batchFiles_ = 0;
    return committed;
}

void ScanJob::flushBatchIfDue() {
    if (!batch_) return;
    if (batchFiles_ < kBatchFiles && std::chrono::steady_clock::now() - batchStart_ < kBatchTime) return;
    (void)flushBatch();
}

void ScanJob::finishScanJob(std::string_view finalStatus) {
    Time now = Time::now();
    job_.status = std::string(finalStatus);
    job_.message = live_.message;
    job_.error = live_.error;
    copyCounters(job_, live_);
    job_.updatedAt = now;
    job_.resetMissingDone = true;
    job_.currentPath.clear();
    if (live_.finishedAt.isZero()) live_.finishedAt = now;
    job_.finishedAt = live_.finishedAt;
    if (auto s = store::updateScanJob(rt_.db(), job_); !s) {
        logf("update final scan job state for {}: {}", job_.id, s.error().message());
    }
    rt_.setStatus(live_);
}

void ScanJob::failScanJob(std::string_view message, std::string_view errorText) {
    live_.running = false;
    live_.message = std::string(message);
    live_.error = std::string(errorText);
    live_.finishedAt = Time::now();
    finishScanJob(store::kStatusFailed);
}

Status ScanJob::prepare() {
    if (auto s = checkLibraryRootBeforeScan(rt_.db(), root_, svc_.dataDir); !s) return s;
    dataFolder_ = dataFolderIdentity(svc_.dataDir);
    auto c = conn();
    if (!c) return fail(c.error());
    if (auto s = store::touchOwnedLibrary(*c, root_, Time::now()); !s) return s;
    auto processed = store::listProcessedPathsForJob(*c, job_.id);
    if (!processed) return fail(processed.error());
    processed_ = std::move(*processed);
    auto index = store::loadLibraryScanVideoIndex(*c, root_);
    if (!index) return fail(index.error());
    index_ = std::move(*index);
    auto nested = store::listNestedLibraryPaths(*c, root_);
    if (!nested) return fail(nested.error());
    nested_ = std::move(*nested);
    return ok();
}

void ScanJob::run() {
    live_ = snapshot(job_);
    if (live_.startedAt.isZero()) live_.startedAt = job_.startedAt = Time::now();
    live_.running = true;
    if (job_.message.empty() || contains(live_.message, "恢复")) live_.message = "正在扫描视频文件";
    rt_.setStatus(live_);

    auto lookPath = [this](std::string_view name) -> Result<std::string> {
        if (!svc_.lookPath) return fail("no tool lookup");
        return svc_.lookPath(name);
    };
    auto ffmpeg = lookPath("ffmpeg");
    if (!ffmpeg) return failScanJob("扫描失败", missingFFmpegMessage(kScanAction));
    auto ffprobe = lookPath("ffprobe");
    if (!ffprobe) return failScanJob("扫描失败", missingFFprobeMessage(kScanAction));
    ffmpeg_ = *ffmpeg;
    ffprobe_ = *ffprobe;
    if (auto s = prepare(); !s) return failScanJob("扫描失败", s.error().message());

    std::vector<WalkEntry> entries;
    bool stopped = collectWalk(entries);
    // A root that cannot be listed (an unplugged drive, no permission) says
    // nothing about its videos: the job fails before anything is marked missing.
    for (const auto& e : entries) {
        if (e.err && e.path == root_) return failScanJob("扫描失败", wrap("list library root", *e.err).message());
    }
    if (!stopped) {
        parallel_ = svc_.parallelVideos > 0
                        ? svc_.parallelVideos
                        : std::clamp(usableCpuCores(), 1, 8);
        std::tie(aheadCtx_, aheadCancel_) = Context::withCancel(run_.ctx);
        entries_ = &entries;
        for (size_t i = 0; i < entries.size() && !stopped_; ++i) {
            if (run_.ctx.done() || batchLost_) {
                stopped = true;
                break;
            }
            flushBatchIfDue();
            if (batchLost_) {
                stopped = true;
                break;
            }
            aheadFrom_ = i;
            processAhead();
            walkEntry(entries[i]);
        }
        dropAhead();
    }
    (void)flushBatch();
    if (stopped || stopped_) {
        stopped_ = true;
        live_.message = taskStoppedMessage(store::kTaskKindScan);
        live_.error = taskStoppedError(store::kTaskKindScan);
    }
    afterWalk();
    if (live_.error.empty() && (!newVideos_.empty() || !unseenCodes_.empty())) personsHandOff();

    Time now = Time::now();
    {
        auto c = conn();
        Status s = c ? store::touchLibraryScan(*c, root_, now) : Status(fail(c.error()));
        if (!s && live_.error.empty()) live_.error = s.error().message();
    }
    live_.running = false;
    live_.finishedAt = now;

    if (!live_.error.empty()) {
        if (!stopped_) live_.message = "扫描失败";
        return finishScanJob(store::kStatusFailed);
    }
    ScanOutcome o;
    o.scannedVideos = live_.scannedVideos;
    o.updatedVideos = live_.updatedVideos;
    o.failedVideos = live_.failedVideos;
    o.libraryChanged = libraryChanged_;
    o.hadWork = !newVideos_.empty() || !unseenCodes_.empty();
    o.personsNote = personsNote_;
    o.firstPersonsRebuildDue = firstPersonsRebuildDue_;
    o.facesExtracted = facesExtracted_;
    o.personsFormed = personsFormed_;
    live_.message = scanCompletionMessage(o);
    finishScanJob(store::kStatusCompleted);

    if (firstPersonsRebuildDue_) {
        rt_.untrackTaskJob(run_);
        startInitialPersonsRebuildAfterScan(live_.message);
    } else if (libraryChanged_) {
        // Untracked first, so the rebuild is not refused as a conflict with this job.
        rt_.untrackTaskJob(run_);
        Status s = startNameCategoriesRebuild();
        if (!s) logf("start name categories rebuild for {}: {}", root_, s.error().message());
    }
}

bool ScanJob::collectWalk(std::vector<WalkEntry>& out) {
    return walkTree(root_, [&](const std::string& path, const struct stat* info, const std::optional<Error>& err) {
        if (run_.ctx.done()) return WalkAction::Stop;
        if (err) {
            WalkEntry failed;
            failed.path = path;
            failed.err = err;
            failed.unlistedFolder = !info || S_ISDIR(info->st_mode);
            out.push_back(std::move(failed));
            return WalkAction::Continue;
        }
        if (S_ISDIR(info->st_mode)) {
            if (path == root_) return WalkAction::Continue;
            if (dataFolder_ && info->st_dev == dataFolder_->first && info->st_ino == dataFolder_->second) {
                return WalkAction::SkipDir;
            }
            std::string norm = normalizeLibraryRootPath(path);
            for (const auto& nested : nested_) {
                if (nested == norm) return WalkAction::SkipDir;
            }
            return WalkAction::Continue;
        }
        if (!isVideoFileExtension(lowerFileExtension(path))) return WalkAction::Continue;
        out.push_back({path, std::nullopt, false, S_ISREG(info->st_mode), static_cast<int64_t>(info->st_size),
                       Time::fromUnix(info->st_mtim.tv_sec, info->st_mtim.tv_nsec).utc()});
        return WalkAction::Continue;
    });
}

void ScanJob::walkEntry(const WalkEntry& e) {
    if (e.err) {
        ++live_.failedVideos;
        logf("walk error for {}: {}", e.path, e.err->message());
        // A folder that could not be listed (or the root) keeps its stored videos.
        if (e.unlistedFolder) unlistedFolders_.push_back(e.path);
        return;
    }
    if (processed_.count(e.path)) return;
    if (handleFile(e.path)) stopped_ = true;
}

void ScanJob::processAhead() {
    if (parallel_ <= 1 || !entries_ || aheadCtx_.done()) return;
    // How far past the current file the guess may look: a rescan's unchanged
    // files cost a hash lookup each here.
    constexpr size_t kWindow = 1024;
    const auto& entries = *entries_;
    aheadCursor_ = std::max(aheadCursor_, aheadFrom_);
    size_t running = 0;
    {
        std::lock_guard g(aheadSync_->mu);
        for (const auto& [id, a] : ahead_) running += a.result->has_value() || *a.commandsDone ? 0 : 1;
    }
    while (running < static_cast<size_t>(parallel_) && ahead_.size() < 2 * static_cast<size_t>(parallel_) &&
           aheadCursor_ < entries.size() && aheadCursor_ < aheadFrom_ + kWindow) {
        const WalkEntry& e = entries[aheadCursor_++];
        if (e.err || processed_.count(e.path)) continue;
        int64_t size = e.size;
        Time modTime = e.modTime;
        if (!e.regular) {
            struct stat st {};
            if (::stat(e.path.c_str(), &st) != 0) continue;
            size = st.st_size;
            modTime = Time::fromUnix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec).utc();
        }
        if (decideIncrementalScan(index_, e.path, size, modTime, "").decision != ScanDecision::NewOrChanged) {
            continue;
        }
        // A guess only: the file's own turn decides again from the same index.
        store::FileStamp now{size, modTime};
        Result<bool> quarantined = [&]() -> Result<bool> {
            if (batch_) return store::isVideoQuarantined(*batch_, root_, e.path, now);
            auto c = conn();
            if (!c) return fail(c.error());
            return store::isVideoQuarantined(*c, root_, e.path, now);
        }();
        if (!quarantined || *quarantined) continue;
        auto fp = fingerprintVideo(e.path);
        if (!fp) continue;
        std::string stableID = libraryScopedStableID(root_, fp->fingerprint);
        if (index_.byStableID.count(stableID) || ahead_.count(stableID)) continue;

        AheadVideo a;
        a.path = e.path;
        a.result = std::make_shared<std::optional<Result<ProcessedVideo>>>();
        a.commandsDone = std::make_shared<bool>(false);
        ProcessVideoInput in{svc_.thumbsDir, root_, e.path, ffmpeg_, ffprobe_, job_.id, {}};
        in.commandsDone = [sync = aheadSync_, done = a.commandsDone] {
            {
                std::lock_guard g(sync->mu);
                *done = true;
                ++sync->freed;
            }
            sync->cv.notify_all();
        };
        try {
            a.worker = std::thread([sync = aheadSync_, slot = a.result, ctx = aheadCtx_, in = std::move(in)] {
                auto r = processVideo(ctx, in);
                {
                    std::lock_guard g(sync->mu);
                    slot->emplace(std::move(r));
                    ++sync->freed;
                }
                sync->cv.notify_all();
            });
        } catch (const std::system_error& err) {
            // No thread to spare: the file is processed in its turn.
            logf("scan job {}: start processing ahead: {}", job_.id, err.what());
            return;
        }
        ahead_.emplace(std::move(stableID), std::move(a));
        ++running;
    }
}

Result<ProcessedVideo> ScanJob::processInTurn(const std::string& path, const std::string& stableID) {
    if (auto found = ahead_.find(stableID); found != ahead_.end()) {
        // The entry stays until its run is over, so the look-ahead below never
        // starts a second run of the same content writing the same folder.
        auto result = found->second.result;  // the map may grow meanwhile
        awaitAhead(*result, std::nullopt);
        auto it = ahead_.find(stableID);
        AheadVideo a = std::move(it->second);
        ahead_.erase(it);
        a.worker.join();
        // Another path with the same content ran ahead: its folder is redone below.
        if (a.path == path) return std::move(**a.result);
    }
    return processVideo(run_.ctx, {svc_.thumbsDir, root_, path, ffmpeg_, ffprobe_, job_.id, {}});
}

// Whether the file's run ahead is done, waiting for it no later than the
// open batch is due (the write lock is held no longer than a batch of
// unchanged files holds it), the other slots kept busy meanwhile.
bool ScanJob::resultWithinBatch(const std::string& path, const std::string& stableID) {
    auto found = ahead_.find(stableID);
    if (!batch_ || found == ahead_.end() || found->second.path != path) return false;
    auto result = found->second.result;
    return awaitAhead(*result, batchStart_ + kBatchTime);
}

// Waits for a run ahead's result, until the deadline when there is one,
// keeping the other slots busy meanwhile; whether the result is there.
bool ScanJob::awaitAhead(const std::optional<Result<ProcessedVideo>>& result,
                         std::optional<std::chrono::steady_clock::time_point> deadline) {
    std::unique_lock lk(aheadSync_->mu);
    while (!result.has_value()) {
        uint64_t seen = aheadSync_->freed;
        lk.unlock();
        processAhead();
        lk.lock();
        if (result.has_value() || aheadSync_->freed != seen) continue;
        if (!deadline) {
            aheadSync_->cv.wait(lk);
        } else if (aheadSync_->cv.wait_until(lk, *deadline) == std::cv_status::timeout) {
            return result.has_value();
        }
    }
    return true;
}

void ScanJob::dropAhead() {
    if (aheadCancel_) aheadCancel_();
    for (auto& [stableID, a] : ahead_) {
        a.worker.join();
        // A folder made for a guess that no row took.
        if (*a.result && **a.result && !index_.byStableID.count(stableID)) {
            std::error_code ec;
            std::filesystem::remove_all(std::filesystem::path(svc_.thumbsDir) / stableID, ec);
        }
    }
    ahead_.clear();
    entries_ = nullptr;
}

void ScanJob::fileFailed(const std::string& path, std::string_view logFormat, std::string_view progressLog,
                         const Error& err, const FileFacts* quarantine, const Time& seenAt) {
    ++live_.failedVideos;
    logf("{} failed for {}: {}", logFormat, path, err.message());
    if (auto s = persistScanProgress(path, ""); !s) {
        logf("update scan job {} after {}: {}", job_.id, progressLog, s.error().message());
    }
    if (quarantine) {
        store::ScanLibraryVideoRecord rec;
        rec.libraryPath = root_;
        rec.currentPath = path;
        rec.fileName = quarantine->fileName;
        rec.stableID = quarantine->stableID;
        rec.uniqueCode = quarantine->uniqueCode;
        rec.fileSize = quarantine->fileSize;
        rec.fileCreatedAt = quarantine->fileCreatedAt;
        rec.modTime = quarantine->modTime;
        auto c = writer();
        Status s = c ? store::upsertVideoQuarantine(**c, err.message(), seenAt, rec) : Status(fail(c.error()));
        if (!s) logf("upsert quarantine failed for {}: {}", path, s.error().message());
    }
    rt_.setStatus(live_);
}

std::optional<Error> ScanJob::handleFile(const std::string& path) {
    Time seenAt = Time::now();
    FileFacts facts;
    facts.fileName = lastPathElement(path);
    // The file's stamp first: a quarantined file that changed since is
    // handled again; one that cannot be read at all stays quarantined.
    struct stat st {};
    int statErr = ::stat(path.c_str(), &st) != 0 ? errno : 0;
    int64_t size = statErr ? 0 : st.st_size;
    Time modTime = statErr ? Time() : Time::fromUnix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec).utc();
    {
        auto c = writer();
        std::optional<store::FileStamp> now;
        if (!statErr) now = store::FileStamp{size, modTime};
        Result<bool> quarantined =
            c ? store::isVideoQuarantined(**c, root_, path, now) : Result<bool>(fail(c.error()));
        if (!quarantined) {
            fileFailed(path, "quarantine lookup", "quarantine lookup failure", quarantined.error(), nullptr, seenAt);
            return std::nullopt;
        }
        if (*quarantined) return std::nullopt;
    }
    ++live_.scannedVideos;
    live_.message = fmt::format("正在检查 {} 个视频", live_.scannedVideos);
    rt_.setStatus(live_);

    if (statErr) {
        fileFailed(path, "stat", "failure", sysError("stat " + path, statErr), &facts, seenAt);
        return std::nullopt;
    }
    Time createdAt = normalizeFileCreatedAt(detectFileCreatedAt(path, &st), modTime);
    facts.fileSize = size;
    facts.modTime = modTime;
    facts.fileCreatedAt = createdAt;

    std::string stableID;
    IncrementalDecision d = decideIncrementalScan(index_, path, size, modTime, "");
    if (d.decision == ScanDecision::NewOrChanged) {
        auto fp = fingerprintVideo(path);
        if (!fp) {
            fileFailed(path, "fingerprint", "fingerprint failure", fp.error(), &facts, seenAt);
            return std::nullopt;
        }
        stableID = libraryScopedStableID(root_, fp->fingerprint);
        d = decideIncrementalScan(index_, path, size, modTime, stableID);
    }

    store::ScannedVideoFileRecord file;
    bool countsAsUpdate = false;
    int64_t thumbCount = 0;
    if (d.decision != ScanDecision::NewOrChanged) {
        store::ScanVideoPtr v = d.video;
        bool known = d.decision == ScanDecision::KnownContent;
        bool preserve = known && shouldPreserveStableVideoPath(v.get(), path, createdAt);
        store::TouchScannedVideo t;
        t.currentPath = preserve ? v->currentPath : path;
        t.fileSize = preserve ? v->fileSize : size;
        t.fileCreatedAt = preserve ? v->fileCreatedAt : createdAt;
        t.modTime = preserve ? v->modTime : modTime;
        t.libraryPath = root_;
        t.jobID = job_.id;
        t.keepUpdateTime = known && v->currentPath == path;
        t.seenAt = seenAt;
        bool moved = known && !preserve && !t.keepUpdateTime;
        {
            auto c = writer();
            Status s = c ? store::touchScannedVideo(**c, v.get(), t) : Status(fail(c.error()));
            if (!s) {
                FileFacts k{facts.fileName, v->stableID, v->uniqueCode, t.fileSize, t.fileCreatedAt, t.modTime};
                fileFailed(path, "touch", "touch failure", s.error(), &k, seenAt);
                return std::nullopt;
            }
        }
        rememberScanVideo(index_, v, v->currentPath);
        if (moved) libraryChanged_ = true;
        file = {v->stableID, v->uniqueCode, lastPathElement(path), path, root_, size, createdAt, modTime, seenAt,
                job_.id};
        countsAsUpdate = moved;
    } else {
        live_.message = fmt::format("正在处理 {} 个视频", live_.scannedVideos);
        rt_.setStatus(live_);
        // FFmpeg takes seconds: nothing may wait on this job's write lock
        // meanwhile. A result that comes while the batch may still stay open
        // is written in it; before a longer wait, or a run on this thread,
        // the batch is committed.
        if (!resultWithinBatch(path, stableID) && !flushBatch()) return std::nullopt;
        auto processed = processInTurn(path, stableID);
        if (!processed) {
            if (run_.ctx.done() && isTaskStopError(processed.error())) return processed.error();
            fileFailed(path, "scan", "failure", processed.error(), &facts, seenAt);
            return std::nullopt;
        }
        const auto& m = processed->metadata;
        {
            auto c = writer();
            Status s = c ? store::upsertVideoAndThumbnails(**c, processed->thumbs, m) : Status(fail(c.error()));
            if (!s) {
                FileFacts k{m.fileName, m.stableID, m.uniqueCode, m.fileSize, m.fileCreatedAt, m.modTime};
                fileFailed(path, "database save", "database failure", s.error(), &k, seenAt);
                return std::nullopt;
            }
        }
        auto rec = std::make_shared<store::ScanLibraryVideoRecord>();
        rec->stableID = m.stableID;
        rec->uniqueCode = m.uniqueCode;
        rec->fileName = m.fileName;
        rec->currentPath = m.currentPath;
        rec->libraryPath = m.libraryPath;
        rec->fileSize = m.fileSize;
        rec->fileCreatedAt = m.fileCreatedAt;
        rec->modTime = m.modTime;
        rec->durationSeconds = m.durationSeconds;
        rec->bitRate = m.bitRate;
        rec->width = m.width;
        rec->height = m.height;
        rec->thumbnailDir = m.thumbnailDir;
        rec->coverThumbnailSlot = m.coverThumbnailSlot;
        rec->updatedAt = m.lastSeenAt;
        rec->lastSeenAt = m.lastSeenAt;
        rec->lastScanJobID = m.lastScanJobID;
        rememberScanVideo(index_, rec, path);
        libraryChanged_ = true;
        newVideos_.push_back({m.uniqueCode, m.fileName, m.currentPath, m.durationSeconds});
        file = {m.stableID, m.uniqueCode, m.fileName, m.currentPath, m.libraryPath, m.fileSize,
                m.fileCreatedAt, m.modTime, m.lastSeenAt, job_.id};
        countsAsUpdate = true;
        thumbCount = processed->thumbCount;
    }

    {
        auto c = writer();
        Status s = c ? store::upsertScannedVideoFile(**c, file) : Status(fail(c.error()));
        if (!s) {
            FileFacts k{facts.fileName, file.stableID, file.uniqueCode, file.fileSize, file.fileCreatedAt,
                        file.modTime};
            fileFailed(path, "save video file", "video file failure", s.error(), &k, seenAt);
            return std::nullopt;
        }
    }
    live_.thumbnailImages += thumbCount;
    processed_.insert(path);
    {
        auto c = writer();
        Status s = c ? store::removeVideoQuarantine(**c, root_, path) : Status(fail(c.error()));
        if (!s) logf("remove quarantine failed for {}: {}", path, s.error().message());
    }
    if (countsAsUpdate) ++live_.updatedVideos;
    if (auto s = persistScanProgress(path, ""); !s) {
        logf("update scan job {} after success: {}", job_.id, s.error().message());
    }
    ++batchFiles_;
    rt_.setStatus(live_);
    return std::nullopt;
}

void ScanJob::afterWalk() {
    // Rows of a lost batch were never written: marking by job id would take
    // those files for deleted.
    if (batchLost_) return;
    auto c = conn();
    if (!c) {
        if (live_.error.empty()) live_.error = c.error().message();
        return;
    }
    Time now = Time::now();
    if (!unlistedFolders_.empty()) {
        auto kept = store::keepLibraryVideosBelowFoldersSeenInJob(*c, root_, unlistedFolders_, job_.id);
        if (!kept && live_.error.empty()) live_.error = kept.error().message();
    }
    auto unseen = store::listLibraryVideoCodesNotSeenInJob(*c, root_, job_.id);
    if (unseen) unseenCodes_ = std::move(*unseen);
    else if (live_.error.empty()) live_.error = unseen.error().message();
    auto marked = store::markLibraryMissingVideosNotSeenInJob(*c, root_, job_.id, now);
    if (!marked) {
        live_.error = marked.error().message();
    } else if (*marked > 0) {
        libraryChanged_ = true;
        live_.updatedVideos += *marked;
    }
    auto files = store::markLibraryMissingVideoFilesNotSeenInJob(*c, root_, job_.id, now);
    if (!files && live_.error.empty()) live_.error = files.error().message();
    newVideos_ = normalizeFaceClassificationVideoInputs(newVideos_);
}

void ScanJob::personsHandOff() {
    auto paused = rt_.hasPausedPersonsTaskForLibrary(root_);
    if (!paused) live_.error = paused.error().message();
    bool isPaused = paused && *paused;
    Result<bool> state = [&]() -> Result<bool> {
        auto c = conn();
        if (!c) return fail(c.error());
        if (!svc_.libraryHasFaceResults) return fail("face results are not available");
        return svc_.libraryHasFaceResults(*c, root_);
    }();
    if (!state) {
        live_.error = state.error().message();
        logf("incremental face refresh failed for {}: {}", root_, state.error().message());
        personsNote_ = state.error().message();
        return;
    }
    if (isPaused) {
        personsNote_ = "存在已暂停的人脸分类任务，等待继续恢复后再处理新增视频";
        return;
    }
    if (!*state && !newVideos_.empty()) {
        firstPersonsRebuildDue_ = true;
        return;
    }
    Status ready = svc_.ensureFaceTaskReady ? svc_.ensureFaceTaskReady() : ok();
    if (!ready) {
        logf("skip incremental face refresh for {}: {}", root_, ready.error().message());
        personsNote_ = ready.error().message();
        return;
    }
    live_.message = "正在按增量视频更新人脸分类";
    rt_.setStatus(live_);
    auto counts = svc_.refreshPersonsIncremental
                      ? svc_.refreshPersonsIncremental(run_.ctx, job_.id, root_, newVideos_, unseenCodes_)
                      : Result<PersonsRefreshCounts>(fail("incremental face refresh is not available"));
    if (counts) {
        facesExtracted_ = counts->facesExtracted;
        personsFormed_ = counts->personsFormed;
        return;
    }
    if (run_.ctx.done() && isTaskStopError(counts.error())) {
        stopped_ = true;
        live_.message = taskStoppedMessage(store::kTaskKindScan);
        live_.error = taskStoppedError(store::kTaskKindScan);
        return;
    }
    logf("incremental face refresh failed for {}: {}", root_, counts.error().message());
    personsNote_ = counts.error().message();
}

Status ScanJob::startAutoPersonsRebuild() {
    if (svc_.startAutoPersonsRebuild) return svc_.startAutoPersonsRebuild(root_);
    if (svc_.ensureFaceTaskReady) {
        if (auto s = svc_.ensureFaceTaskReady(); !s) return s;
    }
    return fail("persons rebuild is not available");
}

Status ScanJob::startNameCategoriesRebuild() {
    if (svc_.startNameCategoriesRebuild) return svc_.startNameCategoriesRebuild(root_);
    auto r = rt_.startTaskJob(root_, store::kTaskKindNameCategories,
                              [](store::Conn& c, const std::string& path, const Time& now) {
                                  return store::createNameCategoriesJob(c, path, now);
                              });
    if (!r) return fail(r.error());
    return ok();
}

// Runs at the end of the runner, after the job's final write and untrack, so
// the persons start is never refused as a conflict with this scan and the
// runtime's runner wait covers it.
void ScanJob::startInitialPersonsRebuildAfterScan(const std::string& finalMessage) {
    for (int i = 0; i < 50 && rt_.isTaskJobTracked(job_); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (auto s = startAutoPersonsRebuild(); !s) {
        logf("start initial persons rebuild for {} after scan {}: {}", root_, job_.id, s.error().message());
        updateTaskJobMessage(rt_.db(), job_.id,
                             fmt::format("{}；但独立人脸分类任务启动失败：{}", finalMessage, s.error().message()));
        return;
    }
    updateTaskJobMessage(rt_.db(), job_.id, fmt::format("{}；已开始独立人脸分类任务", finalMessage));
}

}  // namespace

std::vector<FaceClassificationVideoInput> normalizeFaceClassificationVideoInputs(
    const std::vector<FaceClassificationVideoInput>& inputs) {
    std::vector<FaceClassificationVideoInput> out;
    std::unordered_set<std::string> seen;
    for (const auto& in : inputs) {
        FaceClassificationVideoInput v{trim(in.videoCode), trim(in.videoName), trim(in.currentPath),
                                       in.durationSeconds};
        if (v.videoCode.empty() || !seen.insert(v.videoCode).second) continue;
        out.push_back(std::move(v));
    }
    return out;
}

std::string scanCompletionMessage(const ScanOutcome& o) {
    std::string msg;
    if (o.failedVideos == 0) {
        if (!o.libraryChanged) {
            msg = fmt::format("扫描完成，本轮未发现新增、变更或删除，共快速检查 {} 个视频", o.scannedVideos);
        } else if (!o.hadWork) {
            msg = fmt::format("扫描完成，本轮发现 {} 个新增、变更或删除，已复用现有人脸分类结果", o.updatedVideos);
        } else if (!isBlank(o.personsNote)) {
            msg = fmt::format("扫描完成，本轮发现 {} 个新增、变更或删除，现有人脸分类结果已保留", o.updatedVideos);
        } else if (o.firstPersonsRebuildDue) {
            msg = fmt::format("扫描完成，本轮发现 {} 个新增、变更或删除，首次人脸分类将转入独立任务继续处理",
                              o.updatedVideos);
        } else {
            msg = fmt::format("扫描完成，本轮发现 {} 个新增、变更或删除，提取 {} 张人脸，归类为 {} 个人物",
                              o.updatedVideos, o.facesExtracted, o.personsFormed);
        }
    } else if (o.hadWork) {
        msg = fmt::format("扫描完成，本轮发现 {} 个新增、变更或删除，识别出 {} 个人物，但有 {} 个视频处理失败",
                          o.updatedVideos, o.personsFormed, o.failedVideos);
    } else if (o.libraryChanged) {
        msg = fmt::format("扫描完成，本轮发现 {} 个新增、变更或删除，复用现有人脸分类结果，但有 {} 个视频处理失败",
                          o.updatedVideos, o.failedVideos);
    } else {
        msg = fmt::format("扫描完成，本轮未发现新增、变更或删除，但有 {} 个视频处理失败", o.failedVideos);
    }
    if (!isBlank(o.personsNote)) msg = fmt::format("{}；但人脸分类增量更新未完成：{}", msg, o.personsNote);
    return msg;
}

void updateTaskJobMessage(store::Db& db, int64_t jobID, std::string_view message) {
    if (jobID <= 0 || isBlank(message)) return;
    auto c = db.conn();
    Status s = c ? store::setTaskJobMessage(*c, jobID, message, Time::now()) : Status(fail(c.error()));
    if (!s) logf("update task job {} message: {}", jobID, s.error().message());
}

void scanLibrary(TaskRuntime& rt, const ScanServices& services, const TaskRun& run, ScanJobRecord job) {
    ScanJob(rt, services, run, std::move(job)).run();
    rt.untrackTaskJob(run);
}

TaskRunner makeLibraryScanRunner(ScanServices services) {
    auto shared = std::make_shared<const ScanServices>(std::move(services));
    return [shared](TaskRuntime& rt, const TaskRun& run, ScanJobRecord job) {
        scanLibrary(rt, *shared, run, std::move(job));
    };
}

}  // namespace selvane::scan
