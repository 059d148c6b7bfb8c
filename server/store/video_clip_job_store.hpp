// The rows of clip jobs (`video_clip_jobs`): one row per video, the latest
// clip job of that video. The row is the job's whole durable state: the
// start route writes it, the run rewrites it after every step, the state
// route reads it and the start-up restore picks up the rows left "pending"
// or "running". Every function runs on a leased connection without a
// deadline of its own; a stored time that does not parse reads as zero.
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

inline constexpr std::string_view kClipJobPending = "pending";
inline constexpr std::string_view kClipJobRunning = "running";
inline constexpr std::string_view kClipJobCompleted = "completed";
inline constexpr std::string_view kClipJobFailed = "failed";

struct videoClipJobRecord {
    std::string videoCode;
    std::string libraryPath;
    std::string status;
    std::string message;
    std::string error;
    std::string outputRelativePath;  // "/" separators
    double startSecond = 0;
    double endSecond = 0;
    double durationSeconds = 0;
    int64_t width = 0;
    int64_t height = 0;
    int64_t progressCurrent = 0;
    int64_t progressTotal = 0;
    Time createdAt;
    Time startedAt;
    Time updatedAt;
    std::optional<Time> finishedAt;
};

// Writes every column (texts trimmed, times in UTC, a zero or absent finish
// time as NULL). "upsert video clip job for <code>: <cause>".
Status upsertVideoClipJob(Conn& c, const videoClipJobRecord& job);
// The video's row; nullopt without one.
Result<std::optional<videoClipJobRecord>> loadVideoClipJob(Conn& c, std::string_view code);
// Rows "pending" or "running", newest update first, then code descending.
Result<std::vector<videoClipJobRecord>> listResumableVideoClipJobs(Conn& c);
// Whether the video has a clip row with exactly this relative path; false
// when either is blank. "query video clip asset for <code>: <cause>".
Result<bool> videoClipExistsByRelativePath(Conn& c, std::string_view code, std::string_view relativePath);

}  // namespace selvane::store
