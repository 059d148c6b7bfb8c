// The FFmpeg run that makes a 360p copy: H.264 at 550k (650k peak), AAC
// 48k stereo, at most 360 lines and never enlarged, index at the front, no
// subtitle or data streams. FFmpeg's progress stream ("-progress pipe:1") is
// turned into whole percentages of the video's duration, reported only when
// they change, held at 99 until FFmpeg says it ended. A cancelled context
// kills FFmpeg and the run returns the context's error.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.hpp"
#include "core/error.hpp"

namespace selvane::media {

using LowPlaybackProgress = std::function<void(int64_t current, int64_t total)>;

// The arguments after the executable.
std::vector<std::string> lowPlaybackArgs(const std::string& input, const std::string& output);

// "h:m:s" with decimal parts (fractions allowed) as seconds.
std::optional<double> parseFFmpegProgressSeconds(std::string_view text);

// Reads FFmpeg's progress lines for one run; kept apart from the process so
// the rules can be tried line by line.
class LowPlaybackProgressReader {
public:
    LowPlaybackProgressReader(double durationSeconds, LowPlaybackProgress report)
        : duration_(durationSeconds), report_(std::move(report)) {}
    void line(std::string_view line);

private:
    double duration_;
    LowPlaybackProgress report_;
    std::optional<int64_t> last_;
};

// The output path with ".tmp" put in front of its extension and, for a
// generation above 0, ".g<generation>" before that, so each run writes its
// own file: ".../360p-550k.g7.tmp.mp4".
std::string lowPlaybackTempPath(std::string_view output, uint64_t generation);

// Errors: "start ffmpeg low playback generation: <cause>",
// "ffmpeg 生成 360p 失败: <run error> (<trimmed stderr>)", or the context's
// own error when it was cancelled.
Status generateLowPlaybackMP4(const Context& ctx, const std::string& ffmpeg, const std::string& input,
                              const std::string& output, const LowPlaybackProgress& progress,
                              double durationSeconds);

}  // namespace selvane::media
