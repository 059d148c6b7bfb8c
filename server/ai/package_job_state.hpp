// The one model package job as clients and the resume file see it. Kept in
// its own header so readiness checks can take a snapshot without pulling in
// the job's machinery.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/json.hpp"
#include "core/time.hpp"

namespace selvane::ai {

inline constexpr std::string_view kTargetRuntime = "runtime";
inline constexpr std::string_view kTargetModelCache = "model_cache";

struct ModelPackageJobState {
    std::string target;
    bool running = false;
    std::string status;
    std::string message;
    std::string error;
    int64_t downloadedBytes = 0;
    int64_t totalBytes = 0;
    std::string stageLabel;
    int stageIndex = 0;
    int stageCount = 0;
    double stageProgress = 0;
    double overallProgress = 0;
    std::string actualSha256;
    std::optional<Time> startedAt;
    std::optional<Time> updatedAt;
    std::optional<Time> finishedAt;
    // Never sent to clients: the address, digest, signature, key id and
    // archive path stay on the server (the resume file keeps them).
    std::string packageURL;
    std::string expectedSha256;
    std::string signature;
    std::string expectedKeyID;
    std::string downloadPath;

    json::object toJSON() const;
};

// The state before any job since the process started.
ModelPackageJobState idleModelPackageJob();

}  // namespace selvane::ai
