// The one logger: "YYYY/MM/DD HH:MM:SS message" in local time, to standard
// error and, once the data directory is known, appended to logs/desktop.log.
// Never log a session token, password or a request's query string.
#pragma once

#include <fmt/format.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace selvane {

void logLine(std::string_view message);

template <class... Args>
void logf(fmt::format_string<Args...> format, Args&&... args) {
    logLine(fmt::format(format, std::forward<Args>(args)...));
}

// Adds the log file to the logger's destinations (after standard error).
void addLogFile(int fd);
// Detaches a log file added by addLogFile (before its descriptor is closed).
void removeLogFile(int fd);
// Tests: receive every line (without the prefix). Returns a remover.
std::function<void()> addLogObserver(std::function<void(const std::string&)> fn);

}  // namespace selvane
