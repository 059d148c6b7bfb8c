// The model package job's stage arithmetic and its resume file. A resume
// file lives from a job's start to its end, so one survives only when the
// process stopped while a job ran; the next start picks the newest up again.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "ai/package_catalogue.hpp"
#include "ai/package_job_state.hpp"
#include "core/data_paths.hpp"
#include "core/error.hpp"

namespace selvane::ai {

// Fills the stage fields for a status at a percent of its stage; failed and
// canceled keep the stage in which the job stopped.
void applyModelPackageStageProgress(ModelPackageJobState& job, std::string_view status, double percent);

struct ModelPackageResumeState {
    std::string target;
    std::string status;
    std::string message;
    int64_t downloadedBytes = 0;
    int64_t totalBytes = 0;
    std::string stageLabel;
    int stageIndex = 0;
    int stageCount = 0;
    double stageProgress = 0;
    double overallProgress = 0;
    std::string packageUrl;
    std::string expectedSha256;
    std::string signature;
    std::string expectedKeyId;
    std::string downloadPath;
    Time startedAt;
    Time updatedAt;

    json::object toJSON() const;
};

std::string modelPackageTempDir(const DataPaths& paths);
std::string modelPackageDownloadPath(const std::string& folder, const ModelPackageInfo& pkg);
std::string modelPackageResumePath(const DataPaths& paths, std::string_view target);

std::optional<ModelPackageResumeState> buildModelPackageResumeState(const ModelPackageJobState& job);
Status writeModelPackageResumeState(const DataPaths& paths, const ModelPackageResumeState& record);
Status removeModelPackageResumeState(const DataPaths& paths, std::string_view target);
// Newest updatedAt first.
Result<std::vector<ModelPackageResumeState>> listModelPackageResumeStates(const DataPaths& paths);

}  // namespace selvane::ai
