// The library scan job, plugged into the task runtime as the "scan" kind: it
// brings the database's picture of one library in line with the video files
// under its root. Before it walks, the root's real path gets again the
// checks of an add (library_root_check): the folder may have been swapped
// for a link since. It walks the tree (root first, depth first, names in byte
// order, links to folders not followed, nested libraries and the data folder
// skipped), decides
// per file from the stored index whether it is unchanged, known content or
// new, writes the outcome and one progress row per file, quarantines files
// that fail, marks what it did not see as missing, hands new and removed
// videos to the persons pipeline and starts a follow-up task.
//
// New videos are probed and thumbnailed up to one per core at once (each
// video's one FFprobe run and then its FFmpeg run); every decision,
// count, write and message still comes in walk order, exactly as one video
// at a time would give them, and a stop ends every video in flight.
//
// A file that fails never fails the job. A resumed job skips the paths it
// saved before the interruption and goes on counting from its stored
// counters. A folder the walk cannot list is counted as one failure and its
// stored videos are kept as seen: an unreadable disk must not read as
// deleted videos (and throw away their face data).
//
// The neighbouring pipelines (face readiness, persons and their tables, name
// categories) come in through ScanServices, so the scan runs, and is tested,
// without them.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.hpp"
#include "core/error.hpp"
#include "scan/task_runtime.hpp"

namespace selvane::scan {

// One new or changed video handed to face classification.
struct FaceClassificationVideoInput {
    std::string videoCode;
    std::string videoName;
    std::string currentPath;
    double durationSeconds = 0;
    bool operator==(const FaceClassificationVideoInput&) const = default;
};
// Fields trimmed, blank codes dropped, the first entry of each code kept.
std::vector<FaceClassificationVideoInput> normalizeFaceClassificationVideoInputs(
    const std::vector<FaceClassificationVideoInput>& inputs);

struct PersonsRefreshCounts {
    int64_t facesExtracted = 0;
    int64_t personsFormed = 0;
};

struct ScanServices {
    std::string thumbsDir;
    // The server's data folder: refused as a root, skipped inside one.
    std::string dataDir;
    // New videos processed at once; 0: one per core, at most 8.
    int parallelVideos = 0;
    // Finds "ffmpeg" or "ffprobe".
    std::function<Result<std::string>(std::string_view name)> lookPath;
    // The face feature's gate; its error text is the readiness message.
    std::function<Status()> ensureFaceTaskReady;
    // Whether the library has face results (persons or faces), which decides
    // between the incremental refresh and a first rebuild. Unset: "face
    // results are not available", kept as the scan's persons note.
    std::function<Result<bool>(store::Conn& c, const std::string& libraryPath)> libraryHasFaceResults;
    // The first persons rebuild of a library. Unset: refused through the
    // face gate, else "persons rebuild is not available".
    std::function<Status(const std::string& libraryPath)> startAutoPersonsRebuild;
    // The incremental face refresh after a scan. Unset: "incremental face
    // refresh is not available".
    std::function<Result<PersonsRefreshCounts>(const Context&, int64_t jobID, const std::string& libraryPath,
                                               const std::vector<FaceClassificationVideoInput>& newVideos,
                                               const std::vector<std::string>& removedCodes)>
        refreshPersonsIncremental;
    // The name-category rebuild started after a scan that changed something.
    // Unset: a name_categories task job through the runtime.
    std::function<Status(const std::string& libraryPath)> startNameCategoriesRebuild;
};

// The runner the task runtime calls for scan jobs.
TaskRunner makeLibraryScanRunner(ScanServices services);

// Runs one scan job to its end; the job is already tracked.
void scanLibrary(TaskRuntime& rt, const ScanServices& services, const TaskRun& run, store::ScanJobRecord job);

// Sets a finished job's message ("update task job %d message: %v" is logged
// on failure); nothing for an id <= 0 or a blank message.
void updateTaskJobMessage(store::Db& db, int64_t jobID, std::string_view message);

// The completion message of a scan that ended without an error.
struct ScanOutcome {
    int64_t scannedVideos = 0;
    int64_t updatedVideos = 0;
    int64_t failedVideos = 0;
    bool libraryChanged = false;
    bool hadWork = false;  // new videos or removed codes
    std::string personsNote;
    bool firstPersonsRebuildDue = false;
    int64_t facesExtracted = 0;
    int64_t personsFormed = 0;
};
std::string scanCompletionMessage(const ScanOutcome& o);

}  // namespace selvane::scan
