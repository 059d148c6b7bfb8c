// Turning an unpacked package into a new versioned install and making it
// the active one. Installs are never changed in place: each goes to a fresh
// folder named by an install id, and only once it is complete (for the
// runtime: its interpreter found) does the pointer file switch to it, so a
// process still using the previous install is not disturbed.
#pragma once

#include <functional>
#include <string>

#include "core/data_paths.hpp"
#include "core/error.hpp"

namespace selvane::ai {

using InstallProgress = std::function<void(const std::string& label, double percent)>;

Result<std::string> installRuntimePackage(const std::string& extracted, const DataPaths& paths,
                                          const InstallProgress& progress);
Result<std::string> installModelCachePackage(const std::string& extracted, const DataPaths& paths,
                                             const InstallProgress& progress);
Result<std::string> locateRuntimePackageRoot(const std::string& extracted);
Result<std::string> locateModelCachePackageRoot(const std::string& extracted);
bool looksLikeRuntimeRoot(const std::string& dir);
bool looksLikeModelCacheRoot(const std::string& dir);
Status replaceDirWithCandidate(const std::string& candidate, const std::string& installDir, int64_t total,
                               const InstallProgress& progress);
Status moveOrCopyDir(const std::string& source, const std::string& dest, int64_t total, const InstallProgress& progress);
void reportInstallProgress(const InstallProgress& progress, std::string_view label, double percent);

}  // namespace selvane::ai
