// Image type sniffing: the image patterns of the standard MIME sniffing
// rules (ICO, BMP, GIF, WebP, PNG, JPEG), matched against the first bytes of
// a file. Uploads decide what they store by these bytes rather than by what
// the client declares; the general content-type sniffer for served files
// uses the same table.
#pragma once

#include <string>
#include <string_view>

namespace selvane::http {

// At most this many leading bytes decide the type.
inline constexpr size_t kSniffBytes = 512;

// The image type of the first bytes ("image/png", ...), "" when none of the
// image patterns matches.
std::string sniffImageContentType(std::string_view head);

}  // namespace selvane::http
