// Versioned install folders of the Python runtime and the model cache, and
// the pointer files that name the active one; all under the data paths
// resolved at start.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/data_paths.hpp"
#include "core/error.hpp"

namespace selvane::runtimeenv {

std::string ManagedRuntimeLegacyRoot(const DataPaths& paths);
std::string ManagedRuntimeInstallBase(const DataPaths& paths);
std::string ManagedRuntimePointerPath(const DataPaths& paths);
std::string ManagedRuntimeVersionedRoot(const DataPaths& paths, std::string_view installID);
// Active runtime root; reads the pointer file on every call.
std::string ManagedRuntimeRoot(const DataPaths& paths);

std::string ManagedModelCacheLegacyRoot(const DataPaths& paths);
std::string ManagedModelCacheInstallBase(const DataPaths& paths);
std::string ManagedModelCachePointerPath(const DataPaths& paths);
std::string ManagedModelCacheVersionedRoot(const DataPaths& paths, std::string_view installID);
std::string ManagedModelCacheRoot(const DataPaths& paths);

// "<prefix>-<pid>-<unix nanoseconds>"; prefix "install" when blank.
std::string NewManagedInstallID(std::string_view prefix);
// Switches the pointer to the id by writing "<id>\n" and renaming it into place.
Status WriteManagedInstallPointer(const std::string& pointerPath, std::string_view installID);

std::string resolveManagedInstallRoot(const std::string& pointerPath, const std::string& installBase,
                                      const std::string& legacyRoot);
std::optional<std::string> readManagedInstallPointer(const std::string& pointerPath, const std::string& installBase);
// Strictly inside base (the base itself is not).
bool pathWithinBase(std::string_view path, std::string_view base);

// The interpreter of a runtime root: venv/bin/python.
std::string bundledPythonPath(std::string_view root);

}  // namespace selvane::runtimeenv
