// Start-up preparation of the runtime environment: the Python runtime that
// ships next to the executable is copied into the data directory and
// activated, then the managed FFmpeg is prepared.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include "core/data_paths.hpp"
#include "core/error.hpp"

namespace selvane::runtimeenv {

// Called once by the process entry, with the data paths it resolved.
Status PrepareBundledRuntimeEnv(const DataPaths& paths);
// The same with the executable's folder given ("" prepares FFmpeg only).
Status prepareBundledRuntimeEnvAt(const DataPaths& paths, const std::string& resourceRoot);

// Folder of the running executable, links resolved.
Result<std::string> bundledResourceRoot();
Result<bool> shouldSyncBundledRuntime(const std::string& source, const std::string& active);
// Content, or nullopt when the file does not exist.
Result<std::optional<std::string>> readManifest(const std::string& path);
Status syncBundledManagedRuntime(const std::string& source, const DataPaths& paths);
Status syncBundledDirectory(const std::string& source, const std::string& target);
Status copyDirectoryRecursive(const std::string& source, const std::string& target);
Status copyFile(const std::string& source, const std::string& target, mode_t perm);

}  // namespace selvane::runtimeenv
