/*
 * Defines the two task error kinds, turns a job row into the client-facing status and hands out
 * the per-kind conflict, stop and pause texts. Every text lookup normalises the kind first, so any
 * spelling the store maps to persons or name categories gets that kind's texts, and every other
 * kind, empty included, falls back to the scan texts.
 */
#include "scan/task_status.hpp"

namespace selvane::scan {

const ErrorKind kErrTaskPaused{"task paused"};
const ErrorKind kErrTaskConflict{"task conflict"};

Error errTaskPaused() { return Error("task paused", &kErrTaskPaused); }

bool isTaskStopError(const Error& err) { return err.is(kErrCanceled); }

json::value ScanStatus::toJSON() const {
    json::object o;
    o["running"] = running;
    putOmitEmpty(o, "taskKind", taskKind);
    putOmitEmpty(o, "taskMode", taskMode);
    putOmitEmpty(o, "triggerSource", triggerSource);
    putOmitEmpty(o, "libraryPath", libraryPath);
    o["startedAt"] = timeJSON(startedAt);
    o["finishedAt"] = timeJSON(finishedAt);
    o["message"] = message;
    putOmitEmpty(o, "error", error);
    putJSON(o);
    return o;
}

ScanStatus snapshot(const store::ScanJobRecord& job) {
    ScanStatus s;
    // Derived from the row's status rather than stored, so a finished, failed or stopped row
    // always reads as not running.
    s.running = store::isActiveTaskStatus(job.status);
    s.taskKind = store::normalizeTaskKind(job.taskKind);
    // The mode is normalised from kind, mode and message together, so a row with a blank mode
    // still gets the store's derived mode.
    s.taskMode = store::normalizeTaskMode(job.taskKind, job.taskMode, job.message);
    s.triggerSource = store::normalizeScanTriggerSource(job.triggerSource);
    s.libraryPath = job.libraryPath;
    s.startedAt = job.startedAt;
    // A row without an end time leaves finishedAt at its default, which toJSON writes as the zero
    // time.
    if (job.finishedAt) s.finishedAt = *job.finishedAt;
    // Only an empty message is replaced; the error text is copied as it is, even when empty.
    s.message = job.message.empty() ? "等待添加视频库" : job.message;
    s.error = job.error;
    s.progressCurrent = job.progressCurrent;
    s.progressTotal = job.progressTotal;
    s.scannedVideos = job.scannedVideos;
    s.updatedVideos = job.updatedVideos;
    s.thumbnailImages = job.thumbnailImages;
    s.failedVideos = job.failedVideos;
    return s;
}

namespace {

struct KindTexts {
    const char* conflict;
    const char* stoppedMessage;
    const char* stoppedError;
};

// Persons and name categories are tested explicitly; any other normalised kind returns the scan
// texts.
KindTexts textsFor(std::string_view kind) {
    std::string k = store::normalizeTaskKind(kind);
    if (k == store::kTaskKindPersons) {
        return {"当前视频库正在重建人脸分类，请稍后再试", "人脸分类重建已停止",
                "persons rebuild stopped because the library is being deleted"};
    }
    if (k == store::kTaskKindNameCategories) {
        return {"当前视频库正在重建视频分组，请稍后再试", "视频分组已停止",
                "name categories rebuild stopped because the library is being deleted"};
    }
    return {"当前视频库正在扫描，请稍后再试", "扫描已停止",
            "video library scan stopped because the library is being deleted"};
}

}  // namespace

std::string taskConflictMessage(std::string_view kind) { return textsFor(kind).conflict; }
std::string taskStoppedMessage(std::string_view kind) { return textsFor(kind).stoppedMessage; }
std::string taskStoppedError(std::string_view kind) { return textsFor(kind).stoppedError; }

std::string taskPausedMessage(std::string_view kind) {
    // Every kind other than persons gets an empty message.
    return store::normalizeTaskKind(kind) == store::kTaskKindPersons ? "人脸分类已暂停，可继续恢复" : "";
}

}  // namespace selvane::scan
