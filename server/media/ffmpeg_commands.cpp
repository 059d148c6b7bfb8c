// FFmpeg argument lists and their runs. Output of both streams is kept for
// the error text, since FFmpeg writes its reasons to standard error.
#include "media/ffmpeg_commands.hpp"

#include <fmt/format.h>

#include <cmath>

#include "core/process.hpp"
#include "core/text.hpp"

namespace selvane::media {
namespace {

// Twelve frames per second at width 480 with the aspect kept. split feeds one copy to palettegen,
// which builds a palette from this very clip, and the other copy to paletteuse, which applies it
// with Bayer dithering.
constexpr const char* kGIFFilter =
    "fps=12,scale=480:-1:flags=lanczos,split[s0][s1];[s0]palettegen=stats_mode=diff[p];"
    "[s1][p]paletteuse=dither=bayer:bayer_scale=5:diff_mode=rectangle";
// Scales each input down to fit inside 1280x720 and pads the rest with black, centred. Every
// segment then has the same frame size, which the stream-copy join needs.
constexpr const char* kSegmentFilter =
    "scale=1280:720:force_original_aspect_ratio=decrease,pad=1280:720:(ow-iw)/2:(oh-ih)/2:black";

Status runFFmpeg(const Context& ctx, const std::string& ffmpeg, std::vector<std::string> args,
                 std::string_view operation) {
    Command cmd = newBackgroundCommandContext(ctx, ffmpeg, std::move(args));
    auto st = cmd.run();
    if (st) return ok();
    // Trimmed output that is empty still leaves "()" in the message. The run's error is kept as
    // the cause.
    std::string output = trim(cmd.stdoutText() + cmd.stderrText());
    return fail(Error::withCause(fmt::format("ffmpeg {}失败: {} ({})", operation, st.error().message(), output),
                                 st.error()));
}

}  // namespace

std::string ffmpegSeconds(double second) {
    // The negated test also catches NaN, since NaN > 0 is false. For example, -1.5 and NaN give
    // "0.000" and 12.34567 gives "12.346".
    if (!(second > 0) || !std::isfinite(second)) second = 0;
    return formatFixed(second, 3);
}

std::vector<std::string> gifArgs(const std::string& input, const std::string& output, double start,
                                 double duration) {
    // With -ss and -t before -i, FFmpeg seeks within the input before decoding, and -t limits how
    // much is read. -loop 0 makes the GIF repeat forever, and -y overwrites an existing output.
    return {"-loglevel", "error", "-y", "-ss", ffmpegSeconds(start), "-t", ffmpegSeconds(duration),
            "-i", input, "-vf", kGIFFilter, "-loop", "0", output};
}

std::vector<std::string> stillPreviewArgs(const std::string& input, const std::string& output, int width,
                                          double second) {
    if (width <= 0) width = 480;
    // -frames:v 1 writes a single frame. A height of -1 keeps the aspect ratio.
    return {"-loglevel", "error", "-y", "-ss", ffmpegSeconds(second), "-i", input, "-frames:v", "1",
            "-vf", fmt::format("scale={}:-1:flags=lanczos", width), output};
}

std::vector<std::string> clipArgs(const std::string& input, const std::string& output, double start,
                                  double duration) {
    // A height of -2 keeps the aspect ratio with an even height, which yuv420p needs. -an drops
    // the audio, and +faststart moves the index to the front so playback can begin before the
    // whole file has arrived.
    return {"-loglevel", "error", "-y", "-ss", ffmpegSeconds(start), "-t", ffmpegSeconds(duration),
            "-i", input, "-vf", "scale=1280:-2:flags=lanczos", "-an", "-c:v", "libx264", "-preset", "veryfast",
            "-crf", "24", "-pix_fmt", "yuv420p", "-movflags", "+faststart", output};
}

std::vector<std::string> mergeSegmentArgs(const std::string& input, const std::string& output) {
    // The encoder, preset, CRF and pixel format match clipArgs, so segments from either path share
    // one stream layout for concatArgs.
    return {"-loglevel", "error", "-y", "-i", input, "-vf", kSegmentFilter, "-an", "-c:v", "libx264",
            "-preset", "veryfast", "-crf", "24", "-pix_fmt", "yuv420p", "-movflags", "+faststart", output};
}

std::vector<std::string> concatArgs(const std::string& listFile, const std::string& output) {
    // The concat demuxer reads the list file. -safe 0 allows absolute paths in it, and -c copy
    // joins the streams without re-encoding, so the inputs must already share codec settings and
    // size.
    return {"-loglevel", "error", "-y", "-f", "concat", "-safe", "0", "-i", listFile,
            "-c", "copy", "-movflags", "+faststart", output};
}

Result<MediaSize> generateVideoGIF(const Context& ctx, const std::string& ffmpeg, const std::string& input,
                                   const std::string& output, double start, double duration) {
    if (auto st = runFFmpeg(ctx, ffmpeg, gifArgs(input, output, start, duration), "生成 GIF "); !st) {
        return fail(st.error());
    }
    // Only the width fixed by the filter is reported, and the height is left 0.
    return MediaSize{480, 0};
}

Status generateStillPreview(const Context& ctx, const std::string& ffmpeg, const std::string& input,
                            const std::string& output, int width, double second) {
    return runFFmpeg(ctx, ffmpeg, stillPreviewArgs(input, output, width, second), "生成静态预览");
}

Result<MediaSize> generateVideoClip(const Context& ctx, const std::string& ffmpeg, const std::string& input,
                                    const std::string& output, double start, double duration) {
    if (auto st = runFFmpeg(ctx, ffmpeg, clipArgs(input, output, start, duration), "生成短视频"); !st) {
        return fail(st.error());
    }
    return MediaSize{1280, 0};
}

Status transcodeClipForMerge(const Context& ctx, const std::string& ffmpeg, const std::string& input,
                             const std::string& output) {
    return runFFmpeg(ctx, ffmpeg, mergeSegmentArgs(input, output), "统一短视频片段");
}

Status concatVideoClips(const Context& ctx, const std::string& ffmpeg, const std::string& listFile,
                        const std::string& output) {
    return runFFmpeg(ctx, ffmpeg, concatArgs(listFile, output), "合并短视频");
}

std::string buildFFmpegConcatList(const std::vector<std::string>& paths) {
    std::string out;
    // Each quote inside a path closes the quoted string, adds an escaped quote and reopens it:
    // /v/it's.mp4 becomes file '/v/it'\''s.mp4'.
    for (const auto& p : paths) out += "file '" + replaceAll(p, "'", "'\\''") + "'\n";
    return out;
}

}  // namespace selvane::media
