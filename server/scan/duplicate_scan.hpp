// Duplicate video scans: one background run per library that fingerprints
// every video file under the library's folder into the duplicate index, then
// drops the rows the run did not see and counts the groups.
//
// A scan is not a task job: its status lives only here, in memory, and stays
// after the run so the duplicates page keeps the last result until the library
// is deleted or the process ends. While a run goes on, an application setting
// ("duplicate_video_resume_library_path:<root>") marks it, so a restart runs
// it again from the beginning.
//
// Every run has its own serial. Its end removes the resume setting while its
// status still reads running (no start can slip in then), and releases the
// cancel function and the done signal only when they are still its own, so a
// run ending while a new one starts never takes the new one's state.
//
// mu_ guards the two maps and nothing else; a run's cancel and its done
// signal (kept with the library's runs) are raised after it is released. The only database write
// under it is the start's resume setting, so two starts cannot both succeed.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "core/keyed_runs.hpp"
#include "core/library_work.hpp"
#include "core/time.hpp"
#include "store/db.hpp"

namespace selvane::scan {

inline constexpr std::string_view kDuplicateResumeSettingPrefix = "duplicate_video_resume_library_path:";

struct DuplicateVideoScanStatus {
    bool running = false;
    std::string libraryPath;
    Time startedAt;
    Time finishedAt;
    int64_t scannedVideos = 0;
    int64_t indexedVideos = 0;
    int64_t failedVideos = 0;
    int64_t duplicateGroups = 0;
    int64_t duplicateVideos = 0;
    std::string message;
    std::string error;

    json::value toJSON() const;
};

std::string duplicateVideoResumeSettingKey(std::string_view libraryPath);

struct DuplicateScanOptions {
    std::chrono::milliseconds stopWait{30000};
    // The server's data folder: refused as a root, skipped inside one.
    std::string dataDir;
    // Called with the root when a run begins and with each video file before
    // its fingerprint; lets tests hold a run at a known point.
    std::function<void(std::string_view path)> onVisit;
};

class DuplicateScans : public LibraryWork {
public:
    explicit DuplicateScans(store::Db& db, DuplicateScanOptions options = {});
    // Waits for the runs started here.
    ~DuplicateScans();
    DuplicateScans(const DuplicateScans&) = delete;
    DuplicateScans& operator=(const DuplicateScans&) = delete;

    // The library's status; the zero status when none is known.
    DuplicateVideoScanStatus currentDuplicateVideoScanStatus(std::string_view libraryPath) const;
    // Replaces the entry of the status's library whole; a blank path is ignored.
    void setDuplicateVideoScanStatus(const DuplicateVideoScanStatus& status);
    void setDuplicateVideoScanStatusStopped(std::string_view libraryPath, std::string_view message,
                                            std::string_view error);
    // Cancels a running scan; its done signal, or nullopt when none runs.
    std::optional<Context> cancelDuplicateVideoScan(std::string_view libraryPath);
    // Before a library deletion: cancels a running scan and waits for its end
    // ("wait for duplicate video scan for <root> to stop: timeout after 30s").
    Status stopDuplicateVideoScanByLibrary(std::string_view libraryPath);
    // Forgets everything known about a deleted library.
    void clearDuplicateVideoScanState(std::string_view libraryPath);
    // Every status, newest first by finish time, else start time.
    std::vector<DuplicateVideoScanStatus> currentDuplicateVideoScanStatuses() const;

    // Checks the folder, refuses a second run ("当前视频库已有重复视频扫描任务正在进行，请稍后再试"),
    // writes the resume setting and starts the run; the run's first status.
    Result<DuplicateVideoScanStatus> startDuplicateVideoScan(std::string_view libraryPath);
    // Runs every interrupted scan again; deletes settings that name no
    // library, no folder or a library already restored.
    Status restoreDuplicateVideoScanState();

    // Blocks until every run started here has ended.
    void waitForRuns();

    // The library's work: deletion holds and stops duplicate scans, start-up
    // restores them. A shutdown leaves them: their resume settings bring
    // them back at the next start.
    Status stopLibrary(std::string_view libraryPath) override { return stopDuplicateVideoScanByLibrary(libraryPath); }
    Status restoreInterrupted() override { return restoreDuplicateVideoScanState(); }
    void shutdown() override {}

protected:
    KeyedRuns& libraryRuns() override { return runs_; }

private:
    // Registers a run under mu_ (held by the caller) and returns its context;
    // nullopt while the library is held.
    std::optional<std::pair<Context, uint64_t>> registerLocked(const std::string& path);
    void launch(Context ctx, std::string path, Time startedAt, uint64_t serial);
    void scanDuplicateVideos(const Context& ctx, const std::string& path, const Time& startedAt, uint64_t serial);
    void finishRun(const std::string& path, uint64_t serial, const DuplicateVideoScanStatus& final);

    store::Db& db_;
    DuplicateScanOptions options_;

    KeyedRuns runs_;
    mutable std::shared_mutex mu_;
    std::map<std::string, DuplicateVideoScanStatus> statuses_;
    std::map<std::string, KeyedRuns::Run> active_;

    std::mutex threadsMu_;
    std::condition_variable threadsCv_;
    int threads_ = 0;
};

}  // namespace selvane::scan
