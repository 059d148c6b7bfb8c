// Byte ranges of a Range header ("bytes=0-499,-200") resolved against the
// size of what is served, and the Content-Range text of one range.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace selvane::http {

// One range of a Range header, resolved against a size; never empty.
struct ByteRange {
    int64_t start = 0;
    int64_t length = 0;
};

// The kind of the "invalid range: failed to overlap" error: file serving
// answers it with "bytes */<size>", or with the whole file when it is empty.
extern const ErrorKind kErrRangeNoOverlap;

// Parses "bytes=..." against size. Error texts: "invalid range" and
// "invalid range: failed to overlap" (kErrRangeNoOverlap: no range selects a
// byte: all start at or past the end, or ask for the last 0 bytes). An empty header gives no
// ranges.
Result<std::vector<ByteRange>> parseRange(std::string_view header, int64_t size);

// "bytes 0-499/1234".
std::string contentRange(const ByteRange& range, int64_t size);

}  // namespace selvane::http
