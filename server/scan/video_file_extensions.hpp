// Which files count as videos, for the library scan and the duplicate finder
// alike: one set, so both always agree on what a video is.
#pragma once

#include <string>
#include <string_view>

namespace selvane::scan {

// The extension of a path's last element: from its last "." to the end,
// ASCII lower-cased; empty when that element has no ".".
std::string lowerFileExtension(std::string_view path);

// Whether `ext` (lower case, with the leading dot) names a video file:
// .mp4 .mkv .avi .rmvb .mov .wmv .flv .m4v .webm .ts .mpeg .mpg.
bool isVideoFileExtension(std::string_view ext);

}  // namespace selvane::scan
