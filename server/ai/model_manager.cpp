// The model package job: start, progress, end, resume at start-up and the
// automatic model cache download; the package list cache; readiness gates.
#include "ai/model_manager.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <mutex>
#include <thread>

#include "ai/archive_extract.hpp"
#include "ai/package_download.hpp"
#include "ai/package_install.hpp"
#include "ai/package_signature.hpp"
#include "core/fs_paths.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "runtimeenv/ffmpeg.hpp"
#include "runtimeenv/file_ops.hpp"
#include "runtimeenv/install_roots.hpp"

namespace selvane::ai {

namespace {

// Returned by startModelPackageJob while a job is running; the download and retry routes turn it
// into a 409.
const char* const kBusy = "当前已有下载任务在运行，请稍后重试";

// A total of zero or less (size not known) gives 0 instead of dividing by it; otherwise the ratio
// is clamped to 0–100, e.g. done=25, total=200 gives 12.5, and done=150, total=100 gives 100.
double percentOf(int64_t done, int64_t total) {
    if (total <= 0) return 0;
    return std::clamp(static_cast<double>(done) / static_cast<double>(total) * 100, 0.0, 100.0);
}

// A deadline counts the same as an explicit cancel, so runModelPackageJob records either one as
// "canceled", not "failed".
bool isCancellation(const Error& e) { return e.is(kErrCanceled) || e.is(kErrDeadlineExceeded); }

}  // namespace

// The job starts idle and the package list starts as the built-in list. life_ is a cancelable
// context that stop() cancels to end the start-up tasks; package jobs do not derive from it.
ModelManager::ModelManager(DataPaths paths)
    : paths_(std::move(paths)),
      job_(idleModelPackageJob()),
      pkgs_(configuredModelPackages()),
      life_(Context::withCancel(Context::background())) {}

ModelPackageJobState ModelManager::modelPackageJobSnapshot() const {
    std::shared_lock lk(jobMu_);
    return job_;
}

// The job snapshot is taken first, under the read lock, and the readiness inspection then runs
// against that copy without holding any lock.
AiFeatureReadinessState ModelManager::aiReadinessSnapshot() const {
    return inspectAIFeatureReadiness(paths_, modelPackageJobSnapshot());
}

// Callers that do not use the managed runtime always pass; otherwise the on-disk state is judged
// together with the current job.
Status ModelManager::ensureSubtitleTaskReady(bool usesManagedSubtitleRuntime) const {
    if (!usesManagedSubtitleRuntime) return ok();
    auto r = inspectSubtitleReadiness(paths_, modelPackageJobSnapshot());
    if (!r.ready) return fail(aiTaskBlockedError(r.message));
    return ok();
}

Status ModelManager::ensureFaceTaskReady(bool usesManagedFaceRuntime) const {
    if (!usesManagedFaceRuntime) return ok();
    auto r = inspectFaceReadiness(paths_, modelPackageJobSnapshot());
    if (!r.ready) return fail(aiTaskBlockedError(r.message));
    return ok();
}

// An empty cache falls back to the built-in list, so storing an empty vector makes reads return
// the built-in list again.
std::vector<ModelPackageInfo> ModelManager::cachedModelPackages() const {
    std::shared_lock lk(pkgMu_);
    if (pkgs_.empty()) return configuredModelPackages();
    return pkgs_;
}

// Returns a copy of what was stored, taken under the write lock, so refreshRemoteModelPackageInfos
// can hand back exactly what is now cached.
std::vector<ModelPackageInfo> ModelManager::setCachedModelPackageInfos(std::vector<ModelPackageInfo> pkgs) {
    std::unique_lock lk(pkgMu_);
    pkgs_ = std::move(pkgs);
    return pkgs_;
}

// On success the remote list is merged over the built-in list, not over the previous cache, and it
// replaces the cache.
std::pair<std::vector<ModelPackageInfo>, std::optional<Error>> ModelManager::refreshRemoteModelPackageInfos(
    const Context& ctx) {
    auto remote = fetchModelPackageInfosFromManifest(ctx, modelPackagePlatform());
    if (!remote) return {cachedModelPackages(), remote.error()};
    return {setCachedModelPackageInfos(mergeModelPackageInfos(configuredModelPackages(), *remote)), std::nullopt};
}

// The refresh error is dropped: the lookup runs against whichever list came back, which is the
// cached list when the fetch failed.
Result<ModelPackageInfo> ModelManager::findModelPackageInfo(std::string_view target) {
    auto [ctx, cancel] = scoped(Context::withTimeout(Context::background(), std::chrono::seconds(5)));
    auto [list, err] = refreshRemoteModelPackageInfos(ctx);
    return ai::findModelPackageInfo(target, list);
}

// The caller must hold jobMu_ exclusively. Nothing is written when no resume state can be built
// from the job, and a failed write is ignored.
void ModelManager::writeResumeLocked() {
    if (auto r = buildModelPackageResumeState(job_)) (void)writeModelPackageResumeState(paths_, *r);
}

// The running check and the new job are installed under one exclusive lock, so two concurrent
// starts cannot both pass. The job's context derives from background, not life_, so stop() does
// not end it; only cancelModelPackageJob does.
Status ModelManager::startModelPackageJob(const ModelPackageInfo& pkg) {
    std::unique_lock lk(jobMu_);
    if (job_.running) return fail(kBusy);
    auto [ctx, cancel] = Context::withCancel(Context::background());
    cancel_ = cancel;
    ModelPackageJobState j;
    j.running = true;
    j.status = "downloading";
    j.message = "准备下载";
    j.target = pkg.target;
    j.startedAt = j.updatedAt = Time::now();
    j.packageURL = pkg.url;
    j.expectedSha256 = pkg.sha256;
    j.signature = pkg.signature;
    j.expectedKeyID = pkg.expectedKeyId;
    j.downloadPath = modelPackageDownloadPath(modelPackageTempDir(paths_), pkg);
    applyModelPackageStageProgress(j, "downloading", 0);
    job_ = std::move(j);
    writeResumeLocked();
    // No resume record is passed, so the download path comes from the package. The thread's first
    // lock in setModelPackageDownloadPath waits until this method releases jobMu_.
    launch(ctx, std::nullopt, pkg);
    return ok();
}

// The thread keeps a shared reference, so the manager outlives the job. The manager must already
// be owned by a shared_ptr for shared_from_this. The thread is detached, so neither stop() nor the
// destructor waits for it.
void ModelManager::launch(Context ctx, std::optional<ModelPackageResumeState> record, ModelPackageInfo pkg) {
    std::thread([self = shared_from_this(), ctx, record = std::move(record), pkg = std::move(pkg)] {
        self->runModelPackageJob(ctx, record, pkg);
    }).detach();
}

// The cancel function is copied under the lock and called outside it. It only signals: the job
// thread notices through its context and ends as "canceled" later, so true means "requested", not
// "ended".
bool ModelManager::cancelModelPackageJob() {
    CancelFunc fn;
    bool running = false;
    {
        std::unique_lock lk(jobMu_);
        fn = cancel_;
        running = job_.running;
    }
    if (!running || !fn) return false;
    fn();
    return true;
}

void ModelManager::runModelPackageJob(const Context& ctx, std::optional<ModelPackageResumeState> record,
                                      ModelPackageInfo pkg) {
    auto r = downloadAndInstallModelPackage(ctx, record, pkg);
    if (!r.err) {
        finishModelPackageJob("succeeded", "下载并安装完成", "", r.digest);
    } else if (isCancellation(*r.err)) {
        finishModelPackageJob("canceled", "任务已取消", "", "");
    } else {
        finishModelPackageJob("failed", "下载或安装失败", r.err->message(), r.digest);
    }
}

// The stages run in order: download, SHA256, signature, extraction, install. Each exit returns the
// digest known so far, so a failed job still records the hash it actually got.
ModelManager::StepsResult ModelManager::downloadAndInstallModelPackage(
    const Context& ctx, const std::optional<ModelPackageResumeState>& record, const ModelPackageInfo& pkg) {
    std::string tmp = modelPackageTempDir(paths_);
    if (auto s = mkdirAll(tmp, 0755); !s) return {"", wrap("create model manager temp dir", s.error())};
    std::string archive = modelPackageDownloadPath(tmp, pkg);
    // When resuming, the recorded archive path and total size are reused, so the download
    // continues into the same file.
    if (record && !isBlank(record->downloadPath)) archive = record->downloadPath;
    // Publishes the path and package fields to the job and the resume file before downloading, so
    // a restart during the download resumes the same file.
    setModelPackageDownloadPath(archive, pkg);
    setModelPackageProgress("downloading", "正在下载", 0, 0, 0);

    auto dl = downloadModelPackageToPath(
        ctx, archive, record ? record->totalBytes : 0,
        [&](int64_t done, int64_t total) {
            setModelPackageProgress("downloading", "正在下载", done, total, percentOf(done, total));
        },
        pkg);
    if (dl.err) return {dl.got.sha256, dl.err};
    int64_t n = dl.got.bytes;
    std::string digest = dl.got.sha256;

    // The percent values are stage-relative. The hash check reaches 20 and 40, and the signature
    // callback maps x from 0–100 onto 40–100, e.g. x=50 gives 70.
    setModelPackageProgress("verifying", "正在校验哈希", n, n, 20);
    // Both sides are normalized, so differences in hex form alone do not fail. A mismatch returns
    // the actual digest so the job can show it.
    if (normalizeHex(digest) != normalizeHex(pkg.sha256))
        return {digest, Error(fmt::format("SHA256 校验失败，期望 {}，实际 {}", normalizeHex(pkg.sha256),
                                          normalizeHex(digest)))};
    setModelPackageProgress("verifying", "SHA256 校验通过", n, n, 40);
    auto sig = verifyModelPackageSignature(
        digest,
        [&](const std::string& label, double x) {
            std::string l = trim(label);
            setModelPackageProgress("verifying", l.empty() ? "正在校验签名" : l, n, n, 40 + 0.6 * x);
        },
        pkg);
    if (!sig) return {digest, sig.error()};
    setModelPackageProgress("verifying", "校验完成", n, n, 100);
    // Cancellation is checked between stages because signature verification is not given the
    // context.
    if (auto e = ctx.err()) return {digest, *e};

    setModelPackageProgress("extracting", "正在解压安装包", n, n, 0);
    // Each target has its own extraction folder. It is wiped first so that files left by an
    // earlier attempt do not mix into this one; a failed removal is ignored.
    std::string extract = joinPath(tmp, "extract-" + pkg.target);
    (void)runtimeenv::removeAll(extract);
    if (auto s = mkdirAll(extract, 0755); !s) return {digest, wrap("create extract dir", s.error())};
    auto ex = extractArchiveContext(ctx, archive, extract, [&](int64_t done, int64_t total) {
        setModelPackageProgress("extracting", "正在解压安装包", n, n, percentOf(done, total));
    });
    if (!ex) return {digest, ex.error()};
    // This is the last cancellation check. From here the install runs to its end even if the
    // context is canceled.
    if (auto e = ctx.err()) return {digest, *e};

    // Installation does not look at cancellation: once the files move, the
    // install runs to its end.
    setModelPackageProgress("installing", "准备安装", n, n, 0);
    std::string fallback = pkg.target == kTargetRuntime ? "正在安装 Runtime" : "正在安装模型缓存";
    auto onInstall = [&](const std::string& label, double x) {
        std::string l = trim(label);
        setModelPackageProgress("installing", l.empty() ? fallback : l, n, n, x);
    };
    Result<std::string> installed;
    // An unknown target returns before any install and leaves both the archive and the extraction
    // folder on disk.
    if (pkg.target == kTargetRuntime) installed = installRuntimePackage(extract, paths_, onInstall);
    else if (pkg.target == kTargetModelCache) installed = installModelCachePackage(extract, paths_, onInstall);
    else return {digest, Error(fmt::format("unsupported package target: {}", pkg.target))};
    // On an install failure the downloaded archive and the extracted files are left in place.
    if (!installed) return {digest, installed.error()};
    setModelPackageProgress("installing", "正在安装", n, n, 100);
    // Cleanup happens only after a successful install, and failures to remove are ignored.
    std::remove(archive.c_str());
    (void)runtimeenv::removeAll(extract);
    return {digest, std::nullopt};
}

void ModelManager::setModelPackageDownloadPath(const std::string& path, const ModelPackageInfo& pkg) {
    std::unique_lock lk(jobMu_);
    job_.target = pkg.target;
    job_.packageURL = pkg.url;
    job_.expectedSha256 = pkg.sha256;
    job_.signature = pkg.signature;
    job_.expectedKeyID = pkg.expectedKeyId;
    job_.downloadPath = path;
    writeResumeLocked();
}

// Called from the download callback, so the job and the resume file are rewritten as often as the
// downloader reports bytes.
void ModelManager::setModelPackageProgress(std::string_view status, std::string_view message, int64_t done,
                                           int64_t total, double percent) {
    std::unique_lock lk(jobMu_);
    job_.status = status;
    job_.message = trim(message);
    job_.downloadedBytes = done;
    job_.totalBytes = total;
    applyModelPackageStageProgress(job_, status, percent);
    job_.updatedAt = Time::now();
    writeResumeLocked();
}

// Clears running and cancel_ together, so a later cancel returns false. The digest is normalized,
// and progress is forced to 100 only on success; a failed or canceled job keeps its last progress.
// The resume file is deleted after the lock is released.
void ModelManager::finishModelPackageJob(std::string_view status, std::string_view message, std::string_view error,
                                         std::string_view digest) {
    std::string target;
    {
        std::unique_lock lk(jobMu_);
        job_.running = false;
        job_.status = status;
        job_.message = trim(message);
        job_.error = trim(error);
        job_.actualSha256 = normalizeHex(digest);
        if (status == "succeeded") applyModelPackageStageProgress(job_, status, 100);
        job_.updatedAt = job_.finishedAt = Time::now();
        cancel_ = nullptr;
        target = job_.target;
    }
    (void)removeModelPackageResumeState(paths_, target);
}

// Only the first resume record is restored. A record lacking a target, URL or SHA256 is deleted.
// If a job is already running, this returns ok and leaves the record on disk. The restored job
// shows the recorded stage and progress until the thread updates them, and the record is passed on
// so the same archive path and size are reused.
Status ModelManager::restoreModelPackageJob() {
    auto records = listModelPackageResumeStates(paths_);
    if (!records) return fail(records.error());
    if (records->empty()) return ok();
    auto rec = records->front();
    if (isBlank(rec.target) || isBlank(rec.packageUrl) || isBlank(rec.expectedSha256)) {
        (void)removeModelPackageResumeState(paths_, rec.target);
        return ok();
    }
    ModelPackageInfo pkg{rec.target, "", rec.packageUrl, rec.expectedSha256, rec.signature, rec.expectedKeyId};
    std::unique_lock lk(jobMu_);
    if (job_.running) return ok();
    auto [ctx, cancel] = Context::withCancel(Context::background());
    cancel_ = cancel;
    ModelPackageJobState j;
    j.running = true;
    j.target = rec.target;
    j.status = rec.status;
    j.message = trim(rec.message).empty() ? "正在恢复下载任务" : trim(rec.message);
    j.downloadedBytes = rec.downloadedBytes;
    j.totalBytes = rec.totalBytes;
    j.stageLabel = rec.stageLabel;
    j.stageIndex = rec.stageIndex;
    j.stageCount = rec.stageCount;
    j.stageProgress = rec.stageProgress;
    j.overallProgress = rec.overallProgress;
    j.startedAt = rec.startedAt;
    j.updatedAt = rec.updatedAt;
    j.packageURL = rec.packageUrl;
    j.expectedSha256 = rec.expectedSha256;
    j.signature = rec.signature;
    j.expectedKeyID = rec.expectedKeyId;
    j.downloadPath = rec.downloadPath;
    job_ = std::move(j);
    launch(ctx, rec, pkg);
    return ok();
}

// The deadline runs from entry and covers both waits together. While ffmpeg is downloading, it
// polls every interval until the deadline. After that it waits for any other job to end, and
// returns at once if the running job already targets the model cache. A false return from
// ctx.sleep means the context ended, as stop() does.
void ModelManager::autoDownloadModelCacheAfterFFmpeg(const Context& ctx, const std::function<bool()>& ffmpegDownloading,
                                                     std::chrono::milliseconds interval,
                                                     std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    auto cacheInstalled = [&] { return looksLikeModelCacheRoot(runtimeenv::ManagedModelCacheRoot(paths_)); };
    for (;;) {
        if (cacheInstalled()) return;
        if (ffmpegDownloading()) {
            if (std::chrono::steady_clock::now() > deadline) {
                logLine("model manager: skip auto-download model cache because ffmpeg preparation did not finish before timeout");
                return;
            }
            if (!ctx.sleep(interval)) return;
            continue;
        }
        auto job = modelPackageJobSnapshot();
        // No job is running and ffmpeg is idle, so the loop leaves without checking the deadline.
        if (!job.running) break;
        if (job.target == kTargetModelCache) return;
        if (std::chrono::steady_clock::now() > deadline) {
            logLine("model manager: skip auto-download model cache because another model package job is still running");
            return;
        }
        if (!ctx.sleep(interval)) return;
    }
    auto pkg = findModelPackageInfo(kTargetModelCache);
    if (!pkg) {
        logLine(fmt::format("model manager: skip auto-download model cache: {}", pkg.error().message()));
        return;
    }
    // A busy or failed start is not logged when the model cache turns out to be installed by then.
    if (auto st = startModelPackageJob(*pkg); !st) {
        if (cacheInstalled()) return;
        logLine(fmt::format("model manager: skip auto-download model cache: {}", st.error().message()));
        return;
    }
    logLine("model manager: auto-started model cache download after ffmpeg preparation");
}

// If the last reference is dropped inside a start-up task, the destructor runs on that task's own
// thread; a thread cannot join itself, so that one is detached.
ModelManager::~ModelManager() {
    std::lock_guard g(startupMu_);
    for (auto& t : startup_) {
        if (!t.joinable()) continue;
        if (t.get_id() == std::this_thread::get_id()) t.detach();
        else t.join();
    }
}

// The thread starts running the task as soon as it is placed in the list.
void ModelManager::startStartupTask(std::function<void()> task) {
    std::lock_guard g(startupMu_);
    startup_.emplace_back(std::move(task));
}

// The loop sleeps on life_'s context, so stop() ends its waiting. It checks every 2 seconds and
// gives up after 45 minutes.
void ModelManager::startManagedModelCacheAutoDownload() {
    startStartupTask([self = shared_from_this(), ctx = life_.first] {
        DataPaths paths = self->paths_;
        self->autoDownloadModelCacheAfterFFmpeg(
            ctx, [paths] { return runtimeenv::InspectManagedFFmpegState(paths).downloading; },
            std::chrono::seconds(2), std::chrono::minutes(45));
    });
}

void ModelManager::startRemoteListRefresh() {
    startStartupTask([self = shared_from_this(), life = life_.first] {
        // The 5-second timeout derives from life_, so stop() also cuts the fetch short.
        auto [ctx, cancel] = scoped(Context::withTimeout(life, std::chrono::seconds(5)));
        auto [list, err] = self->refreshRemoteModelPackageInfos(ctx);
        if (err)
            logLine(fmt::format("model manager: refresh remote package manifest failed, using embedded metadata: {}",
                                err->message()));
    });
}

// Cancels life_ first so that sleeping or fetching tasks wake up. It then takes the list under the
// lock and joins outside it. The package job is not canceled, and the destructor later finds an
// empty list.
void ModelManager::stop() {
    if (life_.second) life_.second();
    std::vector<std::thread> tasks;
    {
        std::lock_guard g(startupMu_);
        tasks.swap(startup_);
    }
    for (auto& t : tasks) {
        if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
        else if (t.joinable()) t.detach();
    }
}

}  // namespace selvane::ai
