// Subtitle jobs (`subtitle_jobs`) as lists read them: each job joined with
// its video, only videos that are present and not quarantined, newest update
// first, then the higher id. The task list counts and pages one library's
// jobs by task tab and lists the newest jobs of every library; the subtitle
// pages read the same rows.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"
#include "core/time.hpp"
#include "store/db.hpp"

namespace selvane::store {

struct SubtitleJobListEntry {
    int64_t id = 0;
    std::string videoCode;
    std::string fileName;
    std::string currentPath;
    std::string libraryPath;  // the job's
    std::string thumbnailURL;
    std::string status;
    std::string model;
    std::string detectedLanguage;
    std::string message;
    std::string error;
    int64_t progressCurrent = 0;
    int64_t progressTotal = 0;
    int64_t trackCount = 0;  // WebVTT tracks written (source, English, Chinese)
    Time createdAt;
    Time startedAt;
    Time updatedAt;
    std::optional<Time> finishedAt;

    json::value toJSON() const;
};

// The library's jobs on a task tab: "running" is pending or running, "completed" and
// "failed" that status, any other tab every status. A blank library is 0.
// "count subtitle jobs for <library>: <cause>".
Result<int64_t> countSubtitleJobsByLibraryAndStatus(Conn& c, std::string_view libraryPath, std::string_view tab);
// One page of the same rows; a blank library or a limit below 1 gives none,
// a negative offset counts as 0.
Result<std::vector<SubtitleJobListEntry>> listSubtitleJobsByLibraryAndStatus(Conn& c, std::string_view libraryPath,
                                                                            std::string_view tab, int64_t limit,
                                                                            int64_t offset);
// Every job of the library with exactly that status (the subtitle pages read
// "running", "completed" and "failed"); no limit.
Result<std::vector<SubtitleJobListEntry>> listSubtitleJobsByLibrary(Conn& c, std::string_view libraryPath,
                                                                    std::string_view status);
// The newest running, completed or failed jobs of every library; a limit
// below 1 gives none.
Result<std::vector<SubtitleJobListEntry>> listSubtitleJobs(Conn& c, int64_t limit);

}  // namespace selvane::store
