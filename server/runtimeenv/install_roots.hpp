// Versioned install folders of the Python runtime and the model cache, and
// the pointer files that name the active one.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace selvane::runtimeenv {

std::string ManagedRuntimeLegacyRoot(std::string_view dataDir);
std::string ManagedRuntimeInstallBase(std::string_view dataDir);
std::string ManagedRuntimePointerPath(std::string_view dataDir);
std::string ManagedRuntimeVersionedRoot(std::string_view dataDir, std::string_view installID);
// Active runtime root; reads the pointer file on every call.
std::string ManagedRuntimeRoot(std::string_view dataDir);

std::string ManagedModelCacheLegacyRoot(std::string_view dataDir);
std::string ManagedModelCacheInstallBase(std::string_view dataDir);
std::string ManagedModelCachePointerPath(std::string_view dataDir);
std::string ManagedModelCacheVersionedRoot(std::string_view dataDir, std::string_view installID);
std::string ManagedModelCacheRoot(std::string_view dataDir);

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
