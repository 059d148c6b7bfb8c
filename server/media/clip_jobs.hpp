// Clip jobs: a short clip (at most 60 s) cut out of a video in the
// background, one job per video. The job's row in `video_clip_jobs` is its
// whole durable state; clients poll it through the state route. A finished
// job leaves an MP4 under the thumbnails directory and a `video_clips` row.
//
// Every run goes through the shared encoder queue, so a burst of requests
// never starts more encoders than its slots. FFmpeg writes under a temporary
// name beside the clip and the file is renamed onto its final name only
// after FFmpeg exits 0, so an existing clip file is always a whole one and a
// restore can take it as finished. Starts of one video are serialised from
// the "already running" test until the run is registered, so two concurrent
// starts give one job. Runs are registered with their library, so a library
// deletion can stop them and refuse new starts until its purge is done; on
// shutdown runs are killed without recording, and the next start resumes
// their rows. Paths read from rows are resolved inside the thumbnails
// directory with the escape check of asset removal.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/context.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "core/keyed_runs.hpp"
#include "core/library_work.hpp"
#include "media/encoder_queue.hpp"
#include "store/db.hpp"
#include "store/video_clip_job_store.hpp"
#include "store/video_records.hpp"

namespace selvane::media {

inline constexpr int kMaxClipSeconds = 60;

// How a row is shown to clients (`videoClipJobState`).
struct VideoClipJobState {
    std::string status;
    std::string message;
    std::string error;
    double startSecond = 0;
    double endSecond = 0;
    double durationSeconds = 0;
    int64_t progressCurrent = 0;
    int64_t progressTotal = 0;
    Time createdAt;
    Time startedAt;
    Time updatedAt;
    std::optional<Time> finishedAt;

    json::object toJSON() const;
};

// The reply of the state route and of a start (`videoClipStateResponse`).
struct VideoClipStateResponse {
    std::string videoCode;
    VideoClipJobState job;
    std::optional<store::videoClipRecord> clip;  // a completed job whose file exists

    json::object toJSON() const;
};

struct VideoClipStart {
    bool started = false;
    VideoClipStateResponse state;
};

// The row (or none) as shown, given whether its output file exists.
VideoClipJobState buildVideoClipJobState(const std::optional<store::videoClipJobRecord>& job, bool outputExists);
// The clip a row describes; none when there is no row or no output path.
std::optional<store::videoClipRecord> buildVideoClipRecordFromJob(const std::optional<store::videoClipJobRecord>& job);
// The output file inside thumbsDir; an error for a blank path or one that
// leads outside (text "refuse thumbnail asset path <q>: outside the thumbnails
// directory").
Result<std::string> videoClipJobOutputPath(std::string_view thumbsDir, std::string_view relativePath);
// The output resolves inside thumbsDir and is a regular file above 0 bytes.
bool videoClipJobOutputExists(std::string_view thumbsDir, std::string_view relativePath);
// Where FFmpeg writes before the rename: "<name>.<run tag>.tmp.mp4" beside
// the clip, a new name for every run.
std::string videoClipTempPath(std::string_view outputPath, std::string_view runTag);
// Removes every temporary file of the clip, of whichever run.
void removeVideoClipTempFiles(std::string_view outputPath);

// What clip jobs need of the layers around them.
struct ClipServices {
    std::string thumbsDir;
    std::function<Result<std::string>(std::string_view name)> lookPath;
};

class ClipJobs : public LibraryWork {
public:
    ClipJobs(store::Db& db, ClipServices services, std::shared_ptr<EncoderQueue> encoders);
    ~ClipJobs();
    ClipJobs(const ClipJobs&) = delete;
    ClipJobs& operator=(const ClipJobs&) = delete;

    // The state of the video's job; completes a job whose clip and row are
    // both there already. Errors: store failures.
    Result<VideoClipStateResponse> buildVideoClipState(std::string_view code);
    // Starts a job for the range (rounded to milliseconds) unless one is
    // pending or running, whose state is returned unstarted. Errors:
    // "没有找到对应的视频", "原始视频文件不可用", the missing-FFmpeg text for
    // "生成短视频", "视频库正在删除，暂时不能生成短视频", store failures.
    Result<VideoClipStart> startVideoClipGeneration(const store::videoCaptureTarget* target, double startSecond,
                                                    double endSecond);
    // Start-up: rows left pending or running are completed from their
    // file, failed, or run again. A store failure ends it with that error.
    Status restoreVideoClipState();

    // Stops the library's runs (each records "failed") and waits up to
    // `wait` for them to end; "stop clip jobs of <path>: still running".
    Status stopClipJobsByLibrary(std::string_view libraryPath,
                                 std::chrono::milliseconds wait = std::chrono::seconds(30));
    // Shutdown: every run is killed and records nothing, so its row stays
    // for the next start; waits up to `wait`. Idempotent. The encoder queue
    // is the caller's to stop.
    void stop(std::chrono::milliseconds wait = std::chrono::seconds(10));

    size_t activeRuns() const;

    // The library's work: deletion holds and stops clips, start-up restores
    // them, shutdown kills them.
    Status stopLibrary(std::string_view libraryPath) override { return stopClipJobsByLibrary(libraryPath); }
    Status restoreInterrupted() override { return restoreVideoClipState(); }
    void shutdown() override { stop(); }

protected:
    KeyedRuns& libraryRuns() override { return runs_; }

private:
    // Registers a run, writes the row and queues the run. Refused while the
    // library is held or the jobs are stopping.
    Status launchRun(store::videoClipJobRecord job, const std::string& ffmpeg);
    void runVideoClipJob(const Context& ctx, const std::string& ffmpeg, store::videoClipJobRecord job);

    store::Db& db_;
    ClipServices s_;
    std::shared_ptr<EncoderQueue> encoders_;

    // The runs by library (a hold of a library refuses its starts) and one
    // start lock per video.
    KeyedRuns runs_;
    KeyedLocks startLocks_;
};

}  // namespace selvane::media
