// FFprobe readers: one run prints the container's duration and bit rate and
// each stream's index, kind, codec, size and attached-picture mark as JSON;
// the value rules read it (negative values read as 0; an empty bit rate is
// 0, an empty duration an error). The scan reads everything from one run;
// the three value readers run it once each for callers that want one value.
// A cancelled context kills the child, and the error returned is then the
// context's own, so callers can tell a stop from a broken file. Stateless:
// any task may call them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.hpp"
#include "core/error.hpp"

namespace selvane::media {

struct ProbeStream {
    int64_t index = 0;
    std::string codecType;
    std::string codecName;
    std::string codecTagString;
    int64_t width = 0;
    int64_t height = 0;
    bool attachedPic = false;  // a cover picture stored as a one-frame video stream
};

struct ProbeFormat {
    std::string duration;
    std::string bitRate;
    std::vector<ProbeStream> streams;
};

// The FFprobe argument list for one file.
std::vector<std::string> probeFormatArgs(const std::string& videoPath);
// Decodes FFprobe's JSON output; absent keys read as empty or 0.
Result<ProbeFormat> parseProbeOutput(std::string_view output);
Result<ProbeFormat> probeFormat(const Context& ctx, const std::string& ffprobe, const std::string& videoPath);

// The value rules, apart from the process run.
Result<double> parseProbeDuration(std::string_view text);
Result<int64_t> parseProbeBitRate(std::string_view text);
struct VideoDimensions {
    int64_t width = 0;
    int64_t height = 0;
};
VideoDimensions firstVideoDimensions(const ProbeFormat& format);

Result<double> probeDuration(const Context& ctx, const std::string& ffprobe, const std::string& videoPath);
Result<int64_t> probeBitRate(const Context& ctx, const std::string& ffprobe, const std::string& videoPath);
Result<VideoDimensions> probeDimensions(const Context& ctx, const std::string& ffprobe, const std::string& videoPath);

}  // namespace selvane::media
