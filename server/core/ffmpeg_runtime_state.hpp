// GET /api/ffmpeg-runtime/state: the managed FFmpeg installation as the web
// client sees it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/http.hpp"
#include "core/json.hpp"
#include "core/time.hpp"

namespace selvane {

struct App;

struct ffmpegRuntimeAssetState {
    std::string url;
    std::string sha256;
    std::string archiveKind;
    std::vector<std::string> executables;
    int64_t archiveBytes = 0;

    json::value toJSON() const;
};

struct ffmpegRuntimeState {
    bool supported = false;
    std::string platform;
    std::string version;
    std::string rootPath;
    std::string binDir;
    std::string ffmpegPath;
    std::string ffprobePath;
    bool installed = false;
    bool downloading = false;
    std::string status;
    std::string message;
    std::string lastError;
    std::optional<Time> lastAttemptAt;
    std::vector<ffmpegRuntimeAssetState> assets;

    json::value toJSON() const;
};

ffmpegRuntimeState inspectFFmpegRuntimeState(const std::string& dataDir);
void handleFFmpegRuntimeState(App& app, Request& r, ResponseWriter& w);

}  // namespace selvane
