// Merge jobs: one library's selected clips re-encoded into uniform
// 1280x720 segments and joined by stream copy into one merged video. One
// job per library at a time; its durable state is the library's row of
// `merge_video_jobs`, its live state an entry of the map below, and it runs
// as one job of the shared encoder queue, so merges and other encodes never
// start more encoders than the queue has slots.
//
// Every FFmpeg output is written under a temporary name and renamed only
// after FFmpeg exits 0, so a restart never takes a half-written segment or
// output for a finished one; a segment already finished is reused on resume.
// A start holds the library's start lock from the "already running" test
// until the job is registered, so two starts at once give one job. Library
// deletion stops the library's job and refuses new starts until the purge
// is over; a shutdown kills the runs without recording, so their rows stay
// pending or running and the next start resumes them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "core/time.hpp"
#include "media/encoder_queue.hpp"
#include "store/db.hpp"
#include "store/merge_video_job_store.hpp"

namespace selvane::media {

// The live state clients poll.
struct mergeVideoJobState {
    std::string id;
    std::string libraryPath;
    std::string status;
    std::string message;
    std::string error;       // left out when empty
    std::string outputURL;   // left out when empty
    std::string outputPath;  // left out when empty
    int64_t progressCurrent = 0;
    int64_t progressTotal = 0;
    int64_t selectedCount = 0;
    Time startedAt;
    Time finishedAt;  // the zero time while unfinished

    json::object toJSON() const;
};

mergeVideoJobState buildMergeVideoJobState(std::string_view thumbsDir, const store::mergeVideoJobRecord& job);
// "merge-video-jobs/<trimmed job id>", relative to the data directory.
std::string mergeVideoJobWorkRelativeDir(std::string_view jobID);
// "<trimmed code>::<trimmed url>".
std::string getClipAssetRequestKey(std::string_view videoCode, std::string_view url);

struct mergeVideoClipRequest {
    std::string videoCode;
    std::string url;
};

// A start's answer: the HTTP status, the message of a 202, or the error.
struct MergeStartReply {
    int status = 0;
    std::string message;
    std::string error;
    std::optional<mergeVideoJobState> job;
};

struct MergeServices {
    std::string dataDir;
    std::string thumbsDir;
    std::function<Result<std::string>(std::string_view name)> lookPath;
};

class MergeVideoJobs {
public:
    MergeVideoJobs(store::Db& db, MergeServices services, std::shared_ptr<EncoderQueue> encoders);
    ~MergeVideoJobs();
    MergeVideoJobs(const MergeVideoJobs&) = delete;
    MergeVideoJobs& operator=(const MergeVideoJobs&) = delete;

    std::optional<mergeVideoJobState> getMergeVideoJob(std::string_view libraryPath) const;
    void setMergeVideoJob(const mergeVideoJobState& state);

    // The start after the ownership check: validates the selection against
    // the library's clips, records the job and queues its run.
    MergeStartReply startMergeVideos(std::string_view libraryPath, const std::vector<mergeVideoClipRequest>& clips);

    // Start-up: every pending or running row is resumed, completed from an
    // output already there, or failed. A list or row-write failure is returned.
    Status restoreMergeVideoState();

    // Library deletion: refuses new starts of the library, stops its job and
    // waits up to `wait` for it to end ("stop merge video job of <root>:
    // still running"). endLibraryPurge lifts the refusal.
    Status stopMergeVideoJobsByLibrary(std::string_view libraryPath,
                                       std::chrono::milliseconds wait = std::chrono::seconds(30));
    void endLibraryPurge(std::string_view libraryPath);

    // Shutdown: kills every run without recording and waits up to `wait`.
    // Later starts are refused. Idempotent.
    void stop(std::chrono::milliseconds wait = std::chrono::seconds(10));

    size_t activeRuns() const;

private:
    struct Run {
        std::string libraryPath;
        CancelFunc cancel;
    };

    void launch(const store::mergeVideoJobRecord& job, const std::string& ffmpeg);
    void runMergeVideoJob(const Context& ctx, const std::string& ffmpeg, store::mergeVideoJobRecord job);
    std::mutex& startLock(const std::string& libraryPath);
    bool purging(const std::string& libraryPath) const;

    store::Db& db_;
    MergeServices s_;
    std::shared_ptr<EncoderQueue> encoders_;

    // mergeVideoMu: the live states, nothing else.
    mutable std::shared_mutex mu_;
    std::map<std::string, mergeVideoJobState, std::less<>> jobs_;

    std::mutex startLocksMu_;
    std::map<std::string, std::unique_ptr<std::mutex>, std::less<>> startLocks_;

    // Runs not yet ended by serial, libraries being purged, the stop flag.
    mutable std::mutex runsMu_;
    std::condition_variable runsCv_;
    std::map<uint64_t, Run> runs_;
    std::set<std::string, std::less<>> purging_;
    uint64_t nextRun_ = 1;
    bool stopping_ = false;
};

}  // namespace selvane::media
