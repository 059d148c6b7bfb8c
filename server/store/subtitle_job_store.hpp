// The subtitle job row of a video: one row of `subtitle_jobs` per video,
// keyed by its unique code (paths relative to the thumbnails folder, "/"
// separated). The writers, the single-row readers and the video lookup; the
// list readers are in subtitle_job_entries.hpp, the paths and views in
// subtitles/. No call retries on a busy database: the callers are one job
// task or one request, and they report the error.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/time.hpp"
#include "store/db.hpp"

namespace selvane::store {

// The video fields a job needs.
struct SubtitleVideoTarget {
    int64_t videoID = 0;
    std::string uniqueCode;
    std::string stableID;
    std::string fileName;
    std::string currentPath;
    std::string libraryPath;
    double durationSeconds = 0;
};

struct SubtitleJobRecord {
    int64_t id = 0;
    std::string videoCode;
    std::string libraryPath;
    std::string status;
    std::string model;
    std::string detectedLanguage;
    std::string audioRelativePath;
    std::string manifestRelativePath;
    std::string progressRelativePath;
    std::string sourceVTTPath;
    std::string sourceSRTPath;
    std::string englishVTTPath;
    std::string englishSRTPath;
    std::string chineseVTTPath;
    std::string chineseSRTPath;
    int64_t progressCurrent = 0;
    int64_t progressTotal = 0;
    std::string message;
    std::string error;
    Time createdAt;
    Time startedAt;
    Time updatedAt;
    std::optional<Time> finishedAt;
};

// The six track paths in the order source VTT, source SRT, English VTT,
// English SRT, Chinese VTT, Chinese SRT.
using SubtitleTrackPaths = std::array<std::string, 6>;

struct SubtitleCompletion {
    std::string detectedLanguage;
    std::string message;
    SubtitleTrackPaths tracks;
};

// The present, not quarantined video of the code; none for a blank code or no
// row. "query subtitle target for <code>: <cause>".
Result<std::optional<SubtitleVideoTarget>> getVideoSubtitleTarget(Conn& c, std::string_view code);

// Inserts the running row, or restarts an existing one keeping its creation
// time, detected language and track paths. "subtitle target is required",
// "upsert subtitle job for <code>: <cause>".
Status upsertSubtitleJobRunning(Conn& c, const SubtitleVideoTarget* target, std::string_view modelName,
                                std::string_view audioPath, std::string_view manifestPath,
                                std::string_view progressPath, const Time& now);
// A blank language keeps the stored one; negative numbers are stored as 0.
Status updateSubtitleJobProgress(Conn& c, std::string_view code, int64_t current, int64_t total,
                                 std::string_view message, std::string_view detectedLanguage, const Time& now);
Status updateSubtitleJobCompleted(Conn& c, std::string_view code, int64_t current, int64_t total,
                                  const Time& now, const SubtitleCompletion& outputs);
// Progress, language and track paths keep their values.
Status updateSubtitleJobFailed(Conn& c, std::string_view code, std::string_view message,
                               std::string_view errorText, const Time& now);
Status deleteSubtitleJob(Conn& c, std::string_view code);

// The row of the code, read from the job table alone; none without a row.
Result<std::optional<SubtitleJobRecord>> loadSubtitleJob(Conn& c, std::string_view code);
// Running rows, newest update first, then the higher id.
Result<std::vector<SubtitleJobRecord>> listResumableSubtitleJobs(Conn& c);

}  // namespace selvane::store
