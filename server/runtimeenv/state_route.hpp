// GET /api/ffmpeg-runtime/state: the managed FFmpeg installation as the web
// client sees it.
#pragma once

#include <string>

#include "http/request.hpp"
#include "core/json.hpp"
#include "runtimeenv/ffmpeg.hpp"
#include "app/app_fwd.hpp"

namespace selvane::runtimeenv {


// The reply is the runtime environment's own state record.
using ffmpegRuntimeState = runtimeenv::ManagedFFmpegState;
using ffmpegRuntimeAssetState = runtimeenv::ManagedFFmpegAssetState;

json::value ffmpegRuntimeAssetStateJSON(const ffmpegRuntimeAssetState& a);
json::value ffmpegRuntimeStateJSON(const ffmpegRuntimeState& s);

ffmpegRuntimeState inspectFFmpegRuntimeState(const DataPaths& paths);
void handleFFmpegRuntimeState(app::App& app, http::Request& r, http::ResponseWriter& w);

}  // namespace selvane::runtimeenv
