// Files made for clients live under the thumbnails directory and are stored
// as relative paths; these are the safe ways back from such a path (or its
// "/thumbnails/" URL) to the disk. Stored paths may use either slash.
#pragma once

#include <sys/stat.h>

#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/time.hpp"

namespace selvane {

// Removes one file (or empty folder) below thumbsDir. Blank or "." does
// nothing; a path that leads outside is refused with "thumbnail asset path
// escapes base dir"; a missing file is no error.
Status removeThumbnailAsset(std::string_view thumbsDir, std::string_view relativePath);
// Removes one folder below thumbsDir with everything in it; never thumbsDir
// itself. Refusal text: "thumbnail dir path escapes base dir".
Status removeThumbnailTree(std::string_view thumbsDir, std::string_view relativeDir);

// "/thumbnails/<path>[?query]" -> cleaned "<path>" with forward slashes.
// Errors (user texts): "缺少资源地址", "资源地址无效".
Result<std::string> thumbnailRelativePathFromURL(std::string_view url);

// User texts for a failed FFmpeg/FFprobe lookup; operation may be blank.
std::string missingFFmpegMessage(std::string_view operation);
std::string missingFFprobeMessage(std::string_view operation);

// created when set, else fallback when set, else the zero time; in UTC.
Time normalizeFileCreatedAt(const Time& created, const Time& fallback);
// The modification time from info, in UTC; the zero time without info.
Time detectFileCreatedAt(std::string_view path, const struct stat* info);

}  // namespace selvane
