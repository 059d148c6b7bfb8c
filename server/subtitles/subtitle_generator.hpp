// The transcription process: the generator interface the pipeline calls, its
// implementation on the managed Python runtime, and the line protocol the
// script speaks on its standard output. The script is embedded and written
// out again before every run, so a file left on disk is never trusted. The
// child runs in its own process group and is killed with it when the run's
// context ends; its standard error is drained at the same time into a capped
// tail, so a chatty library can neither block it nor grow the server.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/context.hpp"
#include "core/data_paths.hpp"
#include "core/error.hpp"

namespace selvane::subtitles {

// Longest output line accepted from the script.
inline constexpr size_t kMaxSubtitleHelperLine = 1024 * 1024;

struct SubtitleProgressEvent {
    std::string message;
    std::string detectedLanguage;
    int64_t progressCurrent = 0;
    int64_t progressTotal = 0;
};

using SubtitleEventFn = std::function<void(const SubtitleProgressEvent&)>;

class SubtitleGenerator {
public:
    virtual ~SubtitleGenerator() = default;
    // Runs to the script's end; onEvent (may be empty) is called on the
    // calling thread for every recognised line, in order.
    virtual Status Run(const Context& ctx, const std::string& manifestPath, const std::string& progressPath,
                       const SubtitleEventFn& onEvent) = 0;
};

// The recognised forms: "PROGRESS <current> <total> [message…]",
// "LANG <code>", "MESSAGE <text>". nullopt for anything else.
std::optional<SubtitleProgressEvent> parseSubtitleProgressLine(std::string_view line);

// The embedded transcription script.
std::string_view transcribeScriptText();

class PythonSubtitleGenerator : public SubtitleGenerator {
public:
    explicit PythonSubtitleGenerator(DataPaths paths);

    Status Run(const Context& ctx, const std::string& manifestPath, const std::string& progressPath,
               const SubtitleEventFn& onEvent) override;

    // Writes the script and checks the interpreter; the interpreter path.
    Result<std::string> ensureRuntime();

    const std::string& runtimeDir() const { return runtimeDir_; }
    const std::string& helperPath() const { return helperPath_; }

private:
    DataPaths paths_;
    std::string runtimeDir_;
    std::string helperPath_;
    std::mutex mu_;  // the runtime preparation only
};

}  // namespace selvane::subtitles
