// The model manager of the application object: the one model package job
// under its lock, the cached package list, and the readiness of the AI
// features read against the job. Readiness callers (persons, subtitles,
// name categories, the scanner) take this object, not the application
// object. Background tasks hold a reference to it, so it outlives them.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <shared_mutex>
#include <vector>

#include "ai/package_catalogue.hpp"
#include "ai/package_job.hpp"
#include "ai/package_job_state.hpp"
#include "ai/readiness.hpp"
#include "core/context.hpp"
#include "core/data_paths.hpp"
#include "core/error.hpp"

namespace selvane::ai {

class ModelManager : public std::enable_shared_from_this<ModelManager> {
public:
    explicit ModelManager(DataPaths paths);
    // Joins the start-up tasks that have ended (or detaches the one that
    // drops the last reference).
    ~ModelManager();

    const DataPaths& paths() const { return paths_; }

    // A copy of the job, taken under the read lock.
    ModelPackageJobState modelPackageJobSnapshot() const;
    AiFeatureReadinessState aiReadinessSnapshot() const;

    // An aiTaskBlockedError with the feature's message when the caller runs
    // the feature on the managed runtime and it is not ready; otherwise ok.
    Status ensureSubtitleTaskReady(bool usesManagedSubtitleRuntime) const;
    Status ensureFaceTaskReady(bool usesManagedFaceRuntime) const;

    // Package list: the last merged list, the built-in one until a refresh.
    std::vector<ModelPackageInfo> cachedModelPackages() const;
    std::vector<ModelPackageInfo> setCachedModelPackageInfos(std::vector<ModelPackageInfo> pkgs);
    // On failure: the cached list with the error; the cache stays.
    std::pair<std::vector<ModelPackageInfo>, std::optional<Error>> refreshRemoteModelPackageInfos(const Context& ctx);
    // Refreshes for up to 5 seconds, then looks the target up.
    Result<ModelPackageInfo> findModelPackageInfo(std::string_view target);

    // "当前已有下载任务在运行，请稍后重试" while a job runs.
    Status startModelPackageJob(const ModelPackageInfo& pkg);
    // Calls the running job's cancel function; false when none runs.
    bool cancelModelPackageJob();
    Status restoreModelPackageJob();
    void startManagedModelCacheAutoDownload();
    // Start-up refresh of the package list in the background (5 s limit).
    void startRemoteListRefresh();
    // Ends the automatic download's waiting; a running job is left to the
    // resume file.
    void stop();

    // The automatic download's loop, with its pieces given (tests pass
    // their own reader, interval and limit).
    void autoDownloadModelCacheAfterFFmpeg(const Context& ctx, const std::function<bool()>& ffmpegDownloading,
                                           std::chrono::milliseconds interval, std::chrono::milliseconds limit);

private:
    void runModelPackageJob(const Context& ctx, std::optional<ModelPackageResumeState> record, ModelPackageInfo pkg);
    struct StepsResult {
        std::string digest;
        std::optional<Error> err;
    };
    StepsResult downloadAndInstallModelPackage(const Context& ctx, const std::optional<ModelPackageResumeState>& record,
                                               const ModelPackageInfo& pkg);
    void setModelPackageDownloadPath(const std::string& path, const ModelPackageInfo& pkg);
    void setModelPackageProgress(std::string_view status, std::string_view message, int64_t done, int64_t total,
                                 double percent);
    void finishModelPackageJob(std::string_view status, std::string_view message, std::string_view error,
                               std::string_view digest);
    void writeResumeLocked();
    void launch(Context ctx, std::optional<ModelPackageResumeState> record, ModelPackageInfo pkg);

    DataPaths paths_;
    mutable std::shared_mutex jobMu_;
    ModelPackageJobState job_;
    CancelFunc cancel_;

    mutable std::shared_mutex pkgMu_;
    std::vector<ModelPackageInfo> pkgs_;

    std::pair<Context, CancelFunc> life_;
    // The start-up tasks (list refresh, automatic model-cache download):
    // stop() ends and joins them, so none outlives the application object.
    std::mutex startupMu_;
    std::vector<std::thread> startup_;
    void startStartupTask(std::function<void()> task);
};

}  // namespace selvane::ai
