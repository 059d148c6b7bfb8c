// JSON of the package job; the never-serialised fields stay out on purpose.
#include "ai/package_job_state.hpp"

namespace selvane::ai {

// Only what clients may see: the package address, expected digest, signature, key id and download
// path are never written; error and actualSha256 appear only when non-empty, and each time only
// when set.
json::object ModelPackageJobState::toJSON() const {
    json::object o;
    o["target"] = target;
    o["running"] = running;
    o["status"] = status;
    o["message"] = message;
    putOmitEmpty(o, "error", error);
    o["downloadedBytes"] = downloadedBytes;
    o["totalBytes"] = totalBytes;
    putOmitEmpty(o, "stageLabel", stageLabel);
    o["stageIndex"] = stageIndex;
    o["stageCount"] = stageCount;
    o["stageProgress"] = stageProgress;
    o["overallProgress"] = overallProgress;
    putOmitEmpty(o, "actualSha256", actualSha256);
    if (startedAt) o["startedAt"] = timeJSON(*startedAt);
    if (updatedAt) o["updatedAt"] = timeJSON(*updatedAt);
    if (finishedAt) o["finishedAt"] = timeJSON(*finishedAt);
    return o;
}

// Every other field keeps its default: not running, no stage and no times.
ModelPackageJobState idleModelPackageJob() {
    ModelPackageJobState s;
    s.status = "idle";
    s.message = "暂无下载任务";
    return s;
}

}  // namespace selvane::ai
