// The download record of a managed FFmpeg root, shared by the install and
// the lookup code.
#pragma once

#include <optional>
#include <string>

#include "runtimeenv/ffmpeg.hpp"

namespace selvane::runtimeenv {

// A copy of the root's download record, taken under the module's lock.
std::optional<ffmpegDownloadState> managedFFmpegDownloadRecord(const std::string& root);

}  // namespace selvane::runtimeenv
