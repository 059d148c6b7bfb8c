// Whether an MP4 (or MOV) file keeps its index box ("moov") behind its media
// data ("mdat"), so a browser must fetch the whole file before it can play.
// Only the top-level box headers of the first 64 boxes are read, never the
// data between them, so the check costs the same for any file size and may
// run on a request thread. Malformed box data gives false, never an error.
#pragma once

#include <string>

#include "core/error.hpp"

namespace selvane::media {

inline constexpr int kMaxFastStartBoxes = 64;

// True exactly when an "mdat" comes before the first "moov" among the first
// 64 top-level boxes. Errors only for opening, sizing, seeking or reading a
// header (an early end of the file is no error).
Result<bool> detectMP4TailMoov(const std::string& path);

}  // namespace selvane::media
