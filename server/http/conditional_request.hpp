// Conditional requests for served files: decides between 412, 304 and
// serving, and whether a Range header still applies after If-Range.
#pragma once

#include <string>

#include "core/time.hpp"
#include "http/request.hpp"

namespace selvane::http {

// A zero time (or the Unix epoch) means the modification time is unknown:
// the date conditions are then ignored.
bool isZeroTime(const Time& t);

// Checks the conditions against w's ETag header and modtime; true when the
// reply is already written (412, or 304 without body headers). Otherwise
// rangeHeader holds the Range header to honour ("" when there is none or
// If-Range says the whole file must be sent).
bool checkPreconditions(Request& r, ResponseWriter& w, const Time& modtime, std::string& rangeHeader);

}  // namespace selvane::http
