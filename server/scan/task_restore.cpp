// Start-up restore of task jobs: every library gets back at most one job,
// its most recently updated unfinished one (a persons job that died of a busy
// database counts as unfinished); any other unfinished row of that library is
// closed as superseded. Paused persons jobs stay paused. It runs once, before
// requests are served and before the auto-scan loop starts, so no start can
// race it and it takes no library start lock.
#include <fmt/format.h>

#include <set>

#include "core/library_paths.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "scan/task_runtime.hpp"

namespace selvane::scan {

using store::ScanJobRecord;

namespace {

struct RestoreTexts {
    const char* logLine;
    const char* displayMessage;
};

RestoreTexts restoreTextsFor(std::string_view kind) {
    std::string_view k = trimView(kind);
    if (k == store::kTaskKindPersons) {
        return {"resuming interrupted persons job {} for {}", "正在恢复上次未完成的人脸分类任务"};
    }
    if (k == store::kTaskKindNameCategories) {
        return {"resuming interrupted name categories job {} for {}", "正在恢复上次未完成的视频分组任务"};
    }
    return {"resuming interrupted scan job {} for {}", "正在恢复上次未完成的扫描任务"};
}

// Whether the restored row's own message gives way to the kind's restore text.
bool replacesMessage(std::string_view kind, std::string_view message) {
    std::string_view k = trimView(kind);
    if (k == store::kTaskKindPersons) return contains(message, "准备") || contains(message, "人物");
    if (k == store::kTaskKindNameCategories) return contains(message, "准备") || contains(message, "名称");
    return message == "正在扫描视频库并生成缩略图" || message == "正在扫描视频文件";
}

}  // namespace

Status TaskRuntime::restoreScanState() {
    std::vector<ScanJobRecord> rows;
    {
        auto c = conn();
        if (!c) return fail(c.error());
        auto latest = store::loadLatestBackgroundTaskJob(*c);
        if (!latest) return fail(latest.error());
        if (*latest) setStatus(snapshot(**latest));
        auto active = store::listResumableTaskJobs(*c);
        if (!active) return fail(active.error());
        rows = std::move(*active);
        if (options_.listRecoverableBusyPersonsJobs) {
            auto busy = options_.listRecoverableBusyPersonsJobs(*c);
            if (!busy) return fail(busy.error());
            rows.insert(rows.end(), busy->begin(), busy->end());
        }
    }

    std::set<std::string> restored;
    bool first = true;
    for (ScanJobRecord job : rows) {
        std::string path = normalizeLibraryRootPath(job.libraryPath);
        if (path.empty()) continue;
        if (restored.count(path)) {
            Time now = Time::now();
            job.status = store::kStatusFailed;
            job.message = "任务恢复已跳过：同视频库存在更新的未完成任务";
            job.error = "skip restoring superseded task for the same library";
            job.updatedAt = now;
            job.finishedAt = now;
            if (auto s = store::updateScanJob(db_, job); !s) return s;
            continue;
        }
        TaskRunner runner = runnerFor(job.taskKind);
        if (!runner) {
            // The kind's pipeline is not part of this build: leave the row as
            // stored; a later start of the library closes it as interrupted.
            logf("no runner for interrupted {} job {} for {}; left as stored", trim(job.taskKind), job.id, path);
            continue;
        }
        bool persons = trim(job.taskKind) == store::kTaskKindPersons;
        ScanStatus display = snapshot(job);
        display.running = true;
        if (persons) display.taskKind = store::kTaskKindPersons;
        if (persons && job.status == store::kStatusFailed && store::isSQLiteBusyOrLockedError(Error(job.error))) {
            Time now = Time::now();
            job.status = store::kStatusRunning;
            job.message = "检测到 SQLite busy 中断，正在从断点恢复人脸分类任务";
            job.error.clear();
            job.updatedAt = now;
            job.finishedAt.reset();
            if (auto s = store::updateScanJob(db_, job); !s) return s;
            display = snapshot(job);
            display.running = true;
            display.taskKind = store::kTaskKindPersons;
        } else if (replacesMessage(job.taskKind, job.message)) {
            display.message = restoreTextsFor(job.taskKind).displayMessage;
        }
        if (first) setStatus(display);
        first = false;
        restored.insert(path);
        logLine(fmt::format(fmt::runtime(restoreTextsFor(job.taskKind).logLine), job.id, path));
        // Nothing is held before requests are served.
        launch(job, runner, false, runs_.start(path));
    }
    return ok();
}

}  // namespace selvane::scan
