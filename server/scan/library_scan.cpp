#include "scan/library_scan.hpp"

#include "core/log.hpp"
#include "core/text.hpp"

namespace selvane::scan {

void scanLibrary(TaskRuntime& rt, const TaskRun& run, store::ScanJobRecord job) {
    ScanStatus live = snapshot(job);
    Time now = Time::now();
    if (live.startedAt.isZero()) live.startedAt = job.startedAt = now;
    live.running = true;
    if (job.message.empty() || contains(live.message, "恢复")) live.message = "正在扫描视频文件";
    rt.setStatus(live);

    live.running = false;
    live.message = "扫描失败";
    live.error = "video library scan is not available in this build";
    live.finishedAt = Time::now();
    job.status = store::kStatusFailed;
    job.message = live.message;
    job.error = live.error;
    job.updatedAt = live.finishedAt;
    job.finishedAt = live.finishedAt;
    job.resetMissingDone = true;
    job.currentPath.clear();
    if (auto s = store::updateScanJob(rt.db(), job); !s) {
        logf("update final scan job state for {}: {}", job.id, s.error().message());
    }
    rt.setStatus(live);
    rt.untrackTaskJob(run);
}

}  // namespace selvane::scan
