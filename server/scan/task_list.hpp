// The merged task list: task jobs, subtitle jobs, 360p playback-cache jobs
// and the in-memory duplicate scans turned into one entry shape and merged
// newest first. The paged form serves one library's task page (a tab, an
// optional kind filter, counts for every tab); the unpaged form, for a request
// without any list key, merges the newest jobs of every library the user may
// see.
//
// Merging reads at most offset + page size rows from each store, so a page
// costs what its number says and not what the tables hold. Nothing is cached:
// each request reads the stores afresh, without a shared transaction.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"
#include "core/time.hpp"
#include "scan/duplicate_scan.hpp"
#include "scan/task_runtime.hpp"
#include "store/db.hpp"
#include "store/playback_cache_entries.hpp"
#include "store/subtitle_job_entries.hpp"
#include "store/task_job_lists.hpp"

namespace selvane::scan {

inline constexpr int64_t kTaskListDefaultPageSize = 20;
inline constexpr int64_t kTaskListMaxPageSize = 100;
inline constexpr int64_t kTaskListUnpagedLimit = 100;

struct GlobalTaskEntry {
    std::string id;
    std::string title;
    std::string taskKind;
    std::string taskMode;
    std::string triggerSource;
    std::string libraryPath;
    std::string videoCode;
    std::string fileName;
    std::string status;
    Time startedAt;
    Time updatedAt;
    std::optional<Time> finishedAt;
    std::string currentPath;
    std::string message;
    std::string error;
    store::TaskCounters counters;
    int64_t indexedVideos = 0;
    int64_t duplicateGroups = 0;
    int64_t duplicateVideos = 0;
    int64_t trackCount = 0;
    std::string model;
    std::string detectedLanguage;

    json::value toJSON() const;
};

struct GlobalTaskCounts {
    int64_t totalCount = 0;
    int64_t runningCount = 0;
    int64_t failedCount = 0;
    int64_t completedCount = 0;
};

struct GlobalTaskPagination {
    int64_t page = 1;
    int64_t pageSize = kTaskListDefaultPageSize;
    int64_t totalCount = 0;
    int64_t totalPages = 0;
};

struct ScanJobsResponse {
    std::optional<GlobalTaskEntry> status;
    std::vector<GlobalTaskEntry> jobs;
    GlobalTaskCounts counts;
    GlobalTaskPagination pagination;
    std::string activeTab = "all";

    json::value toJSON() const;
};

// The list's query keys, first values, trimmed.
struct ScanJobsQuery {
    std::string libraryPath;
    std::string taskKind;
    std::string taskTab;
    std::string page;
    std::string pageSize;
    bool paged = false;  // any of the five keys is not blank
};

// What the list reads besides the stores.
struct TaskListInputs {
    int64_t userID = 0;  // 0: every library is allowed
    std::vector<DuplicateVideoScanStatus> duplicates;  // newest first
    // A persons job's checkpoint counts; unset repairs nothing.
    std::function<Result<std::optional<PersonCheckpointCounts>>(int64_t jobID)> loadPersonCheckpointCounts;
};

// "running", "failed", "completed" (lower-cased, trimmed), else "all".
std::string normalizeGlobalTaskTab(std::string_view tab);
// "" for no filter; "subtitles", "playback_cache", "duplicate_videos" kept;
// any other text through the task-job kind rule.
std::string normalizeOptionalTaskKind(std::string_view kind);
bool taskMatchesTab(const GlobalTaskEntry& entry, std::string_view tab);

GlobalTaskEntry scanJobToGlobalTask(const store::ScanJobListEntry& job);
GlobalTaskEntry subtitleJobToGlobalTask(const store::SubtitleJobListEntry& job);
GlobalTaskEntry playbackCacheJobToGlobalTask(const store::PlaybackCacheListEntry& job);
// None for a status with no library, no message and no start time.
std::optional<GlobalTaskEntry> duplicateVideoStatusToGlobalTask(const DuplicateVideoScanStatus& status);

// The first pending, running or paused entry, else the first entry.
std::optional<GlobalTaskEntry> pickPrimaryGlobalTask(const std::vector<GlobalTaskEntry>& entries);

Result<ScanJobsResponse> buildScanJobsResponse(store::Conn& c, const ScanJobsQuery& query,
                                               const TaskListInputs& inputs);

}  // namespace selvane::scan
