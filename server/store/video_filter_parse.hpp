// Threshold filters of the video lists: only the offered steps count; any
// other value means "no filter" (0).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace selvane::store {

// "gt" when the trimmed, lower-cased text is "gt"; "lt" for everything else.
std::string normalizeVideoFilterComparison(std::string_view text);
// 100/300/500 MiB, 1/2/3 GiB in bytes, else 0.
int64_t parseVideoFileSizeFilter(std::string_view text);
// 600, 1200, 1800, 3600, 7200, 10800 seconds, else 0.
int parseVideoDurationFilter(std::string_view text);
// 240, 480, 720, 1080, 1440, 2160 pixels of frame height, else 0.
int parseVideoResolutionFilter(std::string_view text);

}  // namespace selvane::store
