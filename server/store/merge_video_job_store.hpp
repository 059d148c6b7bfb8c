// The rows of merge jobs (`merge_video_jobs`): one row per library, the
// durable state of that library's last merge. The runner writes the whole
// row at every step; the start-up restore reads back the rows still pending
// or running. The selected clips travel as a JSON array of clip asset
// records, of which the runner reads only the clip URL and the video's file
// name. Times are stored as RFC 3339 in UTC; one that does not parse reads as
// the zero time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/time.hpp"
#include "store/db.hpp"
#include "store/video_records.hpp"

namespace selvane::store {

inline constexpr std::string_view kMergeJobPending = "pending";
inline constexpr std::string_view kMergeJobRunning = "running";
inline constexpr std::string_view kMergeJobCompleted = "completed";
inline constexpr std::string_view kMergeJobFailed = "failed";

struct mergeVideoJobRecord {
    std::string jobID;
    std::string libraryPath;
    std::string status;
    std::string message;
    std::string error;
    std::string outputRelativePath;  // under the thumbnails directory, "/"
    std::string workRelativeDir;     // under the data directory, "/"
    std::vector<libraryMediaAssetRecord> clips;
    int64_t progressCurrent = 0;
    int64_t progressTotal = 0;
    int64_t selectedCount = 0;
    Time startedAt;
    Time updatedAt;
    std::optional<Time> finishedAt;
};

// The clips as the stored JSON array, and back. Decoding reads the keys of a
// clip asset record; unknown keys are ignored.
std::string encodeMergeVideoJobClips(const std::vector<libraryMediaAssetRecord>& clips);
Result<std::vector<libraryMediaAssetRecord>> decodeMergeVideoJobClips(std::string_view text);

// Inserts or replaces the library's row with every column of the record.
// "upsert merge video job for <library>: <cause>".
Status upsertMergeVideoJob(Conn& c, const mergeVideoJobRecord& job);
// Rows still "pending" or "running", most recently updated first. A row whose
// clips do not decode fails the list: "decode merge video job clips for
// <library>: <cause>".
Result<std::vector<mergeVideoJobRecord>> listResumableMergeVideoJobs(Conn& c);

}  // namespace selvane::store
