// The FFmpeg runs that make derived media: a palette GIF, a still frame, a
// short clip, a uniform 1280x720 merge segment and the stream-copy join of
// segments, with the concat list the join reads. Callers look FFmpeg up and
// pass its path in. Each run is an argument vector (never a shell) under the
// caller's Context: when it ends, FFmpeg is killed with its process group.
// A run blocks until FFmpeg exits; a failure reads
// "ffmpeg <operation> 失败: <run error> (<trimmed output>)". A partly written
// output file is left for the caller to remove.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/context.hpp"
#include "core/error.hpp"

namespace selvane::media {

// "%.3f" of a second, a value below zero (or not a number) written as 0.
std::string ffmpegSeconds(double second);

// The arguments after the executable.
std::vector<std::string> gifArgs(const std::string& input, const std::string& output, double start, double duration);
std::vector<std::string> stillPreviewArgs(const std::string& input, const std::string& output, int width,
                                          double second);
std::vector<std::string> clipArgs(const std::string& input, const std::string& output, double start,
                                  double duration);
std::vector<std::string> mergeSegmentArgs(const std::string& input, const std::string& output);
std::vector<std::string> concatArgs(const std::string& listFile, const std::string& output);

struct MediaSize {
    int width = 0;
    int height = 0;  // not measured: always 0
};

// Width 480 on success.
Result<MediaSize> generateVideoGIF(const Context& ctx, const std::string& ffmpeg, const std::string& input,
                                   const std::string& output, double start, double duration);
// One frame at second, scaled to width (480 when width <= 0).
Status generateStillPreview(const Context& ctx, const std::string& ffmpeg, const std::string& input,
                            const std::string& output, int width, double second);
// Width 1280 on success.
Result<MediaSize> generateVideoClip(const Context& ctx, const std::string& ffmpeg, const std::string& input,
                                    const std::string& output, double start, double duration);
Status transcodeClipForMerge(const Context& ctx, const std::string& ffmpeg, const std::string& input,
                             const std::string& output);
Status concatVideoClips(const Context& ctx, const std::string& ffmpeg, const std::string& listFile,
                        const std::string& output);

// One "file '<path>'" line per path, each "'" written as '\''.
std::string buildFFmpegConcatList(const std::vector<std::string>& paths);

}  // namespace selvane::media
