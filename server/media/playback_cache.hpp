// The 360p playback cache of the running server: the live state of each
// video's job and the cancel function of its run under one lock, mirrored
// into the `playback_jobs` rows; the decision whether a start needs FFmpeg;
// the transcode runs through the shared encoder queue; the low and original
// playback options built from the copy on disk, the live state and the row;
// and the restore of interrupted jobs at start-up.
//
// Every run has its own generation and its own temporary file. Only the run
// that is still the video's current generation may move its file into place
// or record anything, and clearing a job cancels its run, so two encoders
// never write one file and a half-written copy is never recorded as ready.
// On stop (server shutdown) runs are killed without recording, so their rows
// stay "generating" and the next start resumes them.
#pragma once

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
#include "core/keyed_runs.hpp"
#include "core/library_work.hpp"
#include "media/encoder_queue.hpp"
#include "media/playback_options.hpp"
#include "media/queued_run.hpp"
#include "store/db.hpp"
#include "store/playback_cache_entries.hpp"
#include "store/video_records.hpp"

namespace selvane::media {

// What the cache needs of the layers around it: FFmpeg/FFprobe lookup and
// the FFprobe readers (which live with the scanner), set by the app.
struct PlaybackServices {
    std::string thumbsDir;
    std::function<Result<std::string>(std::string_view name)> lookPath;
    std::function<Result<int64_t>(const Context&, const std::string& ffprobe, const std::string& path)> probeBitRate;
    struct Dimensions {
        int64_t width = 0;
        int64_t height = 0;
    };
    std::function<Result<Dimensions>(const Context&, const std::string& ffprobe, const std::string& path)>
        probeDimensions;
    struct Codec {
        std::string name;
        std::string tag;
    };
    std::function<Result<Codec>(const Context&, const std::string& ffprobe, const std::string& path)> probeCodec;
};

struct LowPlaybackStart {
    bool started = false;
    VideoPlaybackOption option;
};

class PlaybackCache : public LibraryWork {
public:
    PlaybackCache(store::Db& db, PlaybackServices services, std::shared_ptr<EncoderQueue> encoders);
    ~PlaybackCache();
    PlaybackCache(const PlaybackCache&) = delete;
    PlaybackCache& operator=(const PlaybackCache&) = delete;

    const std::string& thumbsDir() const { return s_.thumbsDir; }
    // The copy's absolute path for a stable id.
    std::string lowPlaybackFullPath(std::string_view stableID) const;
    // The copy exists as a file larger than 0 bytes.
    bool lowPlaybackCopyPresent(std::string_view stableID) const;

    // Options. None fails: probe and store failures are logged.
    void enrichPlaybackTargetCodec(store::videoCaptureTarget& target);
    void enrichPlaybackTargetMetadata(std::string_view code, store::videoCaptureTarget& target);
    // The state route's probe, in the background; at most one per video at a
    // time, a request that finds one running starts none.
    void startPlaybackMetadataProbe(std::string_view code, store::videoCaptureTarget target);
    VideoPlaybackOption buildOriginalPlaybackOption(std::string_view code, store::videoCaptureTarget* target);
    VideoPlaybackOption buildLowPlaybackOptionWithProbe(std::string_view code, store::videoCaptureTarget* target,
                                                        bool probe);
    std::vector<store::PlaybackCacheListEntry> filterExistingPlaybackCacheEntries(
        std::vector<store::PlaybackCacheListEntry> entries) const;

    // Jobs. Errors of a start: "没有找到对应的视频", "原始视频文件不可用",
    // the missing-FFmpeg text for "生成 360p", "视频库正在删除，暂时不能生成 360p",
    // store errors as they come.
    Result<LowPlaybackStart> startLowPlaybackGeneration(std::string_view code, store::videoCaptureTarget* target,
                                                        bool force);
    void setLowPlaybackJobState(std::string_view code, std::string_view status, std::string_view errorText);
    // Removes the state and the row; a run still going is cancelled and will
    // record nothing.
    void clearLowPlaybackJobState(std::string_view code);
    // Only the memory state (the delete route removes the row itself).
    void forgetLowPlaybackJobState(std::string_view code);
    // True when a run was registered and has been told to stop; it then
    // records "failed" with "360p 任务已取消".
    bool cancelLowPlayback(std::string_view code);
    std::optional<PlaybackCacheJobState> lowPlaybackStatus(std::string_view code) const;

    // Start-up: every row still "generating" is made ready from an existing
    // copy, failed when its video or FFmpeg is gone, else run again. Errors:
    // the list or a video lookup failing.
    Status restorePlaybackState();
    // Library deletion: cancels the runs of the library's videos and waits
    // up to `wait` for them to end.
    Status stopLowPlaybackByLibrary(std::string_view libraryPath,
                                    std::chrono::milliseconds wait = std::chrono::seconds(30));
    // Shutdown: every run is killed (a waiting one ends at once) and
    // nothing is recorded; waits up to `wait` for the runs and the
    // background probes to end. The encoder queue is the caller's to stop.
    // Idempotent.
    void stop(std::chrono::milliseconds wait = std::chrono::seconds(10));

    size_t activeRuns() const;

    // The library's work: deletion holds and stops 360p copies, start-up
    // restores them, shutdown kills them.
    Status stopLibrary(std::string_view libraryPath) override { return stopLowPlaybackByLibrary(libraryPath); }
    Status restoreInterrupted() override { return restorePlaybackState(); }
    void shutdown() override { stop(); }

protected:
    KeyedRuns& libraryRuns() override { return runs_; }

private:
    // Queues the registered run as the video's current one; its serial is
    // its generation.
    void launchLowPlaybackGeneration(QueuedRun run, const std::string& code, const std::string& source,
                                     const std::string& output, const std::string& ffmpeg, double duration);
    void runLowPlayback(const Context& ctx, const std::string& code, uint64_t generation, const std::string& source,
                        const std::string& output, const std::string& ffmpeg, double duration);
    // The run's end: recorded only while it is the current generation.
    void finishRun(const std::string& code, uint64_t generation, std::string_view status, std::string_view error);
    void setRunProgress(const std::string& code, uint64_t generation, int64_t current, int64_t total);
    void writeStatusLocked(const std::string& code, std::string_view status, std::string_view error);
    void setGenerating(const std::string& code, const Time& now);
    // Removes the temporary files of earlier runs from a copy's folder.
    static void removeLowPlaybackLeftovers(const std::string& dir);
    // Takes the video's run out of stops_ and cancels it; false when none.
    bool cancelRunOf(const std::string& code);

    store::Db& db_;
    PlaybackServices s_;
    std::shared_ptr<EncoderQueue> encoders_;

    // playbackMu: the live states, each video's run and the generations.
    mutable std::shared_mutex mu_;
    std::map<std::string, PlaybackCacheJobState, std::less<>> jobs_;  // playbackLowJobs
    std::map<std::string, uint64_t, std::less<>> stops_;              // playbackLowStop: the run to cancel
    std::map<std::string, uint64_t, std::less<>> current_;            // the run allowed to record

    // The runs by library, for the holds and waits of deletion and stop.
    KeyedRuns runs_;

    std::mutex probeMu_;
    std::condition_variable probeCv_;
    std::set<std::string, std::less<>> probing_;  // videos whose state-route probe runs
    bool probeStopping_ = false;
};

}  // namespace selvane::media
