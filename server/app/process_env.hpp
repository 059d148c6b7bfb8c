// What the process needs before anything else exists: the log file, host
// and port from the environment, and the LAN address.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/data_paths.hpp"
#include "core/error.hpp"

namespace selvane::app {

// Appends every later log line to paths.desktopLog as well (folder 0700,
// file 0600). The closer detaches the file from the logger and closes it.
// Blank paths: nothing is set up.
Result<std::function<void()>> SetupDesktopFileLogging(const DataPaths& paths);

// Trimmed environment value, or the fallback when that is empty.
std::string envOrDefault(std::string_view name, std::string_view fallback);
// Leading decimal integer of the trimmed value (optional sign, trailing text
// ignored); the fallback when none can be read or it is not above 0.
int64_t envOrDefaultInt(std::string_view name, int64_t fallback);

// First IPv4 address of an up, non-loopback interface; "" when none.
std::string localIPv4();

}  // namespace selvane::app
