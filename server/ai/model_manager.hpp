// The model manager of the application object: the one model package job
// under its lock, and the readiness of the AI features read against it.
// Readiness callers (persons, subtitles, name categories, the scanner) take
// this object, not the application object.
#pragma once

#include <shared_mutex>

#include "ai/package_job_state.hpp"
#include "ai/readiness.hpp"
#include "core/context.hpp"
#include "core/data_paths.hpp"
#include "core/error.hpp"

namespace selvane::ai {

class ModelManager {
public:
    explicit ModelManager(DataPaths paths);

    const DataPaths& paths() const { return paths_; }

    // A copy of the job, taken under the read lock.
    ModelPackageJobState modelPackageJobSnapshot() const;
    AiFeatureReadinessState aiReadinessSnapshot() const;

    // An aiTaskBlockedError with the feature's message when the caller runs
    // the feature on the managed runtime and it is not ready; otherwise ok.
    Status ensureSubtitleTaskReady(bool usesManagedSubtitleRuntime) const;
    Status ensureFaceTaskReady(bool usesManagedFaceRuntime) const;

private:
    DataPaths paths_;
    mutable std::shared_mutex jobMu_;
    ModelPackageJobState job_;
    CancelFunc cancel_;
};

}  // namespace selvane::ai
