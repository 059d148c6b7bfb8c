// GET /api/ffmpeg-runtime/state: the managed FFmpeg installation as the web
// client sees it.
#pragma once

#include <string>

#include "core/http.hpp"
#include "core/json.hpp"
#include "runtimeenv/ffmpeg.hpp"

namespace selvane {

struct App;

// The reply is the runtime environment's own state record.
using ffmpegRuntimeState = runtimeenv::ManagedFFmpegState;
using ffmpegRuntimeAssetState = runtimeenv::ManagedFFmpegAssetState;

json::value ffmpegRuntimeAssetStateJSON(const ffmpegRuntimeAssetState& a);
json::value ffmpegRuntimeStateJSON(const ffmpegRuntimeState& s);

ffmpegRuntimeState inspectFFmpegRuntimeState(const std::string& dataDir);
void handleFFmpegRuntimeState(App& app, Request& r, ResponseWriter& w);

}  // namespace selvane
