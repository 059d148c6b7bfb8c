// Running subtitle jobs: the set of videos whose job runs or waits in this
// process, the one worker that runs them, the run itself from the source
// file to the track files, and the restore of interrupted jobs at start-up.
// Only one transcription runs at a time, since each holds several GiB of
// models; later jobs wait in launch order and read as running with
// "正在准备字幕模型" until their turn. A shutdown kills the running script and
// leaves its row "running", so the next start resumes it from the progress
// file; a library deletion drops the library's waiting jobs and stops its
// running one before the rows and folders go.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>

#include "core/context.hpp"
#include "core/error.hpp"
#include "store/db.hpp"
#include "subtitles/subtitle_generator.hpp"
#include "subtitles/subtitle_job_store.hpp"

namespace selvane::subtitles {

struct SubtitleServices {
    std::string thumbsDir;
    // FFmpeg lookup; a failure is reported with the missing-FFmpeg text.
    std::function<Result<std::string>(std::string_view)> lookPath;
};

// Skips the extraction when audioPath is a non-empty regular file; else
// writes through "<name>.tmp.<ext>" and renames it into place.
Status ensureSubtitleAudioExtracted(const Context& ctx, const std::string& ffmpegPath, const std::string& videoPath,
                                    const std::string& audioPath);

class SubtitleJobs {
public:
    // generator may be null: every job then fails with "字幕运行时不可用".
    SubtitleJobs(store::Db& db, SubtitleServices services, std::shared_ptr<SubtitleGenerator> generator);
    // Stops the worker (see stop).
    ~SubtitleJobs();
    SubtitleJobs(const SubtitleJobs&) = delete;
    SubtitleJobs& operator=(const SubtitleJobs&) = delete;

    SubtitleGenerator* generator() const { return generator_.get(); }
    const std::string& thumbsDir() const { return services_.thumbsDir; }

    bool isSubtitleRunning(std::string_view code) const;
    // False for a blank code or one already running or waiting; otherwise
    // queues the job and gives true.
    bool launchSubtitleGeneration(const SubtitleVideoTarget& target);
    // One run to its end; reports through the job row and the log only.
    void runSubtitleGeneration(const Context& ctx, const SubtitleVideoTarget& target);
    // Start-up: fails the running rows whose video is gone, queues the rest.
    Status restoreSubtitleState();
    // Drops the library's waiting jobs and stops its running one, waiting up
    // to 30 s for it to end ("wait for subtitle job of <root> to stop:
    // timeout after 30s").
    Status stopSubtitleJobsByLibrary(std::string_view libraryPath);
    // Kills the running script and ends the worker; waiting jobs stay
    // "running" in the table for the next start. Later launches are refused.
    void stop();

private:
    struct Queued {
        SubtitleVideoTarget target;
    };
    void workerLoop();
    void markFailed(std::string_view code, std::string_view message, std::string_view errorText);

    store::Db& db_;
    SubtitleServices services_;
    std::shared_ptr<SubtitleGenerator> generator_;

    mutable std::shared_mutex mu_;  // guards everything below
    std::condition_variable_any changed_;
    std::set<std::string> running_;  // codes running or waiting
    std::deque<Queued> queue_;
    std::string currentCode_;
    std::string currentLibrary_;
    CancelFunc currentCancel_;
    bool stopping_ = false;
    std::thread worker_;
    Context stopCtx_;
    CancelFunc stopCancel_;
};

}  // namespace selvane::subtitles
