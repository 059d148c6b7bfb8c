// The small JSON body {"path", "mode"} of the POST routes that act on one
// library, and the reading of its path in the form libraries are stored and
// tracked under.
#pragma once

#include <string>

#include "core/error.hpp"
#include "http/request.hpp"

namespace selvane::scan {

// Reads the body through the 1 MiB limit (a longer one is cut and then fails
// to decode). Errors, for a 400 reply: "read request body: %w",
// "invalid JSON: %w", "请先选择视频库" for a blank path.
Result<std::string> readLibraryPreferencePath(http::Request& r);

}  // namespace selvane::scan
