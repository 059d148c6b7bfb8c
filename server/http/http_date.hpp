// HTTP dates ("Mon, 02 Jan 2006 15:04:05 GMT"): the one writer for Date,
// Last-Modified and cookie Expires, and the reader of the three forms a
// client may send in If-Modified-Since and its kin.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace selvane::http {

// "Mon, 02 Jan 2006 15:04:05 GMT".
std::string httpDate(int64_t unixSeconds);
// The current time in that form, formatted at most once a second per thread
// (the Date header of every reply).
const std::string& currentHTTPDate();
// The three HTTP date forms; nullopt when none parses.
std::optional<int64_t> parseHTTPDate(std::string_view text);

}  // namespace selvane::http
