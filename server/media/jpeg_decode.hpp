// JPEG pictures decoded by libjpeg straight into RGB rows, for the many
// small pictures a scan scores: libvips gives the same pixels for these
// files (it decodes with the same library and settings) but costs twice the
// time in its pipeline and allocations.
#pragma once

#include <cstdint>
#include <cstdio>
#include <vector>

namespace selvane::media {

// Decodes the JPEG read from file (at its start) into width x height RGB
// pixels, row after row, reusing the vector's memory. Handles 8-bit YCbCr,
// RGB and grey pictures; damaged data past the header decodes as libjpeg
// fills it, as it does for libvips. False, with nothing to report, for any
// other JPEG and for one libjpeg refuses: the caller hands those to libvips,
// which decodes or words the error.
bool decodeJpegRgb(std::FILE* file, int& width, int& height, std::vector<uint8_t>& pixels);

}  // namespace selvane::media
