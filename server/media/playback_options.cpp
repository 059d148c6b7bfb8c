// The pure playback option builders; see playback_options.hpp.
#include "media/playback_options.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "core/query_escape.hpp"
#include "core/text.hpp"
#include "media/mp4_fast_start.hpp"

namespace selvane::media {

// Always writes quality, label, status, ready and updatedAt. needsFastStart and the numeric fields
// are written only when true or non-zero, so a client sees a missing key rather than 0 or false.
json::value VideoPlaybackOption::toJSON() const {
    json::object o;
    o["quality"] = quality;
    o["label"] = label;
    o["status"] = status;
    o["ready"] = ready;
    putOmitEmpty(o, "url", url);
    putOmitEmpty(o, "codecName", codecName);
    putOmitEmpty(o, "codecTag", codecTag);
    if (needsFastStart) o["needsFastStart"] = true;
    if (width != 0) o["width"] = width;
    if (height != 0) o["height"] = height;
    if (videoBitRate != 0) o["videoBitRate"] = videoBitRate;
    if (audioBitRate != 0) o["audioBitRate"] = audioBitRate;
    if (progressCurrent != 0) o["progressCurrent"] = progressCurrent;
    if (progressTotal != 0) o["progressTotal"] = progressTotal;
    putOmitEmpty(o, "message", message);
    putOmitEmpty(o, "error", error);
    o["updatedAt"] = timeJSON(updatedAt);
    return o;
}

// Every other input maps to "original", including an empty or unknown value. For example, " LOW "
// gives "low" and "high" gives "original".
std::string normalizePlaybackQuality(std::string_view quality) {
    return toLower(trim(quality)) == kQualityLow ? std::string(kQualityLow) : std::string(kQualityOriginal);
}

// The original quality adds no query parameter. Because of this, a pass-through low option's url
// equals the original one, and handleVideoSource tells the two cases apart by comparing the urls.
std::string buildVideoSourceURL(std::string_view code, std::string_view quality) {
    std::string c = trim(code);
    if (c.empty()) return "";
    std::string url = "/api/videos/source?code=" + queryEscape(c);
    if (normalizePlaybackQuality(quality) == kQualityLow) url += "&quality=low";
    return url;
}

// Height is tested first: a height of 360 or less passes with the "360p" label. Otherwise the bit
// rate rule applies only up to a height of 480. For example, 480 at 600000 passes as low bit rate,
// but 720 at the same rate does not. A zero or negative height or bit rate never passes, and the
// default result has holds false and an empty label and message.
PassthroughRule lowPlaybackPassthrough(int64_t height, int64_t bitRate) {
    if (height >= 1 && height <= kLowPassthroughMaxHeight) {
        return {true, "360p 原片", "原片分辨率已不高，直接作为 360p 播放源"};
    }
    if (bitRate >= 1 && bitRate <= kLowPassthroughMaxBitRate && height >= 1 &&
        height <= kLowBitRatePassthroughMaxHeight) {
        return {true, "低码率原片", "原片码率已较低，直接作为 360p 播放源"};
    }
    return {};
}

// The option is ready with the original url even for a null target, which just leaves out the
// codec, size and fast-start fields.
VideoPlaybackOption buildOriginalPlaybackOptionFromTarget(std::string_view code,
                                                          const store::videoCaptureTarget* target) {
    VideoPlaybackOption o;
    o.quality = kQualityOriginal;
    o.label = "原片";
    o.status = "ready";
    o.ready = true;
    o.message = "直接播放原始文件";
    o.url = buildVideoSourceURL(code, kQualityOriginal);
    if (!target) return o;
    o.codecName = trim(target->codecName);
    o.codecTag = trim(target->codecTag);
    if (!trim(target->currentPath).empty()) {
        // The MP4 tail check runs only when the target has a non-blank path. needsFastStart is set
        // only when the check succeeds and reports true.
        auto tail = detectMP4TailMoov(target->currentPath);
        o.needsFastStart = tail && *tail;
    }
    // Negative stored sizes clamp to 0, and a non-positive bit rate stays 0, so toJSON leaves
    // these keys out.
    o.width = std::max<int64_t>(target->width, 0);
    o.height = std::max<int64_t>(target->height, 0);
    if (target->bitRate > 0) o.videoBitRate = target->bitRate;
    return o;
}

// The url is the original source, not quality=low, so the client streams the video's own file.
// Progress is set to 100 of 100. A blank label or message gets the default text, while a non-blank
// one is kept untrimmed.
VideoPlaybackOption buildLowPlaybackPassthroughOption(std::string_view code, const store::videoCaptureTarget& target,
                                                      std::string_view label, std::string_view message) {
    VideoPlaybackOption o;
    o.quality = kQualityLow;
    o.status = "ready";
    o.ready = true;
    o.label = trim(label).empty() ? "360p 原片" : std::string(label);
    o.url = buildVideoSourceURL(code, kQualityOriginal);
    o.width = std::max<int64_t>(target.width, 0);
    o.height = std::max<int64_t>(target.height, 0);
    o.progressCurrent = 100;
    o.progressTotal = 100;
    o.message = trim(message).empty() ? "原片可直接作为 360p 播放源" : std::string(message);
    return o;
}

// ready stays false. The height and bit rates describe the copy the transcode would make, not the
// video itself. A total of 100 with current 0 reports no progress yet.
VideoPlaybackOption missingLowPlaybackOption(std::string_view code) {
    VideoPlaybackOption o;
    o.quality = kQualityLow;
    o.label = "360p";
    o.status = "missing";
    o.url = buildVideoSourceURL(code, kQualityLow);
    o.height = kLowPlaybackHeight;
    o.videoBitRate = kLowPlaybackVideoBitRate;
    o.audioBitRate = kLowPlaybackAudioBitRate;
    o.progressTotal = 100;
    o.message = "尚未生成 360p";
    return o;
}

// A total below 1 is reported as 100, but the percentage is appended only when the job's own total
// is at least 1. For example, current 37 of 74 gives "（50%）", and a current of 90 of 74 clamps to
// 74 and gives 100%.
void applyLowPlaybackJobState(VideoPlaybackOption& o, const PlaybackCacheJobState& state) {
    o.status = state.status;
    o.error = state.error;
    o.progressCurrent = state.progressCurrent;
    o.progressTotal = state.progressTotal < 1 ? 100 : state.progressTotal;
    o.updatedAt = state.updatedAt;
    if (state.status == "failed") {
        o.message = "生成 360p 失败，可重试";
    } else if (state.status == "generating") {
        o.message = "后台正在生成 360p";
        if (state.progressTotal >= 1) {
            int64_t cur = std::clamp<int64_t>(state.progressCurrent, 0, state.progressTotal);
            o.message += fmt::format("（{}%）", cur * 100 / state.progressTotal);
        }
    } else {
        o.status = "missing";
        o.message = "尚未生成 360p";
    }
}

}  // namespace selvane::media
