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
#include <functional>
#include <map>
#include <memory>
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

class MergeVideoJobs : public LibraryWork {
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

    // Library deletion: stops the library's job and waits up to `wait` for
    // it to end ("stop merge video job of <root>: still running").
    Status stopMergeVideoJobsByLibrary(std::string_view libraryPath,
                                       std::chrono::milliseconds wait = std::chrono::seconds(30));

    // Shutdown: kills every run without recording and waits up to `wait`.
    // Later starts are refused. Idempotent.
    void stop(std::chrono::milliseconds wait = std::chrono::seconds(10));

    size_t activeRuns() const;

    // The library's work: deletion holds and stops merges, start-up
    // restores them, shutdown kills them.
    Status stopLibrary(std::string_view libraryPath) override { return stopMergeVideoJobsByLibrary(libraryPath); }
    Status restoreInterrupted() override { return restoreMergeVideoState(); }
    void shutdown() override { stop(); }

protected:
    KeyedRuns& libraryRuns() override { return runs_; }

private:
    void runMergeVideoJob(const Context& ctx, const std::string& ffmpeg, store::mergeVideoJobRecord job);

    store::Db& db_;
    MergeServices s_;
    std::shared_ptr<EncoderQueue> encoders_;

    // mergeVideoMu: the live states, nothing else.
    mutable std::shared_mutex mu_;
    std::map<std::string, mergeVideoJobState, std::less<>> jobs_;

    // The runs by library (a hold of a library refuses its starts) and one
    // start lock per library.
    KeyedRuns runs_;
    KeyedLocks startLocks_;
};

}  // namespace selvane::media
