// Job snapshot and readiness gates of the model manager.
#include "ai/model_manager.hpp"

#include <mutex>

namespace selvane::ai {

ModelManager::ModelManager(DataPaths paths) : paths_(std::move(paths)), job_(idleModelPackageJob()) {}

ModelPackageJobState ModelManager::modelPackageJobSnapshot() const {
    std::shared_lock lk(jobMu_);
    return job_;
}

AiFeatureReadinessState ModelManager::aiReadinessSnapshot() const {
    return inspectAIFeatureReadiness(paths_, modelPackageJobSnapshot());
}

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

}  // namespace selvane::ai
