// The persons pipeline object: the full rebuild and the incremental refresh
// of a library's persons, the persons job runner and its starts, and the
// checkpoint lock of each library.
//
// The checkpoint lock: a job holds its library's lock from re-reading its
// checkpoint to saving and publishing it, and every persons API write holds
// the same lock around its own read-modify-write of the checkpoint and the
// rows (never across a script run), so a rename or merge made while a job
// runs is never overwritten by the job's older copy.
//
// New running persons are numbered above the highest "person_N" the library
// has published or the job holds, so a new person never takes over another
// person's row, name or cover.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/context.hpp"
#include "core/error.hpp"
#include "persons/face_classifier.hpp"
#include "persons/face_records.hpp"
#include "scan/task_runtime.hpp"
#include "scan/task_status.hpp"
#include "store/db.hpp"

namespace selvane::persons {

// (current, total, scanned videos, thumbnail images, message)
using PersonsProgressFn = std::function<void(int64_t, int64_t, int64_t, int64_t, const std::string&)>;

struct PersonsRunCounts {
    int64_t videos = 0;
    int64_t images = 0;
    int64_t faces = 0;
    int64_t persons = 0;
};

struct PersonsDeps {
    store::Db* db = nullptr;
    std::string thumbsDir;
    std::shared_ptr<FaceClassifier> classifier;  // unset: no face runtime
    scan::TaskRuntime* tasks = nullptr;
    std::function<Status()> ensureFaceTaskReady;
    std::function<Status(const std::string& libraryPath)> startNameCategoriesRebuild;
};

class PersonsPipeline {
public:
    explicit PersonsPipeline(PersonsDeps deps);

    // The library's checkpoint lock (one per normalised root path).
    std::shared_ptr<std::mutex> checkpointLock(std::string_view libraryPath);

    // Full rebuild (a persons job). pauseRequested is polled once per video.
    Result<PersonsRunCounts> rebuildLibraryPersonsWithContext(const Context& ctx, int64_t jobID,
                                                              const std::string& libraryPath,
                                                              const PersonsProgressFn& progress,
                                                              const std::function<bool()>& pauseRequested);
    // Incremental refresh under a scan job's id.
    Result<PersonsRunCounts> refreshLibraryPersonsIncrementalWithContext(
        const Context& ctx, int64_t jobID, const std::string& libraryPath,
        const std::vector<FaceClassificationVideoInput>& changed, const std::vector<std::string>& removed,
        const PersonsProgressFn& progress);

    // Writes one finished video's faces and the rows of their persons.
    Status publishVideo(std::string_view libraryPath, const std::vector<AnalyzedFace>& faces,
                        const std::vector<PersonClusterRecord>& rows, std::string_view code, const Time& at);

    // ---- Task jobs ----
    void rebuildPersonsTask(scan::TaskRuntime& rt, const scan::TaskRun& run, store::ScanJobRecord job);
    scan::TaskRunner runner();
    Result<scan::ScanStatus> startPersonsRebuild(std::string_view libraryPath);
    Result<scan::ScanStatus> startAutoPersonsRebuild(std::string_view libraryPath);
    Result<scan::ScanStatus> resumePausedPersonsRebuild(std::string_view libraryPath);

    store::Db& db() { return *deps_.db; }
    const std::string& thumbsDir() const { return deps_.thumbsDir; }

private:
    Result<scan::ScanStatus> startPersonsRebuildJob(std::string_view libraryPath, std::string_view trigger);
    Result<std::optional<store::ScanJobRecord>> loadRecoverableBusyPersonsJob(const std::string& path);
    Result<std::optional<store::ScanJobRecord>> loadLatestRecoverablePersonsJob(const std::string& path);
    Result<PersonsRunCounts> finalizeLibraryPersonsResume(const PersonCheckpointRecord& rec, int64_t fallback);
    Result<PersonsRunCounts> finalizeLibraryPersonsIncremental(const PersonCheckpointRecord& rec);
    Result<int64_t> publishedPersonNumberFloor(std::string_view libraryPath);

    PersonsDeps deps_;
    std::mutex locksMu_;
    std::map<std::string, std::shared_ptr<std::mutex>> locks_;
};

}  // namespace selvane::persons
