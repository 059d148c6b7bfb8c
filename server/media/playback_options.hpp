// What each playback choice of a video looks like to a client: "original",
// the video's own file, and "low", its 360p copy (or the own file when that
// is already small enough to pass through). These are the pure parts: the
// option record, the source addresses, the pass-through rule and the
// original option; the parts that read job states, the store or FFprobe
// belong to PlaybackCache (playback_cache.hpp).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/time.hpp"
#include "store/video_records.hpp"

namespace selvane::media {

inline constexpr std::string_view kQualityOriginal = "original";
inline constexpr std::string_view kQualityLow = "low";

// The copy the transcode makes, reported in every state of the low choice
// except the pass-through.
inline constexpr int64_t kLowPlaybackHeight = 360;
inline constexpr int64_t kLowPlaybackVideoBitRate = 550000;
inline constexpr int64_t kLowPlaybackAudioBitRate = 48000;
inline constexpr int64_t kLowPassthroughMaxHeight = 360;
inline constexpr int64_t kLowBitRatePassthroughMaxHeight = 480;
inline constexpr int64_t kLowPassthroughMaxBitRate = 698000;

struct VideoPlaybackOption {
    std::string quality;
    std::string label;
    std::string status;  // "ready", "missing", "generating" or "failed"
    bool ready = false;
    std::string url;
    std::string codecName;
    std::string codecTag;
    bool needsFastStart = false;
    int64_t width = 0;
    int64_t height = 0;
    int64_t videoBitRate = 0;
    int64_t audioBitRate = 0;
    int64_t progressCurrent = 0;
    int64_t progressTotal = 0;
    std::string message;
    std::string error;
    Time updatedAt;

    json::value toJSON() const;
};

// The live state of one video's 360p job; never sent to clients.
struct PlaybackCacheJobState {
    std::string status;
    std::string error;
    int64_t progressCurrent = 0;
    int64_t progressTotal = 0;
    Time updatedAt;
};

// "low" for a trimmed, lower-cased "low", else "original".
std::string normalizePlaybackQuality(std::string_view quality);
// "/api/videos/source?code=<code>" plus "&quality=low" for the low quality;
// empty for a blank code.
std::string buildVideoSourceURL(std::string_view code, std::string_view quality);

// Whether a video's own file serves as its 360p source, with the label and
// message of that choice: a known height of 1..360, or a bit rate of
// 1..698000 at a height of 1..480. An unknown height never passes through.
struct PassthroughRule {
    bool holds = false;
    std::string label;
    std::string message;
};
PassthroughRule lowPlaybackPassthrough(int64_t height, int64_t bitRate);

// The original choice; target may be null. needsFastStart asks the MP4 box
// check, whose failure counts as false.
VideoPlaybackOption buildOriginalPlaybackOptionFromTarget(std::string_view code,
                                                          const store::videoCaptureTarget* target);
// The low choice that plays the video's own file.
VideoPlaybackOption buildLowPlaybackPassthroughOption(std::string_view code, const store::videoCaptureTarget& target,
                                                      std::string_view label, std::string_view message);
// The low choice before any state: "missing", the fixed copy figures.
VideoPlaybackOption missingLowPlaybackOption(std::string_view code);
// Applies a job state to the low choice: its status, error, progress and
// time, and the message of that status ("missing" for any other status).
void applyLowPlaybackJobState(VideoPlaybackOption& option, const PlaybackCacheJobState& state);

}  // namespace selvane::media
