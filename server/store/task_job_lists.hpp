// Task jobs as pages list them: the newest jobs of every library, one
// library's jobs filtered by kind and status tab, and a library's history of
// finished automatic scans. Plain synchronous queries; nothing is cached.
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
#include "store/task_job_store.hpp"

namespace selvane::store {

// One listed job: no creation time and no missing-reset flag, but the status word.
struct ScanJobListEntry : TaskCounters {
    int64_t id = 0;
    std::string taskKind;
    std::string taskMode;
    std::string triggerSource;
    std::string libraryPath;
    std::string status;
    Time startedAt;
    Time updatedAt;
    std::optional<Time> finishedAt;
    std::string currentPath;
    std::string message;
    std::string error;

    json::value toJSON() const;
};

// Every job, newest update first, at most limit rows.
Result<std::vector<ScanJobListEntry>> listScanJobs(Conn& c, int64_t limit);
// Jobs of one library; a non-blank kind is compared with the stored text;
// the tab "running" (pending, running, paused), "failed", "completed" or
// "paused" adds a status condition, any other tab none.
Result<int64_t> countScanJobsByLibraryAndFilter(Conn& c, std::string_view libraryPath, std::string_view kind,
                                                std::string_view tab);
Result<std::vector<ScanJobListEntry>> listScanJobsByLibraryAndFilter(Conn& c, std::string_view libraryPath,
                                                                     std::string_view kind, std::string_view tab,
                                                                     int64_t limit, int64_t offset);
// Completed or failed automatic scans of one library.
Result<int64_t> countLibraryAutoScanJobs(Conn& c, std::string_view libraryPath);
Result<std::vector<ScanJobListEntry>> listLibraryAutoScanJobs(Conn& c, std::string_view libraryPath, int64_t limit,
                                                              int64_t offset);

}  // namespace selvane::store
