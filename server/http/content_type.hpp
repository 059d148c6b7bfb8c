// Content types of served files: by the name's extension first, else by
// sniffing the first bytes, so that a file without a known extension still
// gets a type a browser can act on.
#pragma once

#include <string>
#include <string_view>

namespace selvane::http {

// Content type by the name's extension ("" when unknown).
std::string contentTypeByExtension(std::string_view name);
// Content type from the first bytes (at most 512 are looked at).
std::string detectContentType(std::string_view head);

}  // namespace selvane::http
