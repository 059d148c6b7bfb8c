// JPEG pictures decoded by libjpeg straight into RGB rows, for the many
// small pictures a scan scores: libvips gives the same pixels for these
// files (it decodes with the same library and settings) but costs twice the
// time in its pipeline and allocations.
#pragma once

#include <cstdint>
#include <cstdio>
#include <vector>

namespace selvane::media {

// Takes a picture's rows as they are decoded, top to bottom.
class RgbRowSink {
public:
    // The picture's size, before any row; false stops the decode.
    virtual bool begin(int width, int height) = 0;
    // Where row y goes: width * 3 bytes, valid until rowDone(y).
    virtual uint8_t* rowAt(int y) = 0;
    virtual void rowDone(int y) = 0;

protected:
    ~RgbRowSink() = default;
};

// Decodes the JPEG read from file (at its start) into sink, row after row.
// Handles 8-bit YCbCr, RGB and grey pictures; damaged data past the header
// decodes as libjpeg fills it, as it does for libvips. False, with nothing
// to report, for any other JPEG, for one libjpeg refuses (some rows may
// have reached the sink by then) and when the sink stops it: the caller
// hands those to libvips, which decodes or words the error.
bool decodeJpegRows(std::FILE* file, RgbRowSink& sink);

// The same into width x height RGB pixels, reusing the vector's memory.
bool decodeJpegRgb(std::FILE* file, int& width, int& height, std::vector<uint8_t>& pixels);

}  // namespace selvane::media
