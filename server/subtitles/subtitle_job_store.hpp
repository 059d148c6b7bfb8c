// The subtitle job of a video: one row of `subtitle_jobs` per video, keyed by
// its unique code, with the job's status, progress, detected language, working
// files and the six track files it produced (paths relative to the thumbnails
// folder, "/" separated). Here are the writers, the single-row readers, the
// video lookup, the fixed paths of a video's subtitle folder and the views
// clients see. The list readers live with the other job lists in
// store/subtitle_job_entries.hpp. No call retries on a busy database: the
// callers are one job task or one request, and they report the error.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"
#include "core/time.hpp"
#include "store/db.hpp"

namespace selvane::subtitles {

inline constexpr std::string_view kStatusRunning = "running";
inline constexpr std::string_view kStatusCompleted = "completed";
inline constexpr std::string_view kStatusFailed = "failed";
inline constexpr std::string_view kStatusMissing = "missing";
inline constexpr std::string_view kSubtitleModelName = "medium";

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

struct SubtitleTrackRecord {
    std::string kind;
    std::string language;
    std::string label;
    std::string url;
    std::string downloadURL;
    Time updatedAt;

    json::value toJSON() const;
};

struct SubtitleJobState {
    std::string status;
    std::string model;
    std::string detectedLanguage;
    std::string message;
    std::string error;
    int64_t progressCurrent = 0;
    int64_t progressTotal = 0;
    Time createdAt;
    Time startedAt;
    Time updatedAt;
    std::optional<Time> finishedAt;

    json::value toJSON() const;
};

// "subtitles/<stable id>" and the files in it.
std::string subtitleBaseRelativeDir(std::string_view stableID);
std::string subtitleAudioRelativePath(std::string_view stableID);
std::string subtitleManifestRelativePath(std::string_view stableID);
std::string subtitleProgressRelativePath(std::string_view stableID);
// kind "source", "english" or "chinese"; extension "vtt" or "srt".
std::string subtitleTrackRelativePath(std::string_view stableID, std::string_view kind, std::string_view extension);

// The present, not quarantined video of the code; none for a blank code or no
// row. "query subtitle target for <code>: <cause>".
Result<std::optional<SubtitleVideoTarget>> getVideoSubtitleTarget(store::Conn& c, std::string_view code);

// Inserts the running row, or restarts an existing one keeping its creation
// time, detected language and track paths. "subtitle target is required",
// "upsert subtitle job for <code>: <cause>".
Status upsertSubtitleJobRunning(store::Conn& c, const SubtitleVideoTarget* target, std::string_view modelName,
                                std::string_view audioPath, std::string_view manifestPath,
                                std::string_view progressPath, const Time& now);
// A blank language keeps the stored one; negative numbers are stored as 0.
Status updateSubtitleJobProgress(store::Conn& c, std::string_view code, int64_t current, int64_t total,
                                 std::string_view message, std::string_view detectedLanguage, const Time& now);
Status updateSubtitleJobCompleted(store::Conn& c, std::string_view code, int64_t current, int64_t total,
                                  const Time& now, const SubtitleCompletion& outputs);
// Progress, language and track paths keep their values.
Status updateSubtitleJobFailed(store::Conn& c, std::string_view code, std::string_view message,
                               std::string_view errorText, const Time& now);
Status deleteSubtitleJob(store::Conn& c, std::string_view code);

// The row of the code, read from the job table alone; none without a row.
Result<std::optional<SubtitleJobRecord>> loadSubtitleJob(store::Conn& c, std::string_view code);
// Running rows, newest update first, then the higher id.
Result<std::vector<SubtitleJobRecord>> listResumableSubtitleJobs(store::Conn& c);

// Lower-cased and trimmed; "zh…" is "zh", "en…" is "en", else the first two
// characters (a code shorter than two is returned as it is).
std::string normalizedSubtitleLanguage(std::string_view code);
std::string subtitleLanguageLabel(std::string_view code);
// "原文" or "原文（<label>）".
std::string subtitleSourceTrackLabel(std::string_view code);
std::string subtitleDownloadURL(std::string_view srtPath, std::string_view vttPath);

// One track per kind with a WebVTT file, in the order source, English, Chinese.
std::vector<SubtitleTrackRecord> buildSubtitleTracks(const SubtitleJobRecord* record);
SubtitleJobState buildSubtitleJobState(const SubtitleJobRecord* record);
// Whether one of the record's WebVTT files is a regular file of at least one byte.
bool subtitleJobOutputsExist(std::string_view thumbsDir, const SubtitleJobRecord* record);
// The folder of the first stored path that is set; "" when none is.
std::string subtitleJobBaseRelativeDir(const SubtitleJobRecord& record);

}  // namespace selvane::subtitles
