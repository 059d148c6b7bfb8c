// Ten still frames per processed video, spread evenly over its duration,
// 480 pixels wide, in a folder named after the video's stable id under the
// thumbnails directory (emptied at the start of every generation), and the
// choice of the automatic cover: the frame with the best image-quality score,
// which prefers colourful, detailed, contrasty, well-exposed frames without
// black bars. Scoring samples a grid of about 96 x 96 pixels, never every
// pixel, so choosing a cover stays cheap next to the FFmpeg runs.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/context.hpp"
#include "core/error.hpp"
#include "store/video_records.hpp"

namespace selvane::scan {

inline constexpr int kThumbnailCount = 10;

std::vector<double> thumbnailTimestamps(int count, double durationSeconds);

// The FFmpeg argument list of one frame.
std::vector<std::string> thumbnailFrameArgs(double second, const std::string& videoPath,
                                            const std::string& outputPath);

// Records in slot order; a slot whose frame FFmpeg did not write is skipped.
Result<std::vector<store::thumbnailRecord>> generateThumbnails(const Context& ctx, const std::string& thumbsDir,
                                                               const std::string& ffmpeg,
                                                               const std::string& videoPath,
                                                               const std::string& stableID, double durationSeconds);

// A decoded image as 8-bit RGB, row by row (alpha premultiplied away).
struct RgbImage {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> pixels;  // width * height * 3

    const uint8_t* at(int x, int y) const { return &pixels[(static_cast<size_t>(y) * width + x) * 3]; }
};

// Errors: "open thumbnail: <cause>", "decode thumbnail: <cause>".
Result<RgbImage> decodeThumbnailImage(const std::string& path);

struct PixelMetrics {
    double luma = 0;
    double saturation = 0;
};
PixelMetrics thumbnailPixelMetrics(const uint8_t* rgb);
double averageLumaInRect(const RgbImage& img, int x0, int y0, int x1, int y1);
double estimateThumbnailBlackBarPenalty(const RgbImage& img);
// Minus infinity for an image under 2 x 2 pixels.
double scoreThumbnailImage(const RgbImage& img);
Result<double> scoreThumbnailQuality(const std::string& path);

// The best-scoring slot; 1 when none scores (also for an empty list).
int64_t selectCoverThumbnailSlot(const std::string& thumbsDir, const std::vector<store::thumbnailRecord>& thumbs);

}  // namespace selvane::scan
