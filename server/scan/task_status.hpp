// The client-facing status of a task job (`ScanStatus`) and the one
// conversion from a job row to it, plus the per-kind texts that the task
// runtime answers with (conflict, stop) so every caller words them alike.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/json.hpp"
#include "core/time.hpp"
#include "store/task_job_store.hpp"

namespace selvane::scan {

struct ScanStatus : store::TaskCounters {
    bool running = false;
    std::string taskKind;
    std::string taskMode;
    std::string triggerSource;
    std::string libraryPath;
    Time startedAt;
    Time finishedAt;
    std::string message;
    std::string error;

    // Unset times are written as the zero time; kind, mode, trigger, library
    // and error only when not empty.
    json::value toJSON() const;
};

// The status of a job row; an empty message reads "等待添加视频库".
ScanStatus snapshot(const store::ScanJobRecord& job);

// Refusal of a second job for a busy library; every text contains "请稍后再试".
std::string taskConflictMessage(std::string_view kind);
// The kind of that refusal: the automatic scan skips a busy library quietly.
extern const ErrorKind kErrTaskConflict;
// Message and error written into a job stopped for a library deletion.
std::string taskStoppedMessage(std::string_view kind);
std::string taskStoppedError(std::string_view kind);
// "人脸分类已暂停，可继续恢复" for persons jobs.
std::string taskPausedMessage(std::string_view kind);

// "task paused": the persons pipeline stopped between two videos on request.
extern const ErrorKind kErrTaskPaused;
Error errTaskPaused();
// The runner's error is, or wraps, the cancellation of its job (an expired
// deadline is no stop).
bool isTaskStopError(const Error& err);

}  // namespace selvane::scan
