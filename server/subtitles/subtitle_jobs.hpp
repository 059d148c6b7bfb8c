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
#include "core/keyed_runs.hpp"
#include "core/library_work.hpp"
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

class SubtitleJobs : public LibraryWork {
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
    // Registers a run of the target's library before its row is written, so
    // a deletion's stop waits for the start and a held library refuses it
    // (an empty run). Queue it with launchSubtitleGeneration.
    KeyedRuns::Run startSubtitleRun(const SubtitleVideoTarget& target);
    // False for a blank code, an empty or cancelled run, or a code already
    // running or waiting; otherwise queues the job and gives true.
    bool launchSubtitleGeneration(const SubtitleVideoTarget& target, KeyedRuns::Run run);
    // Both steps at once.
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

    // The library's work: deletion holds and stops subtitle jobs, start-up
    // restores them, shutdown kills the running one.
    Status stopLibrary(std::string_view libraryPath) override { return stopSubtitleJobsByLibrary(libraryPath); }
    Status restoreInterrupted() override { return restoreSubtitleState(); }
    void shutdown() override { stop(); }

protected:
    KeyedRuns& libraryRuns() override { return runs_; }

private:
    struct Queued {
        SubtitleVideoTarget target;
        KeyedRuns::Run run;
    };
    void workerLoop();
    // A waiting job cancelled by a stop leaves the queue, and its run ends.
    void dropWaiting(uint64_t serial);
    void markFailed(std::string_view code, std::string_view message, std::string_view errorText);

    store::Db& db_;
    SubtitleServices services_;
    std::shared_ptr<SubtitleGenerator> generator_;

    // Every job waiting or running is a run of its library; a stop cancels
    // the running one through its context and takes waiting ones off the queue.
    KeyedRuns runs_;

    mutable std::shared_mutex mu_;  // guards everything below
    std::condition_variable_any changed_;
    std::set<std::string> running_;  // codes running or waiting
    std::deque<Queued> queue_;
    std::string currentCode_;
    bool stopping_ = false;
    std::thread worker_;
};

}  // namespace selvane::subtitles
