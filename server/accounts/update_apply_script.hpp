// The desktop update's apply script: a running executable cannot be
// replaced in place while it shuts down, so a small /bin/sh script does it
// afterwards. It waits for the server's process to end (300 checks 100 ms
// apart), keeps the old executable as "<path>.bak", puts the new one in
// place (50 attempts 200 ms apart, else it ends with "replace current
// executable failed" and starts nothing) and starts it in the working
// directory with the arguments the server had. Every value is written as a
// single-quoted shell literal, so no value can change what the script runs.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace selvane::accounts {

inline constexpr std::string_view kDesktopApplyScriptName = "apply-update.sh";

// 'text' with every single quote written as '\''.
std::string shellSingleQuote(std::string_view text);

// "apply-update.sh" in the folder of the new executable.
std::string desktopUpdateHelperPath(std::string_view binaryPath);

std::string buildDesktopApplyHelper(long pid, std::string_view currentExecutable, std::string_view newExecutable,
                                    std::string_view workingDir, const std::vector<std::string>& args);

// Starts "/bin/sh <script>" in its own session with standard input, output
// and error on /dev/null; returns once it started, never waits for it.
Status startDesktopUpdateHelper(const std::string& scriptPath, const std::string& workingDir);

}  // namespace selvane::accounts
