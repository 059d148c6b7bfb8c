/*
 * Checks the status helpers that need no database. snapshot turns a scan_jobs record into the
 * ScanStatus clients see, and its JSON form is tested too. The per-kind conflict and stopped texts
 * are checked, along with the rule that tells a stop error from other errors.
 */
#include <gtest/gtest.h>

#include "scan/task_status.hpp"

namespace selvane::scan {
namespace {

// An unfinished job writes the zero time as finishedAt. Fractional seconds of startedAt keep only
// their digits (".25"), and empty error and taskMode keys are left out.
TEST(TaskStatus, SnapshotOfAnUnfinishedJobWritesTheZeroFinishTime) {
    store::ScanJobRecord job;
    job.id = 3;
    job.taskKind = "scan";
    job.triggerSource = "auto";
    job.libraryPath = "/lib";
    job.status = "running";
    job.startedAt = *Time::parse("2024-05-01T10:00:00.25Z");
    job.message = "正在扫描视频文件";
    job.scannedVideos = 4;
    json::object o = snapshot(job).toJSON().as_object();
    EXPECT_EQ(o.at("running").as_bool(), true);
    EXPECT_EQ(o.at("startedAt").as_string(), "2024-05-01T10:00:00.25Z");
    EXPECT_EQ(o.at("finishedAt").as_string(), "0001-01-01T00:00:00Z");
    EXPECT_EQ(o.at("triggerSource").as_string(), "auto");
    EXPECT_EQ(o.at("scannedVideos").as_int64(), 4);
    EXPECT_FALSE(o.contains("error"));
    EXPECT_FALSE(o.contains("taskMode"));
}

// running is true only for the exact "pending" or "running", so "Running" and " running " are
// false. Only the exact "auto" is kept as a trigger, and anything else becomes "manual". An empty
// message takes the idle text, but " " stays. persons gets mode "video", and an unknown kind
// becomes scan and drops its mode.
TEST(TaskStatus, SnapshotTexts) {
    struct Case {
        std::string kind, mode, trigger, status, message;
        bool running;
        std::string wantKind, wantMode, wantTrigger, wantMessage;
    };
    for (const auto& tc : std::vector<Case>{
             {"persons", "", "manual", "paused", "人脸分类已暂停，可继续恢复", false, "persons", "video", "manual",
              "人脸分类已暂停，可继续恢复"},
             {"scan", "", "auto", "Running", "x", false, "scan", "", "auto", "x"},
             {"scan", "", "AUTO", " running ", "x", false, "scan", "", "manual", "x"},
             {"scan", "", "", "pending", "", true, "scan", "", "manual", "等待添加视频库"},
             {"bogus", "video", "", "failed", " ", false, "scan", "", "manual", " "},
         }) {
        store::ScanJobRecord job;
        job.taskKind = tc.kind;
        job.taskMode = tc.mode;
        job.triggerSource = tc.trigger;
        job.status = tc.status;
        job.message = tc.message;
        ScanStatus s = snapshot(job);
        EXPECT_EQ(s.running, tc.running) << tc.status;
        EXPECT_EQ(s.taskKind, tc.wantKind) << tc.kind;
        EXPECT_EQ(s.taskMode, tc.wantMode) << tc.kind;
        EXPECT_EQ(s.triggerSource, tc.wantTrigger) << tc.trigger;
        EXPECT_EQ(s.message, tc.wantMessage) << tc.message;
    }
}

// A zero status writes exactly ten keys, with zero times and an empty message. Optional keys such
// as error and taskMode are absent.
TEST(TaskStatus, ZeroStatusWritesOnlyTheAlwaysPresentKeys) {
    json::object o = ScanStatus{}.toJSON().as_object();
    EXPECT_EQ(o.size(), 10u);
    EXPECT_EQ(o.at("startedAt").as_string(), "0001-01-01T00:00:00Z");
    EXPECT_EQ(o.at("message").as_string(), "");
}

// The kind is trimmed, and an unknown kind gets the scan text. A wrapped cancellation counts as a
// stop, a wrapped deadline does not, and wrapping keeps the paused error's identity.
TEST(TaskStatus, KindTextsAndStopRule) {
    EXPECT_EQ(taskConflictMessage(" persons "), "当前视频库正在重建人脸分类，请稍后再试");
    EXPECT_EQ(taskConflictMessage("name_categories"), "当前视频库正在重建视频分组，请稍后再试");
    EXPECT_EQ(taskConflictMessage("whatever"), "当前视频库正在扫描，请稍后再试");
    EXPECT_EQ(taskStoppedMessage("name_categories"), "视频分组已停止");
    EXPECT_EQ(taskStoppedError("persons"), "persons rebuild stopped because the library is being deleted");
    EXPECT_TRUE(isTaskStopError(wrap("classify", errCanceled())));
    EXPECT_FALSE(isTaskStopError(wrap("classify", errDeadlineExceeded())));
    EXPECT_TRUE(wrap("pipeline", errTaskPaused()).is(kErrTaskPaused));
}

}  // namespace
}  // namespace selvane::scan
