// The rows of the 360p playback-cache jobs (`playback_jobs`): one row per
// video and quality, written by the transcode job, read by the playback
// options and read back at start-up to resume what a previous run left
// generating. The quality is always "low" whatever a caller passes, so a
// typo can never make a second row for one video. Times are the callers'
// (UTC); a stored time that does not parse reads as the zero time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/time.hpp"
#include "store/db.hpp"

namespace selvane::store {

inline constexpr std::string_view kPlaybackJobGenerating = "generating";
inline constexpr std::string_view kPlaybackJobReady = "ready";
inline constexpr std::string_view kPlaybackJobFailed = "failed";

struct playbackJobRecord {
    int64_t id = 0;
    std::string videoCode;
    std::string quality;       // always "low"
    std::string status;
    std::string relativePath;  // trimmed, "/" separators
    int64_t progressCurrent = 0;
    int64_t progressTotal = 0;
    Time createdAt;
    Time startedAt;
    Time updatedAt;
    std::optional<Time> finishedAt;
    std::string error;
};

// Ignores its input: the one quality the cache makes.
std::string normalizePlaybackJobQuality(std::string_view quality);

// Inserts the row as "generating" at 0 of 100, or restarts the existing one
// (its id and creation time stay). "upsert playback job for <code>/<quality>: <cause>".
Status upsertPlaybackJobRunning(Conn& c, std::string_view code, std::string_view quality,
                                std::string_view relativePath, const Time& now);
// Status and error; 100 of 100 for "ready", else 0 of 100; a finish time for
// "ready" and "failed". No row: nothing happens.
// "update playback job for <code>/<quality>: <cause>".
Status updatePlaybackJobStatus(Conn& c, std::string_view code, std::string_view quality, std::string_view status,
                               std::string_view errorText, const Time& now);
// A total below 1 becomes 100, current is held within 0..total.
// "update playback progress for <code>/<quality>: <cause>".
Status updatePlaybackJobProgress(Conn& c, std::string_view code, std::string_view quality, int64_t current,
                                 int64_t total, const Time& now);
Result<std::optional<playbackJobRecord>> loadPlaybackJob(Conn& c, std::string_view code, std::string_view quality);
// The rows still "generating", most recently updated first.
Result<std::vector<playbackJobRecord>> listResumablePlaybackJobs(Conn& c, std::string_view quality);
// "delete playback job for <code>/<quality>: <cause>"; a missing row is no error.
Status deletePlaybackJob(Conn& c, std::string_view code, std::string_view quality);

}  // namespace selvane::store
