// Whether the subtitle, title and face features can run now, and the paths
// and environment that point an interpreter at the managed runtime and the
// active model cache. Nothing is cached: every question reads the disk and
// a snapshot of the package job again, so an install that just switched its
// pointer file is seen by the next call. Readiness never fails; a file-system
// error reads as "missing".
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "ai/package_job_state.hpp"
#include "core/data_paths.hpp"
#include "core/error.hpp"
#include "core/json.hpp"

namespace selvane::ai {

struct AiCapabilityReadiness {
    bool ready = false;
    bool blocking = false;
    std::string code;
    std::string message;

    json::object toJSON() const;
};

struct AiFeatureReadinessState {
    AiCapabilityReadiness subtitle;
    AiCapabilityReadiness title;
    AiCapabilityReadiness face;

    json::object toJSON() const;
};

// A task refused because its feature is not ready; the text is the
// feature's readiness message, unchanged. Start routes answer it with 409.
extern const ErrorKind kErrAiTaskBlocked;
Error aiTaskBlockedError(std::string message);

struct ModelRuntimeState {
    std::string rootPath;
    std::string pythonPath;
    bool installed = false;
    bool pythonExists = false;

    json::object toJSON() const;
};

struct ModelCacheState {
    std::string rootPath;
    bool installed = false;
    std::string manifestPath;
    bool manifestExists = false;
    std::map<std::string, std::string> manifest;
    std::string huggingFaceHome;
    std::string huggingFaceCache;
    std::string insightFaceHome;

    json::object toJSON() const;
};

AiFeatureReadinessState inspectAIFeatureReadiness(const DataPaths& paths, const ModelPackageJobState& job);
AiCapabilityReadiness inspectSubtitleReadiness(const DataPaths& paths, const ModelPackageJobState& job);
AiCapabilityReadiness inspectTitleReadiness(const DataPaths& paths, const ModelPackageJobState& job);
AiCapabilityReadiness inspectFaceReadiness(const DataPaths& paths, const ModelPackageJobState& job);

// The interpreter of the active runtime, whether or not it exists.
std::string managedRuntimePythonForDataDir(const DataPaths& paths);
// The interpreter when it exists as a file; otherwise an error asking the
// user to install the runtime package first.
Result<std::string> resolveManagedRuntimePython(const DataPaths& paths);

struct ModelCachePaths {
    std::string huggingFaceHome;
    std::string huggingFaceCache;
    std::string insightFaceHome;
};
ModelCachePaths managedModelCachePaths(const DataPaths& paths);
// HF_HOME, HF_HUB_CACHE, HUGGINGFACE_HUB_CACHE, TRANSFORMERS_CACHE and
// INSIGHTFACE_HOME as NAME=value, for every interpreter process we start.
std::vector<std::string> managedModelCacheProcessEnv(const DataPaths& paths);

ModelRuntimeState inspectModelRuntimeState(const DataPaths& paths);
ModelCacheState inspectModelCacheState(const DataPaths& paths);

// key=value lines; found is false for a missing file (empty map) and for an
// unreadable one (the map then holds "_error").
struct SimpleManifest {
    std::map<std::string, std::string> entries;
    bool found = false;
};
SimpleManifest readSimpleManifest(const std::string& path);

// Exists (links followed) and is a directory; any error counts as false.
bool dirExists(const std::string& path);

// The site-packages folders of a runtime root that exist.
std::vector<std::string> managedRuntimeSitePackagesDirs(const std::string& runtimeRoot);

}  // namespace selvane::ai
