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
    void reset(VipsImage* next) {
        if (img) v.g_object_unref(img);
        img = next;
    }
};

// Defined here so that the scoring loops inline them: they run for every
// sampled pixel of every picture a scan scores.
inline double lumaOf(const uint8_t* rgb) {
    double r = rgb[0], g = rgb[1], b = rgb[2];
    return 0.299 * r + 0.587 * g + 0.114 * b;
}

inline PixelMetrics metricsOf(const uint8_t* rgb) {
    double r = rgb[0], g = rgb[1], b = rgb[2];
    double mx = std::max({r, g, b});
    double mn = std::min({r, g, b});
    return {lumaOf(rgb), mx == 0 ? 0.0 : (mx - mn) / mx};
}

double lumaAt(const RgbImage& img, int x, int y) { return lumaOf(img.at(x, y)); }

}  // namespace

std::vector<double> thumbnailTimestamps(int count, double durationSeconds) {
    if (count <= 0) return {};
    if (durationSeconds <= 0) return std::vector<double>(static_cast<size_t>(count), 0.0);
    std::vector<double> out;
    double step = durationSeconds / count;
    for (int i = 0; i < count; ++i) {
        double t = (i + 0.5) * step;
        if (t >= durationSeconds) t = std::max(durationSeconds - 0.1, 0.0);
        out.push_back(t);
    }
    return out;
}

std::vector<std::string> thumbnailFrameArgs(double second, const std::string& videoPath,
                                            const std::string& outputPath) {
    return {"-loglevel", "error", "-y", "-ss", fmt::format("{:.3f}", std::max(second, 0.0)),
            "-i", videoPath, "-frames:v", "1", "-vf", "scale=480:-1", outputPath};
}

std::optional<int64_t> thumbnailVideoStream(const media::ProbeFormat& format) {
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
    if (sized.empty() && pictures.size() == 1) return pictures[0]->index;
    return std::nullopt;
}

std::vector<std::string> thumbnailFramesArgs(const std::vector<double>& seconds, const std::string& videoPath,
                                             const std::vector<std::string>& outputPaths, int64_t videoStream,
                                             int threads) {
    std::vector<std::string> args = {"-loglevel", "error", "-y"};
    std::string perRun = std::to_string(threads);
    if (threads > 0) args.insert(args.end(), {"-filter_threads", perRun});
    for (double second : seconds) {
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
        return fail(wrap(fmt::format("stat thumbnail {} for {}", slot, videoPath), sysError("", errno)));
    }
    if (info.st_size == 0) {
        if (::unlink(output.c_str()) != 0 && errno != ENOENT) {
            return fail(wrap(fmt::format("remove empty thumbnail {} for {}", slot, videoPath), sysError("", errno)));
        }
        logf("skip empty thumbnail {} for {} at {}", slot, videoPath, shown);
        return false;
    }
    return true;
}

std::string frameName(int slot) { return fmt::format("thumb-{:02d}.jpg", slot); }

}  // namespace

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
        if (auto e = ctx.err()) return fail(*e);
        std::vector<std::string> outputs;
        for (int slot = 1; slot <= kThumbnailCount; ++slot) outputs.push_back(joinPath(dir, frameName(slot)));
        Command cmd = newBackgroundCommandContext(
            ctx, ffmpeg, thumbnailFramesArgs(times, videoPath, outputs, *plan.videoStream, plan.threads));
        cmd.stdoutMode = Command::Output::Capture;
        cmd.stderrMode = Command::Output::Capture;
        auto ran = cmd.run();
        if (ran) {
            for (int slot = 1; slot <= kThumbnailCount; ++slot) {
                double t = times[static_cast<size_t>(slot - 1)];
                auto kept = keepFrame(slot, t, outputs[static_cast<size_t>(slot - 1)], videoPath);
                if (!kept) return fail(kept.error());
                if (*kept) out.push_back({slot, t, joinPath(stableID, frameName(slot))});
            }
            return out;
        }
        if (auto e = ctx.err()) return fail(*e);
        logf("thumbnails in one ffmpeg run failed for {}: {} ({}); taking them one per run", videoPath,
             ran.error().message(), trim(cmd.stdoutText() + cmd.stderrText()));
        if (auto st = freshThumbnailFolder(dir, videoPath); !st) return fail(st.error());
    }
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
    if (v.vips_image_get_bands(img.img) > 3) {
        if (v.vips_extract_band(img.img, &next, 0, "n", 3, nullptr) != 0) {
            return fail(wrap("decode thumbnail", vipsError()));
        }
        img.reset(next);
    }
    if (v.vips_image_get_bands(img.img) != 3) return fail(wrap("decode thumbnail", Error("unsupported band count")));
    out.width = v.vips_image_get_width(img.img);
    out.height = v.vips_image_get_height(img.img);
    VipsRegion* region = v.vips_region_new(img.img);
    if (!region) return fail(wrap("decode thumbnail", vipsError()));
    VipsRect all{0, 0, out.width, out.height};
    bool prepared = v.vips_region_prepare(region, &all) == 0;
    if (prepared) {
        size_t row = static_cast<size_t>(out.width) * 3;
        out.pixels.resize(row * static_cast<size_t>(out.height));
        // The prepared rectangle is the whole picture, so its first row is the picture's.
        const auto* first = reinterpret_cast<const uint8_t*>(VIPS_REGION_ADDR_TOPLEFT(region));
        for (int y = 0; y < out.height; ++y)
            std::memcpy(out.pixels.data() + row * static_cast<size_t>(y),
                        first + static_cast<size_t>(y) * VIPS_REGION_LSKIP(region), row);
    }
    v.g_object_unref(region);
    if (!prepared) return fail(wrap("decode thumbnail", vipsError()));
    return ok();
}

}  // namespace

Status decodeThumbnailImage(const std::string& path, RgbImage& out) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return fail(sysError("open thumbnail", errno));
    unsigned char magic[3] = {};
    bool jpeg = std::fread(magic, 1, sizeof magic, f) == sizeof magic && magic[0] == 0xFF && magic[1] == 0xD8 &&
                magic[2] == 0xFF;
    // Thumbnails are JPEGs: libjpeg decodes them with no more than the
    // picture's own work. Whatever it leaves goes to libvips.
    bool decoded = jpeg && std::fseek(f, 0, SEEK_SET) == 0 &&
                   media::decodeJpegRgb(f, out.width, out.height, out.pixels);
    std::fclose(f);
    if (decoded) return ok();
    return decodeWithVips(path, out);
}

Result<RgbImage> decodeThumbnailImage(const std::string& path) {
    RgbImage out;
    if (auto s = decodeThumbnailImage(path, out); !s) return fail(s.error());
    return out;
}

PixelMetrics thumbnailPixelMetrics(const uint8_t* rgb) { return metricsOf(rgb); }

double averageLumaInRect(const RgbImage& img, int x0, int y0, int x1, int y1) {
    x0 = std::max(x0, 0);
    y0 = std::max(y0, 0);
    x1 = std::min(x1, img.width);
    y1 = std::min(y1, img.height);
    if (x0 >= x1 || y0 >= y1) return 0;
    int sx = std::max(1, (x1 - x0) / 32);
    int sy = std::max(1, (y1 - y0) / 32);
    double sum = 0;
    int64_t n = 0;
    for (int y = y0; y < y1; y += sy) {
        for (int x = x0; x < x1; x += sx) {
            sum += lumaAt(img, x, y);
            ++n;
        }
    }
    return n == 0 ? 0 : sum / static_cast<double>(n);
}

double estimateThumbnailBlackBarPenalty(const RgbImage& img) {
    int w = img.width, h = img.height;
    if (w < 1 || h < 1) return 0;
    int bh = std::max(1, h / 12);
    int bw = std::max(1, w / 12);
    double bands[4] = {averageLumaInRect(img, 0, 0, w, bh), averageLumaInRect(img, 0, h - bh, w, h),
                       averageLumaInRect(img, 0, 0, bw, h), averageLumaInRect(img, w - bw, 0, w, h)};
    double sum = 0;
    for (double mean : bands) {
        if (mean < 18) sum += (18 - mean) / 18;
    }
    return sum * 0.25;
}

double scoreThumbnailImage(const RgbImage& img) {
    int w = img.width, h = img.height;
    if (w < 2 || h < 2) return -std::numeric_limits<double>::infinity();
    int sx = std::max(1, w / 96);
    int sy = std::max(1, h / 96);
    double edge = 0, sat = 0, lumaSum = 0, lumaSq = 0;
    int64_t n = 0;
    for (int y = 0; y < h; y += sy) {
        for (int x = 0; x < w; x += sx) {
            PixelMetrics m = metricsOf(img.at(x, y));
            if (x + sx < w) edge += std::abs(m.luma - lumaAt(img, x + sx, y));
            if (y + sy < h) edge += std::abs(m.luma - lumaAt(img, x, y + sy));
            ++n;
            sat += m.saturation;
            lumaSum += m.luma;
            lumaSq += m.luma * m.luma;
        }
    }
    double dn = static_cast<double>(n);
    double mean = lumaSum / dn;
    double variance = std::max(0.0, lumaSq / dn - mean * mean);
    double saturationTerm = sat / std::max(1.0, dn);
    double edgeTerm = edge / std::max(1.0, 2 * dn * 255);
    double contrastTerm = std::sqrt(variance) / 255;
    double exposureTerm = 1 - std::min(std::abs(mean - 128) / 128, 1.0);
    double penalty = estimateThumbnailBlackBarPenalty(img);
    double score = 0.6 * saturationTerm + 4 * edgeTerm + 1.8 * contrastTerm + 1.6 * exposureTerm - 2.5 * penalty;
    if (mean < 20 || mean > 235) score -= 1.5;
    return score;
}

Result<double> scoreThumbnailQuality(const std::string& path) {
    auto img = decodeThumbnailImage(path);
    if (!img) return fail(img.error());
    return scoreThumbnailImage(*img);
}

int64_t selectCoverThumbnailSlot(const std::string& thumbsDir, const std::vector<store::thumbnailRecord>& thumbs) {
    int64_t bestSlot = 1;
    double bestScore = -std::numeric_limits<double>::infinity();
    RgbImage img;  // one buffer for all the pictures: they share a size
    for (const auto& t : thumbs) {
        std::string path = joinPath(thumbsDir, replaceAll(t.relativePath, "\\", "/"));
        if (auto s = decodeThumbnailImage(path, img); !s) {
            logf("score thumbnail {}: {}", path, s.error().message());
            continue;
        }
        double score = scoreThumbnailImage(img);
        if (score > bestScore) {
            bestScore = score;
            bestSlot = t.slot;
        }
    }
    return bestSlot < 1 ? 1 : bestSlot;
}

}  // namespace selvane::scan
