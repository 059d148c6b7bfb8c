// The process entry's pieces: command-line flags, the autostart answers,
// the launch decision, and what to do when the port is already taken.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/data_paths.hpp"
#include "core/error.hpp"

namespace selvane::app {

class Service;

struct LaunchFlags {
    std::string host;
    int64_t port = 0;
    bool fromAutostart = false;
    bool noAutoOpenBrowser = false;
    bool startHiddenToTray = false;
    bool startVisible = false;
    bool disableTray = false;
    bool autostartStatus = false;
    bool autostartEnable = false;
    bool autostartDisable = false;
};

struct FlagParse {
    enum class Outcome { ok, help, error };
    Outcome outcome = Outcome::ok;
    LaunchFlags flags;
    std::string error;  // the parse error text for Outcome::error
};

// Parses the arguments after the program name; host and port default to
// `defaults`. One or two hyphens; values after "=" or as the next argument;
// booleans bare or "=true"/"=false"; stops at the first non-flag.
FlagParse parseLaunchFlags(const std::vector<std::string>& args, const LaunchFlags& defaults);
// The flag listing: "Usage of <program>:" and one entry per flag.
std::string launchFlagUsage(const std::string& program, const LaunchFlags& defaults);

// None set: nothing. Two or more: "autostart flags are mutually exclusive".
// Exactly one: logs the two autostart lines.
Status handleAutostartAction(bool status, bool enable, bool disable);

struct LaunchDecision {
    bool hidden = false;
    bool openBrowser = false;
};
LaunchDecision decideLaunch(const LaunchFlags& flags);

struct LaunchConflict {
    int kind = 0;  // 1: this server runs there; 2: another program holds the port
    std::string message;
};
// Probes base + "/healthz" then "/api/info" (1.5 s each, no proxy).
LaunchConflict detectLaunchConflict(const std::string& baseURL, int64_t port);
// startErr unchanged unless it is address-in-use; then the conflict
// handling: no error when the running instance's page was opened.
Status handleLaunchStartError(Service& service, const Error& startErr);
// The trimmed message as an error; none when blank.
Status showDesktopLaunchError(const std::string& message);
// Starts `xdg-open URL` without waiting for it.
Status openBrowser(const std::string& url);

// The built-in release catalog: one that does not load is a broken build
// ("load release catalog: <cause>").
Status checkShippedReleaseCatalog();
// The runtime environment's start-up preparation (Python runtime copy,
// FFmpeg); runs once the port is ours, since it writes into the data
// directory ("prepare bundled runtime environment: <cause>").
Status prepareBundledRuntime(const DataPaths& paths);

}  // namespace selvane::app
