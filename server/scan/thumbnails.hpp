// Ten still frames per processed video, spread evenly over its duration,
// 480 pixels wide, in a folder named after the video's stable id under the
// thumbnails directory (emptied at the start of every generation), and the
// choice of the automatic cover: the frame with the best image-quality score,
// which prefers colourful, detailed, contrasty, well-exposed frames without
// black bars. Scoring samples a grid of about 96 x 96 pixels, never every
// pixel, so choosing a cover stays cheap next to the FFmpeg runs.
//
// Starting FFmpeg costs more than taking a small frame, so the ten frames
// come from one FFmpeg run where the probe makes the stream certain: one
// input per frame with its own seek before it, as a run of one frame has,
// and each output mapped to that input's stream, so every frame is the same
// bytes a run of its own writes. A run that fails is taken again one frame
// per run, which gives exactly the outcome of separate runs (which frame
// fails, which frames stay on disk).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/context.hpp"
#include "core/error.hpp"
#include "media/video_probe.hpp"
#include "store/video_records.hpp"

namespace selvane::scan {

inline constexpr int kThumbnailCount = 10;

std::vector<double> thumbnailTimestamps(int count, double durationSeconds);

// The FFmpeg argument list of one frame.
std::vector<std::string> thumbnailFrameArgs(double second, const std::string& videoPath,
                                            const std::string& outputPath);

// The stream FFmpeg takes by itself for a frame of this file, when the probe
// makes it certain: the one video stream that is not an attached picture
// (an attached picture loses FFmpeg's choice to any sized stream), or the
// only stream when it is an attached picture. Empty when several streams
// could win, or none.
std::optional<int64_t> thumbnailVideoStream(const media::ProbeFormat& format);

// How the frames of one video are taken. With a stream: one FFmpeg run for
// all of them; without: one run per frame. threads: decoder, filter and
// encoder threads per run; 0 leaves FFmpeg's default (one per core), which
// suits a video processed alone.
struct ThumbnailRunPlan {
    std::optional<int64_t> videoStream;
    int threads = 0;
};

// The FFmpeg argument list of all frames in one run: input i seeks to
// seconds[i] and feeds output i.
std::vector<std::string> thumbnailFramesArgs(const std::vector<double>& seconds, const std::string& videoPath,
                                             const std::vector<std::string>& outputPaths, int64_t videoStream,
                                             int threads);

// Records in slot order; a slot whose frame FFmpeg did not write is skipped.
Result<std::vector<store::thumbnailRecord>> generateThumbnails(const Context& ctx, const std::string& thumbsDir,
                                                               const std::string& ffmpeg,
                                                               const std::string& videoPath,
                                                               const std::string& stableID, double durationSeconds,
                                                               const ThumbnailRunPlan& plan = {});

// A decoded image as 8-bit RGB, row by row (alpha premultiplied away).
struct RgbImage {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> pixels;  // width * height * 3

    const uint8_t* at(int x, int y) const { return &pixels[(static_cast<size_t>(y) * width + x) * 3]; }
};

// Errors: "open thumbnail: <cause>", "decode thumbnail: <cause>".
Result<RgbImage> decodeThumbnailImage(const std::string& path);
// The same into out, reusing its pixel memory; out is undefined on failure.
Status decodeThumbnailImage(const std::string& path, RgbImage& out);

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
