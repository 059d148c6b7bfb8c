// The subtitle job of a video: one row of `subtitle_jobs` per video, keyed by
// its unique code, with the job's status, progress, detected language, working
// files and the six track files it produced (paths relative to the thumbnails
// folder, "/" separated). Here are the fixed paths of a video's subtitle
// folder and the views clients see; the row's writers, readers and video
// lookup are in store/subtitle_job_store.hpp, the list readers with the other
// job lists in store/subtitle_job_entries.hpp.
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
#include "store/subtitle_job_store.hpp"

namespace selvane::subtitles {

using store::SubtitleCompletion;
using store::SubtitleJobRecord;
using store::SubtitleTrackPaths;
using store::SubtitleVideoTarget;

inline constexpr std::string_view kStatusRunning = "running";
inline constexpr std::string_view kStatusCompleted = "completed";
inline constexpr std::string_view kStatusFailed = "failed";
inline constexpr std::string_view kStatusMissing = "missing";
inline constexpr std::string_view kSubtitleModelName = "medium";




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

// The job row's readers and writers are the store's (it owns the table).
using store::deleteSubtitleJob;
using store::getVideoSubtitleTarget;
using store::listResumableSubtitleJobs;
using store::loadSubtitleJob;
using store::updateSubtitleJobCompleted;
using store::updateSubtitleJobFailed;
using store::updateSubtitleJobProgress;
using store::upsertSubtitleJobRunning;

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
