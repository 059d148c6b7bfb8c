// Processing of one file whose content the library does not hold yet: its
// identity, its media facts from one FFprobe run, its ten thumbnails (one
// FFmpeg run where it can, with threads shared among the videos processed at
// once) and cover, all returned as one value for the scanner store. Nothing is written to the
// database here; the only lasting effect is the video's thumbnail folder.
// A stop is returned as the context's own error (never wrapped into a
// failure text), so the walk can tell it from a broken file.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/context.hpp"
#include "core/error.hpp"
#include "store/scanner_store.hpp"

namespace selvane::scan {

struct ProcessedVideo {
    store::VideoUpsert metadata;
    std::vector<store::thumbnailRecord> thumbs;
    int64_t thumbCount = 0;
};

struct ProcessVideoInput {
    std::string thumbsDir;
    std::string libraryPath;
    std::string videoPath;
    std::string ffmpeg;
    std::string ffprobe;
    int64_t jobID = 0;
    // Called once FFprobe and FFmpeg are done with the video, before its
    // cover is chosen: the rest is this thread's own work.
    std::function<void()> commandsDone;
};

Result<ProcessedVideo> processVideo(const Context& ctx, const ProcessVideoInput& in);

}  // namespace selvane::scan
