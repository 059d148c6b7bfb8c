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
#include "media/jpeg_decode.hpp"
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

// The cover score of a picture taken row by row, top to bottom, so that a
// picture is scored while it decodes: only the last sampled row is kept.
// The sums are those of the whole picture, added in the same order.
class ThumbnailScorer final : public media::RgbRowSink {
public:
    bool begin(int width, int height) override;
    uint8_t* rowAt(int y) override;
    void rowDone(int y) override;
    // Row y's width * 3 bytes, rows in order after begin.
    void addRow(int y, const uint8_t* rgb);

    // After the last row. Minus infinity for a picture under 2 x 2 pixels.
    double score() const;
    double blackBarPenalty() const;

    // The mean luma of a rectangle (clipped to the picture), sampled on a
    // grid of at most about 32 x 32 points.
    struct Band {
        int x0 = 0, y0 = 0, x1 = 0, y1 = 0, sx = 1, sy = 1;
        double sum = 0;
        int64_t n = 0;
        Band() = default;
        Band(int width, int height, int x0, int y0, int x1, int y1);
        void addRow(int y, const uint8_t* rgb);
        double mean() const { return n == 0 ? 0 : sum / static_cast<double>(n); }
    };

private:
    void addSampledRow(const double* below);

    int width_ = 0, height_ = 0, sx_ = 1, sy_ = 1;
    std::vector<uint8_t> row_;
    // Luma and saturation of the last sampled row, not yet added, and of the newest.
    std::vector<double> luma_, saturation_, nextLuma_, nextSaturation_;
    bool pending_ = false;
    double edge_ = 0, saturationSum_ = 0, lumaSum_ = 0, lumaSquares_ = 0;
    int64_t n_ = 0;
    Band bands_[4];  // top, bottom, left, right
};

double averageLumaInRect(const RgbImage& img, int x0, int y0, int x1, int y1);
double estimateThumbnailBlackBarPenalty(const RgbImage& img);
// Minus infinity for an image under 2 x 2 pixels.
double scoreThumbnailImage(const RgbImage& img);
// A JPEG is scored as libjpeg decodes it; any other picture decoded whole.
Result<double> scoreThumbnailQuality(const std::string& path);

// The best-scoring slot; 1 when none scores (also for an empty list).
int64_t selectCoverThumbnailSlot(const std::string& thumbsDir, const std::vector<store::thumbnailRecord>& thumbs);

}  // namespace selvane::scan
