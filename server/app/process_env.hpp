// What the process needs before anything else exists: the data directory,
// the log file, host and port from the environment, and the LAN address.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/fs_paths.hpp"  // mkdirAll, resolveDataDir

namespace selvane::app {

// <dataDir>/logs/desktop.log; "" for a blank data directory.
std::string DesktopLogPath(std::string_view dataDir);

// Appends every later log line to the log file as well. The closer detaches
// the file from the logger and closes it.
Result<std::function<void()>> SetupDesktopFileLogging(std::string_view dataDir);

// Trimmed environment value, or the fallback when that is empty.
std::string envOrDefault(std::string_view name, std::string_view fallback);
// Leading decimal integer of the trimmed value (optional sign, trailing text
// ignored); the fallback when none can be read or it is not above 0.
int64_t envOrDefaultInt(std::string_view name, int64_t fallback);

// First IPv4 address of an up, non-loopback interface; "" when none.
std::string localIPv4();

}  // namespace selvane::app
