// The 360p FFmpeg run; see low_playback_transcode.hpp.
#include "media/low_playback_transcode.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "core/process.hpp"
#include "core/text.hpp"

namespace selvane::media {

// -2 lets FFmpeg pick an even width that keeps the aspect ratio, and min(360,ih) caps the height
// without enlarging: 1920x1080 becomes 640x360, while 640x240 stays 240 lines high. The comma is
// escaped because -vf splits filters on commas. "-progress pipe:1" puts the key=value lines on
// stdout for the reader, and "-loglevel error" keeps stderr short for the failure message.
std::vector<std::string> lowPlaybackArgs(const std::string& input, const std::string& output) {
    return {"-loglevel", "error",
            "-nostats",
            "-y",
            "-i", input,
            "-vf", fmt::format("scale=-2:min({}\\,ih):flags=lanczos", 360),
            "-c:v", "libx264",
            "-preset", "veryfast",
            "-b:v", fmt::format("{}k", 550),
            "-maxrate", fmt::format("{}k", 650),
            "-bufsize", fmt::format("{}k", 1300),
            "-c:a", "aac",
            "-b:a", fmt::format("{}k", 48),
            "-ar", "44100",
            "-ac", "2",
            "-sn",
            "-dn",
            "-pix_fmt", "yuv420p",
            "-movflags", "+faststart",
            "-progress", "pipe:1",
            output};
}

// Exactly three colon-separated finite numbers are accepted, so "00:01:30.500000" gives 0*3600 +
// 1*60 + 30.5 = 90.5, while a two-part "01:30" or a "nan" part gives nullopt.
std::optional<double> parseFFmpegProgressSeconds(std::string_view text) {
    auto parts = split(trim(text), ":");
    if (parts.size() != 3) return std::nullopt;
    double v[3];
    for (int i = 0; i < 3; ++i) {
        auto d = parseDouble(parts[i]);
        if (!d || !std::isfinite(*d)) return std::nullopt;
        v[i] = *d;
    }
    return v[0] * 3600 + v[1] * 60 + v[2];
}

// Only two kinds of line matter: "progress=end" reports 100 at once, and "out_time=" lines (the
// substr skips those 9 characters) are read against the duration. With a 200 s video and out_time
// 90.5, 45.25 truncates to 45. A duration of 0 or less reports nothing until the end line.
void LowPlaybackProgressReader::line(std::string_view raw) {
    std::string l = trim(raw);
    if (l == "progress=end") {
        report_(100, 100);
        return;
    }
    if (!startsWith(l, "out_time=")) return;
    auto secs = parseFFmpegProgressSeconds(std::string_view(l).substr(9));
    if (!secs || duration_ <= 0) return;
    double pct = std::trunc(*secs / duration_ * 100);
    // Capping at 99 leaves 100 to the end line alone, even when out_time runs past the stated
    // duration.
    int64_t p = pct <= 0 ? 0 : pct >= 99 ? 99 : int64_t(pct);
    // last_ starts empty, so the first percentage is always reported, even 0; after that a repeat
    // is skipped.
    if (last_ && *last_ == p) return;
    last_ = p;
    report_(p, 100);
}

// "/v/360p-550k.mp4" with generation 7 gives "/v/360p-550k.g7.tmp.mp4", and with generation 0
// "/v/360p-550k.tmp.mp4". A dot that only sits in a folder name, as in "/a.b/file", is not an
// extension, so the result is "/a.b/file.tmp".
std::string lowPlaybackTempPath(std::string_view output, uint64_t generation) {
    std::string out(output);
    size_t sep = out.find_last_of("/\\");
    size_t dot = out.rfind('.');
    std::string gen = generation > 0 ? fmt::format(".g{}", generation) : "";
    if (dot == std::string::npos || (sep != std::string::npos && dot < sep)) return out + gen + ".tmp";
    return out.substr(0, dot) + gen + ".tmp" + out.substr(dot);
}

Status generateLowPlaybackMP4(const Context& ctx, const std::string& ffmpeg, const std::string& input,
                              const std::string& output, const LowPlaybackProgress& progress,
                              double durationSeconds) {
    Command cmd = newBackgroundCommandContext(ctx, ffmpeg, lowPlaybackArgs(input, output));
    // The reader is captured by reference and lives on this stack frame, which wait() does not
    // leave until FFmpeg's output ends.
    LowPlaybackProgressReader reader(durationSeconds, progress);
    cmd.stdoutMode = Command::Output::Lines;
    cmd.onStdoutLine = [&reader](std::string_view l) { reader.line(l); };
    cmd.stderrMode = Command::Output::Capture;
    if (auto st = cmd.start(); !st) {
        // After a cancellation the context's error wins over the process error, so a killed FFmpeg
        // is not worded as a failed encode.
        if (ctx.done()) return fail(*ctx.err());
        return fail(wrap("start ffmpeg low playback generation", st.error()));
    }
    progress(0, 100);
    if (auto st = cmd.wait(); !st) {
        if (ctx.done()) return fail(*ctx.err());
        return fail(Error::withCause(
            fmt::format("ffmpeg 生成 360p 失败: {} ({})", st.error().message(), trim(cmd.stderrText())), st.error()));
    }
    // Reported even if the end line already gave 100, so a run that printed no end line still
    // finishes at 100.
    progress(100, 100);
    return ok();
}

}  // namespace selvane::media
