// Task job rows (`scan_jobs`): the durable state of a library scan, a persons
// rebuild or a name-category rebuild, the vocabulary of kinds, modes, trigger
// sources and statuses, creation, whole-row write-back and the lookups the
// task runtime and the pages use. Functions read no clock: callers pass the
// time (UTC) to store. None of them logs; callers decide.
#pragma once

#include <SQLiteCpp/SQLiteCpp.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"
#include "core/time.hpp"
#include "store/db.hpp"
#include "store/video_query.hpp"

namespace selvane::store {

inline constexpr std::string_view kTaskKindScan = "scan";
inline constexpr std::string_view kTaskKindPersons = "persons";
inline constexpr std::string_view kTaskKindNameCategories = "name_categories";
inline constexpr std::string_view kTaskModeVideo = "video";
inline constexpr std::string_view kTriggerManual = "manual";
inline constexpr std::string_view kTriggerAuto = "auto";
inline constexpr std::string_view kStatusPending = "pending";
inline constexpr std::string_view kStatusRunning = "running";
inline constexpr std::string_view kStatusPaused = "paused";
inline constexpr std::string_view kStatusCompleted = "completed";
inline constexpr std::string_view kStatusFailed = "failed";

// One row of scan_jobs, fields in column order.
// The six counters every view of a task job carries, in this order.
struct TaskCounters {
    int64_t progressCurrent = 0;
    int64_t progressTotal = 0;
    int64_t scannedVideos = 0;
    int64_t updatedVideos = 0;
    int64_t thumbnailImages = 0;
    int64_t failedVideos = 0;

    // Appends the counters to a JSON reply in their order.
    void putJSON(json::object& o) const;
};

struct ScanJobRecord : TaskCounters {
    int64_t id = 0;
    std::string taskKind;
    std::string taskMode;
    std::string triggerSource;
    std::string libraryPath;
    std::string status;
    Time createdAt;
    Time startedAt;
    Time updatedAt;
    std::optional<Time> finishedAt;
    std::string currentPath;
    std::string message;
    std::string error;
    bool resetMissingDone = false;
};

// "persons" and "name_categories" (trimmed) stay; anything else is "scan".
std::string normalizeTaskKind(std::string_view kind);
// "video" for a persons job whose mode is "video" or whose message is not
// blank; "" otherwise.
std::string normalizeTaskMode(std::string_view kind, std::string_view mode, std::string_view message);
// "auto" when the trimmed value is "auto"; else "manual".
std::string normalizeScanTriggerSource(std::string_view source);
// "pending" or "running", exact text.
bool isActiveTaskStatus(std::string_view status);

// Creates a "running" row with the time as creation, start and update time.
Result<ScanJobRecord> createTaskJob(Conn& c, std::string_view libraryPath, std::string_view kind,
                                    std::string_view mode, std::string_view triggerSource, std::string_view message,
                                    const Time& now);
Result<ScanJobRecord> createScanJob(Conn& c, std::string_view libraryPath, std::string_view triggerSource,
                                    const Time& now);
Result<ScanJobRecord> createNameCategoriesJob(Conn& c, std::string_view libraryPath, const Time& now);
Result<ScanJobRecord> createPersonsJobWithSource(Conn& c, std::string_view libraryPath,
                                                 std::string_view triggerSource, const Time& now);
Result<ScanJobRecord> createPersonsJob(Conn& c, std::string_view libraryPath, const Time& now);

// Writes every mutable column of the row from the record (never the library
// path, creation or start time). Repeated up to 8 times, 250 ms apart, while
// SQLite reports busy or locked; "update scan job %d: %w".
Status updateScanJob(Db& db, const ScanJobRecord& job);
// The same on a connection the caller holds (inside its transaction), once.
Status updateScanJob(Conn& c, const ScanJobRecord& job);

// Whether a libraries row with the normalised root exists; "check library %s: %w".
Result<bool> libraryExists(Conn& c, std::string_view libraryPath);

// The twenty columns in table order, for statements run through loadScanJob.
extern const char* const kScanJobColumns;
// Reads one row selected with kScanJobColumns (from column 0).
ScanJobRecord scanScanJob(SQLite::Statement& st);
// The first row of a statement over kScanJobColumns; nullopt for no row;
// "load scan job: %w".
Result<std::optional<ScanJobRecord>> loadScanJob(Conn& c, const std::string& sql, const SqlArgs& args);

Result<std::optional<ScanJobRecord>> loadLatestBackgroundTaskJob(Conn& c);
// Persons rows by id, other kinds by update time then id.
Result<std::optional<ScanJobRecord>> loadLatestTaskJobByKindAndLibrary(Conn& c, std::string_view kind,
                                                                       std::string_view libraryPath);
Result<std::optional<ScanJobRecord>> loadLatestFailedTaskJobByKindAndLibrary(Conn& c, std::string_view kind,
                                                                             std::string_view libraryPath);
Result<std::optional<ScanJobRecord>> loadLatestTaskJobByLibrary(Conn& c, std::string_view libraryPath);
Result<std::optional<ScanJobRecord>> loadLatestRunningTaskJobByLibrary(Conn& c, std::string_view libraryPath);
Result<std::optional<ScanJobRecord>> loadLatestPausedTaskJobByKindAndLibrary(Conn& c, std::string_view kind,
                                                                             std::string_view libraryPath);
Result<std::optional<ScanJobRecord>> loadLatestRunningTaskJobByKindAndLibrary(Conn& c, std::string_view kind,
                                                                              std::string_view libraryPath);
Result<std::optional<ScanJobRecord>> loadLatestRunningTaskJobByKind(Conn& c, std::string_view kind);
// The library's newest failed automatic scan (by id).
Result<std::optional<ScanJobRecord>> loadLatestFailedAutoScanJob(Conn& c, std::string_view libraryPath);
// The first row by `order` whose `condition` holds, for a caller that adds a
// test of its own tables: both read the row as `j`.
Result<std::optional<ScanJobRecord>> loadFirstTaskJobWhere(Conn& c, std::string_view condition,
                                                           std::string_view order, const SqlArgs& args);

// Every pending or running row, newest update first.
Result<std::vector<ScanJobRecord>> listResumableTaskJobs(Conn& c);
// Every row whose `condition` holds, by `order`, for a caller that adds a
// test of its own tables (rows read as `j`); what names them in errors
// ("query <what>: <cause>").
Result<std::vector<ScanJobRecord>> listTaskJobsWhere(Conn& c, std::string_view condition, std::string_view order,
                                                     std::string_view what);

}  // namespace selvane::store
