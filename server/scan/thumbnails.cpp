// Thumbnail generation and cover choice; see thumbnails.hpp.
#include "scan/thumbnails.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>

#include <fmt/format.h>

#include "core/fs_paths.hpp"
#include "core/log.hpp"
#include "core/process.hpp"
#include "core/text.hpp"
#include "media/jpeg_decode.hpp"
#include "media/vips_library.hpp"

namespace selvane::scan {

namespace {

// Owns one VipsImage reference.
struct ImageRef {
    const media::VipsLibrary& v;
    VipsImage* img = nullptr;
    ImageRef(const media::VipsLibrary& lib, VipsImage* i) : v(lib), img(i) {}
    ImageRef(const ImageRef&) = delete;
    ImageRef& operator=(const ImageRef&) = delete;
    ~ImageRef() {
        if (img) v.g_object_unref(img);
    }
    // Each libvips step below writes a new image into an out parameter; reset drops the reference
    // to the step's input and takes the output, so each intermediate image is released exactly
    // once.
    void reset(VipsImage* next) {
        if (img) v.g_object_unref(img);
        img = next;
    }
};

// Defined here so that the scoring loops inline them: they run for every
// sampled pixel of every picture a scan scores.
inline double lumaOf(const uint8_t* rgb) {
    // Rec. 601 luma weights: pure white (255,255,255) gives 255, pure green (0,255,0) about 149.7.
    double r = rgb[0], g = rgb[1], b = rgb[2];
    return 0.299 * r + 0.587 * g + 0.114 * b;
}

inline PixelMetrics metricsOf(const uint8_t* rgb) {
    double r = rgb[0], g = rgb[1], b = rgb[2];
    double mx = std::max({r, g, b});
    double mn = std::min({r, g, b});
    // Saturation is (max-min)/max, e.g. (200,100,50) gives 150/200 = 0.75; black returns 0 instead
    // of dividing by zero.
    return {lumaOf(rgb), mx == 0 ? 0.0 : (mx - mn) / mx};
}

}  // namespace

// Takes the midpoint of each of count equal parts: count 4 over 100 s gives 12.5, 37.5, 62.5 and
// 87.5. A zero or negative duration gives count zeros, so every frame comes from the start.
std::vector<double> thumbnailTimestamps(int count, double durationSeconds) {
    if (count <= 0) return {};
    if (durationSeconds <= 0) return std::vector<double>(static_cast<size_t>(count), 0.0);
    std::vector<double> out;
    double step = durationSeconds / count;
    for (int i = 0; i < count; ++i) {
        double t = (i + 0.5) * step;
        // Midpoints stay below the duration in exact arithmetic; this pulls a rounded-up time back
        // 0.1 s from the end, never below 0.
        if (t >= durationSeconds) t = std::max(durationSeconds - 0.1, 0.0);
        out.push_back(t);
    }
    return out;
}

std::vector<std::string> thumbnailFrameArgs(double second, const std::string& videoPath,
                                            const std::string& outputPath) {
    // -ss before -i seeks the input; a negative second is clamped to 0 and printed with three
    // decimals (12.5 becomes "12.500"); scale=480:-1 keeps the aspect ratio at width 480.
    return {"-loglevel", "error", "-y", "-ss", fmt::format("{:.3f}", std::max(second, 0.0)),
            "-i", videoPath, "-frames:v", "1", "-vf", "scale=480:-1", outputPath};
}

std::optional<int64_t> thumbnailVideoStream(const media::ProbeFormat& format) {
    // Only video streams count; attached pictures such as embedded cover art are kept apart from
    // the sized streams.
    std::vector<const media::ProbeStream*> sized, pictures;
    for (const auto& s : format.streams) {
        if (s.codecType != "video") continue;
        if (s.attachedPic) {
            pictures.push_back(&s);
        } else {
            sized.push_back(&s);
        }
    }
    // FFmpeg scores a stream by its pixel count and an attached picture as 1,
    // so a stream of 2 pixels or more is sure to win over the pictures. Two
    // sized streams are left to FFmpeg, as are sizes the probe did not give.
    if (sized.size() == 1 && sized[0]->width * sized[0]->height >= 2) return sized[0]->index;
    // With no sized stream, a single attached picture is the only candidate FFmpeg could pick.
    if (sized.empty() && pictures.size() == 1) return pictures[0]->index;
    return std::nullopt;
}

// Builds one FFmpeg call with one input per seek time, each opened with its own -ss; output i maps
// stream videoStream of input i. E.g. two times and threads 2 give "-filter_threads 2 -threads 2
// -ss 1.000 -i V -threads 2 -ss 3.000 -i V -map 0:S ... out1 -map 1:S ... out2". Every output
// index needs a matching input, so outputPaths must not outnumber seconds. Threads of 0 or less
// add no thread options.
std::vector<std::string> thumbnailFramesArgs(const std::vector<double>& seconds, const std::string& videoPath,
                                             const std::vector<std::string>& outputPaths, int64_t videoStream,
                                             int threads) {
    std::vector<std::string> args = {"-loglevel", "error", "-y"};
    std::string perRun = std::to_string(threads);
    if (threads > 0) args.insert(args.end(), {"-filter_threads", perRun});
    for (double second : seconds) {
        // FFmpeg applies an option to the file that follows it, so this -threads sets decoding for
        // the next input and the one at the outputs sets encoding for each output.
        if (threads > 0) args.insert(args.end(), {"-threads", perRun});
        args.insert(args.end(), {"-ss", fmt::format("{:.3f}", std::max(second, 0.0)), "-i", videoPath});
    }
    for (size_t i = 0; i < outputPaths.size(); ++i) {
        args.insert(args.end(), {"-map", fmt::format("{}:{}", i, videoStream), "-frames:v", "1", "-vf",
                                 "scale=480:-1"});
        if (threads > 0) args.insert(args.end(), {"-threads", perRun});
        args.push_back(outputPaths[i]);
    }
    return args;
}

namespace {

// Removing the whole folder first means no frame from an earlier run survives next to the new
// ones; remove_all reports no error for a missing folder.
Status freshThumbnailFolder(const std::string& dir, const std::string& videoPath) {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    if (ec) return fail(wrap(fmt::format("clear thumbnails for {}", videoPath), sysError("", ec.value())));
    if (auto st = mkdirAll(dir, 0755); !st) {
        return fail(wrap(fmt::format("create thumbnail dir for {}", videoPath), st.error()));
    }
    return ok();
}

// Whether FFmpeg left a frame for the slot: a missing or empty file is
// skipped with a log line (an empty one deleted).
Result<bool> keepFrame(int slot, double second, const std::string& output, const std::string& videoPath) {
    std::string shown = fmt::format("{:.3f}", std::max(second, 0.0));
    struct stat info {};
    if (::stat(output.c_str(), &info) != 0) {
        if (errno == ENOENT) {
            logf("skip missing thumbnail {} for {} at {}", slot, videoPath, shown);
            return false;
        }
        // Any stat error other than a missing file fails the whole generation instead of skipping
        // the slot.
        return fail(wrap(fmt::format("stat thumbnail {} for {}", slot, videoPath), sysError("", errno)));
    }
    if (info.st_size == 0) {
        // A file already gone by the time of the unlink is not an error.
        if (::unlink(output.c_str()) != 0 && errno != ENOENT) {
            return fail(wrap(fmt::format("remove empty thumbnail {} for {}", slot, videoPath), sysError("", errno)));
        }
        logf("skip empty thumbnail {} for {} at {}", slot, videoPath, shown);
        return false;
    }
    return true;
}

// Slot 3 gives "thumb-03.jpg"; both the disk path and the stored relative path use this name.
std::string frameName(int slot) { return fmt::format("thumb-{:02d}.jpg", slot); }

}  // namespace

// Clears the video's folder, then tries one FFmpeg run for every slot when the plan names a stream
// and falls back to one run per slot otherwise. Slots FFmpeg left missing or empty are skipped, so
// the result can hold fewer than kThumbnailCount records, even none. Each record's path is
// relative to thumbsDir: stableID/thumb-NN.jpg.
Result<std::vector<store::thumbnailRecord>> generateThumbnails(const Context& ctx, const std::string& thumbsDir,
                                                               const std::string& ffmpeg,
                                                               const std::string& videoPath,
                                                               const std::string& stableID, double durationSeconds,
                                                               const ThumbnailRunPlan& plan) {
    std::string dir = joinPath(thumbsDir, stableID);
    if (auto st = freshThumbnailFolder(dir, videoPath); !st) return fail(st.error());
    std::vector<store::thumbnailRecord> out;
    auto times = thumbnailTimestamps(kThumbnailCount, durationSeconds);
    if (plan.videoStream) {
        // Cancellation is checked before starting FFmpeg, so a stopped job launches no process.
        if (auto e = ctx.err()) return fail(*e);
        std::vector<std::string> outputs;
        for (int slot = 1; slot <= kThumbnailCount; ++slot) outputs.push_back(joinPath(dir, frameName(slot)));
        Command cmd = newBackgroundCommandContext(
            ctx, ffmpeg, thumbnailFramesArgs(times, videoPath, outputs, *plan.videoStream, plan.threads));
        cmd.stdoutMode = Command::Output::Capture;
        cmd.stderrMode = Command::Output::Capture;
        auto ran = cmd.run();
        // After a successful run each slot is still checked: a seek past the last decodable frame
        // can leave a slot without a file.
        if (ran) {
            for (int slot = 1; slot <= kThumbnailCount; ++slot) {
                double t = times[static_cast<size_t>(slot - 1)];
                auto kept = keepFrame(slot, t, outputs[static_cast<size_t>(slot - 1)], videoPath);
                if (!kept) return fail(kept.error());
                if (*kept) out.push_back({slot, t, joinPath(stableID, frameName(slot))});
            }
            return out;
        }
        // When the context has ended, its error is returned instead of a fallback, since the
        // failed run may be the cancellation itself.
        if (auto e = ctx.err()) return fail(*e);
        logf("thumbnails in one ffmpeg run failed for {}: {} ({}); taking them one per run", videoPath,
             ran.error().message(), trim(cmd.stdoutText() + cmd.stderrText()));
        // The folder is cleared again so frames left by the failed run don't mix with the per-slot
        // ones.
        if (auto st = freshThumbnailFolder(dir, videoPath); !st) return fail(st.error());
    }
    // Here a slot's failed FFmpeg run fails the whole call, while a run that succeeds but leaves
    // no frame only skips that slot.
    for (int slot = 1; slot <= kThumbnailCount; ++slot) {
        if (auto e = ctx.err()) return fail(*e);
        double t = times[static_cast<size_t>(slot - 1)];
        std::string output = joinPath(dir, frameName(slot));
        Command cmd = newBackgroundCommandContext(ctx, ffmpeg, thumbnailFrameArgs(t, videoPath, output));
        cmd.stdoutMode = Command::Output::Capture;
        cmd.stderrMode = Command::Output::Capture;
        if (auto st = cmd.run(); !st) {
            if (auto e = ctx.err()) return fail(*e);
            return fail(Error::withCause(fmt::format("ffmpeg thumbnail slot={} path={} bin={} output={}: {} ({})", slot,
                                                     videoPath, ffmpeg, output, st.error().message(),
                                                     trim(cmd.stdoutText() + cmd.stderrText())),
                                         st.error()));
        }
        auto kept = keepFrame(slot, t, output, videoPath);
        if (!kept) return fail(kept.error());
        if (*kept) out.push_back({slot, t, joinPath(stableID, frameName(slot))});
    }
    return out;
}

namespace {

// Any picture libvips reads, flattened onto black and made 8-bit sRGB.
Status decodeWithVips(const std::string& path, RgbImage& out) {
    // Decodes through a fixed chain: load, flatten any alpha, convert to sRGB, cast to 8 bits,
    // keep the first three bands, then copy the pixels out. Each step can fail with libvips' own
    // error text, wrapped as "decode thumbnail".
    auto lib = media::vipsLibrary();
    if (!lib) return fail(wrap("decode thumbnail", lib.error()));
    const media::VipsLibrary& v = **lib;
    // The buffers libvips keeps for this thread go back with the picture,
    // not when the thread ends: a scan's threads come and go. Declared
    // first, so it runs after every image below is released.
    struct ThreadBuffers {
        const media::VipsLibrary& v;
        ~ThreadBuffers() { v.vips_thread_shutdown(); }
    } threadBuffers{v};
    auto vipsError = [&] { return v.takeError("unknown image error"); };
    // Read once, top to bottom, and computed on this thread below: a pipeline
    // run by libvips' own worker costs more in hand-offs than a small
    // picture's decode.
    ImageRef img(v, v.vips_image_new_from_file(path.c_str(), "access", VIPS_ACCESS_SEQUENTIAL, nullptr));
    if (!img.img) return fail(wrap("decode thumbnail", vipsError()));
    VipsImage* next = nullptr;
    if (v.vips_image_hasalpha(img.img)) {
        if (v.vips_flatten(img.img, &next, nullptr) != 0) return fail(wrap("decode thumbnail", vipsError()));
        img.reset(next);
    }
    if (v.vips_colourspace(img.img, &next, VIPS_INTERPRETATION_sRGB, nullptr) != 0) {
        return fail(wrap("decode thumbnail", vipsError()));
    }
    img.reset(next);
    if (v.vips_cast_uchar(img.img, &next, nullptr) != 0) return fail(wrap("decode thumbnail", vipsError()));
    img.reset(next);
    // Bands beyond three are cut off; fewer than three, such as a greyscale picture whose
    // conversion kept a single band, fails at the check below.
    if (v.vips_image_get_bands(img.img) > 3) {
        if (v.vips_extract_band(img.img, &next, 0, "n", 3, nullptr) != 0) {
            return fail(wrap("decode thumbnail", vipsError()));
        }
        img.reset(next);
    }
    if (v.vips_image_get_bands(img.img) != 3) return fail(wrap("decode thumbnail", Error("unsupported band count")));
    out.width = v.vips_image_get_width(img.img);
    out.height = v.vips_image_get_height(img.img);
    // A region prepared over the full rectangle makes libvips compute the whole picture on this
    // thread.
    VipsRegion* region = v.vips_region_new(img.img);
    if (!region) return fail(wrap("decode thumbnail", vipsError()));
    VipsRect all{0, 0, out.width, out.height};
    bool prepared = v.vips_region_prepare(region, &all) == 0;
    if (prepared) {
        size_t row = static_cast<size_t>(out.width) * 3;
        out.pixels.resize(row * static_cast<size_t>(out.height));
        // The prepared rectangle is the whole picture, so its first row is the picture's.
        const auto* first = reinterpret_cast<const uint8_t*>(VIPS_REGION_ADDR_TOPLEFT(region));
        // Copied row by row because the region's line stride (LSKIP) can exceed width*3; the
        // output rows are packed with no gap.
        for (int y = 0; y < out.height; ++y)
            std::memcpy(out.pixels.data() + row * static_cast<size_t>(y),
                        first + static_cast<size_t>(y) * VIPS_REGION_LSKIP(region), row);
    }
    // The region is released before the prepare result is checked, so the failing path frees it
    // too.
    v.g_object_unref(region);
    if (!prepared) return fail(wrap("decode thumbnail", vipsError()));
    return ok();
}

// Reads a picture file. Thumbnails are JPEGs: viaJpeg, handed the file at
// its start, decodes them with libjpeg for no more than the picture's own
// work. Whatever it leaves (false) is decoded whole into image by libvips;
// jpegDone says which of the two it was.
Status readThumbnail(const std::string& path, const std::function<bool(std::FILE*)>& viaJpeg, RgbImage& image,
                     bool& jpegDone) {
    // The checks run in order and stop at the first false: three bytes read, the JPEG start marker
    // FF D8 FF, a rewind to the start, then viaJpeg. Any false leaves jpegDone false, and the file
    // is closed before libvips opens it again by path.
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return fail(sysError("open thumbnail", errno));
    unsigned char magic[3] = {};
    jpegDone = std::fread(magic, 1, sizeof magic, f) == sizeof magic && magic[0] == 0xFF && magic[1] == 0xD8 &&
               magic[2] == 0xFF && std::fseek(f, 0, SEEK_SET) == 0 && viaJpeg(f);
    std::fclose(f);
    if (jpegDone) return ok();
    return decodeWithVips(path, image);
}

}  // namespace

// libjpeg fills out directly; when it declines, libvips fills the same out. Which one decoded is
// not reported.
Status decodeThumbnailImage(const std::string& path, RgbImage& out) {
    bool jpegDone = false;
    return readThumbnail(
        path, [&](std::FILE* f) { return media::decodeJpegRgb(f, out.width, out.height, out.pixels); }, out, jpegDone);
}

Result<RgbImage> decodeThumbnailImage(const std::string& path) {
    RgbImage out;
    if (auto s = decodeThumbnailImage(path, out); !s) return fail(s.error());
    return out;
}

PixelMetrics thumbnailPixelMetrics(const uint8_t* rgb) { return metricsOf(rgb); }

// The rectangle is clipped to the picture, and rows and columns are sampled with a step of a 32nd
// of its size: a band 480 wide samples every 15th column, 32 columns. A rectangle empty after
// clipping gets zero size, so addRow ignores every row and n stays 0.
ThumbnailScorer::Band::Band(int width, int height, int bx0, int by0, int bx1, int by1)
    : x0(std::max(bx0, 0)), y0(std::max(by0, 0)), x1(std::min(bx1, width)), y1(std::min(by1, height)) {
    if (x0 >= x1 || y0 >= y1) {
        x1 = x0;  // empty: no row falls in it
        y1 = y0;
        return;
    }
    sx = std::max(1, (x1 - x0) / 32);
    sy = std::max(1, (y1 - y0) / 32);
}

void ThumbnailScorer::Band::addRow(int y, const uint8_t* rgb) {
    // Only rows inside the band and on its sampling grid, counted from y0, add to the sum.
    if (y < y0 || y >= y1 || (y - y0) % sy != 0) return;
    double s = sum;
    for (int x = x0; x < x1; x += sx) {
        s += lumaOf(rgb + static_cast<size_t>(x) * 3);
        ++n;
    }
    sum = s;
}

// Resets all sums and sizes the buffers for a grid sampled every 96th of each side. For 480x270:
// sx 5, sy 2, (480+4)/5 = 96 columns. The four bands are the top and bottom twelfths and the left
// and right twelfths (22 rows and 40 columns here). Always returns true.
bool ThumbnailScorer::begin(int width, int height) {
    width_ = std::max(width, 0);
    height_ = std::max(height, 0);
    sx_ = std::max(1, width_ / 96);
    sy_ = std::max(1, height_ / 96);
    row_.resize(static_cast<size_t>(width_) * 3);
    size_t columns = static_cast<size_t>((width_ + sx_ - 1) / sx_);
    for (auto* v : {&luma_, &saturation_, &nextLuma_, &nextSaturation_}) v->resize(columns);
    pending_ = false;
    edge_ = saturationSum_ = lumaSum_ = lumaSquares_ = 0;
    n_ = 0;
    int bh = std::max(1, height_ / 12);
    int bw = std::max(1, width_ / 12);
    bands_[0] = Band(width_, height_, 0, 0, width_, bh);
    bands_[1] = Band(width_, height_, 0, height_ - bh, width_, height_);
    bands_[2] = Band(width_, height_, 0, 0, bw, height_);
    bands_[3] = Band(width_, height_, width_ - bw, 0, width_, height_);
    return true;
}

// The same buffer is returned for every y: the decoder must finish each row with rowDone before
// writing the next.
uint8_t* ThumbnailScorer::rowAt(int) { return row_.data(); }

void ThumbnailScorer::rowDone(int y) { addRow(y, row_.data()); }

// Adds the pending sampled row: each point's differences to its right
// neighbour and to the point below (when there is a row below), then its
// own terms, point after point as over the whole picture.
void ThumbnailScorer::addSampledRow(const double* below) {
    // The sums in locals: through the members, each addition would wait on
    // a store, since the rows' doubles might alias them.
    double edge = edge_, saturationSum = saturationSum_, lumaSum = lumaSum_, lumaSquares = lumaSquares_;
    const double* luma = luma_.data();
    const double* saturation = saturation_.data();
    size_t columns = luma_.size();
    for (size_t i = 0; i < columns; ++i) {
        double l = luma[i];
        // Horizontal differences stay within the row and vertical ones pair it with the next
        // sampled row, so each point adds up to two differences; score divides the edge sum by
        // 2*n*255 to match.
        if (i + 1 < columns) edge += std::abs(l - luma[i + 1]);
        if (below) edge += std::abs(l - below[i]);
        saturationSum += saturation[i];
        lumaSum += l;
        lumaSquares += l * l;
    }
    n_ += static_cast<int64_t>(columns);
    edge_ = edge;
    saturationSum_ = saturationSum;
    lumaSum_ = lumaSum;
    lumaSquares_ = lumaSquares;
}

// Rows must arrive in order from 0 to height-1, each once: a sampled row is held as pending and
// added only when the next sampled row arrives as its "below", and the last row flushes it.
void ThumbnailScorer::addRow(int y, const uint8_t* rgb) {
    for (auto& band : bands_) band.addRow(y, rgb);
    if (y % sy_ == 0) {
        double* luma = nextLuma_.data();
        double* saturation = nextSaturation_.data();
        size_t step = static_cast<size_t>(sx_) * 3;
        // With columns = ceil(width/sx), the last sampled column (columns-1)*sx is always below
        // the width, so every read stays in the row.
        for (size_t i = 0, columns = nextLuma_.size(); i < columns; ++i) {
            PixelMetrics m = metricsOf(rgb + i * step);
            luma[i] = m.luma;
            saturation[i] = m.saturation;
        }
        if (pending_) addSampledRow(nextLuma_.data());
        std::swap(luma_, nextLuma_);
        std::swap(saturation_, nextSaturation_);
        pending_ = true;
    }
    // The last row: the pending sampled row has none below it.
    if (y == height_ - 1 && pending_) {
        addSampledRow(nullptr);
        pending_ = false;
    }
}

// Each band whose mean luma is under 18 adds (18-mean)/18, then the sum is quartered: black top
// and bottom bars (mean 0) and bright sides give 2*0.25 = 0.5; four black bands give 1.0.
double ThumbnailScorer::blackBarPenalty() const {
    if (width_ < 1 || height_ < 1) return 0;
    double sum = 0;
    for (const auto& band : bands_) {
        double mean = band.mean();
        if (mean < 18) sum += (18 - mean) / 18;
    }
    return sum * 0.25;
}

// Weighted sum of mean saturation, edge strength, luma contrast and closeness to mid exposure,
// minus 2.5 times the bar penalty. Flat grey 128 scores 1.6 (exposure term 1, all else 0); all
// black scores 0 - 2.5*1.0 - 1.5 = -4.0. Pictures under 2x2 get minus infinity, which can never
// beat the starting best score in selectCoverThumbnailSlot.
double ThumbnailScorer::score() const {
    if (width_ < 2 || height_ < 2) return -std::numeric_limits<double>::infinity();
    double dn = static_cast<double>(n_);
    double mean = lumaSum_ / dn;
    double variance = std::max(0.0, lumaSquares_ / dn - mean * mean);
    double saturationTerm = saturationSum_ / std::max(1.0, dn);
    double edgeTerm = edge_ / std::max(1.0, 2 * dn * 255);
    double contrastTerm = std::sqrt(variance) / 255;
    double exposureTerm = 1 - std::min(std::abs(mean - 128) / 128, 1.0);
    double score = 0.6 * saturationTerm + 4 * edgeTerm + 1.8 * contrastTerm + 1.6 * exposureTerm -
                   2.5 * blackBarPenalty();
    if (mean < 20 || mean > 235) score -= 1.5;
    return score;
}

namespace {

// begin runs first even for an empty picture, so a scorer reused from the previous file keeps none
// of its sums.
void feedRows(const RgbImage& img, ThumbnailScorer& scorer) {
    scorer.begin(img.width, img.height);
    if (img.width < 1) return;
    for (int y = 0; y < img.height; ++y) scorer.addRow(y, img.at(0, y));
}

// One picture's score; spare holds a picture that libjpeg left to libvips.
Result<double> scoreThumbnailFile(const std::string& path, ThumbnailScorer& scorer, RgbImage& spare) {
    bool scored = false;
    auto read = readThumbnail(
        path, [&](std::FILE* f) { return media::decodeJpegRows(f, scorer); }, spare, scored);
    if (!read) return fail(read.error());
    // A JPEG decode that gave up part-way is replayed in full from spare; feedRows calls begin
    // again, which drops the rows the JPEG decoder had already fed.
    if (!scored) feedRows(spare, scorer);
    return scorer.score();
}

}  // namespace

// The mean comes from the band's sampled grid, not every pixel, over the rectangle clipped to the
// picture.
double averageLumaInRect(const RgbImage& img, int x0, int y0, int x1, int y1) {
    ThumbnailScorer::Band band(img.width, img.height, x0, y0, x1, y1);
    for (int y = band.y0; y < band.y1; ++y) band.addRow(y, img.at(0, y));
    return band.mean();
}

double estimateThumbnailBlackBarPenalty(const RgbImage& img) {
    ThumbnailScorer scorer;
    feedRows(img, scorer);
    return scorer.blackBarPenalty();
}

double scoreThumbnailImage(const RgbImage& img) {
    ThumbnailScorer scorer;
    feedRows(img, scorer);
    return scorer.score();
}

Result<double> scoreThumbnailQuality(const std::string& path) {
    ThumbnailScorer scorer;
    RgbImage spare;
    return scoreThumbnailFile(path, scorer, spare);
}

// Scores each record's file, with backslashes in its relative path turned into slashes, and keeps
// the highest. Ties keep the earlier record because the comparison is strict. Files that fail to
// score are logged and skipped; if none scores, or a record's slot is below 1, slot 1 is returned.
int64_t selectCoverThumbnailSlot(const std::string& thumbsDir, const std::vector<store::thumbnailRecord>& thumbs) {
    int64_t bestSlot = 1;
    double bestScore = -std::numeric_limits<double>::infinity();
    ThumbnailScorer scorer;  // its rows are reused from picture to picture
    RgbImage spare;
    for (const auto& t : thumbs) {
        std::string path = joinPath(thumbsDir, replaceAll(t.relativePath, "\\", "/"));
        auto score = scoreThumbnailFile(path, scorer, spare);
        if (!score) {
            logf("score thumbnail {}: {}", path, score.error().message());
            continue;
        }
        if (*score > bestScore) {
            bestScore = *score;
            bestSlot = t.slot;
        }
    }
    return bestSlot < 1 ? 1 : bestSlot;
}

}  // namespace selvane::scan
