// Handlers of /api/model-manager/*.
#include "ai/model_manager_routes.hpp"

#include <fmt/format.h>

#include "app/app.hpp"
#include "core/text.hpp"

namespace selvane::ai {

// Only a finished job that failed or was canceled, with a known target, a URL and a SHA256, can be
// retried. The package is rebuilt from the job's own fields, not looked up again in the list.
Result<ModelPackageInfo> modelPackageRetryInfo(const ModelPackageJobState& job) {
    if (job.running) return fail("当前下载任务仍在运行");
    if (job.status != "failed" && job.status != "canceled") return fail("当前没有可继续的失败或已取消任务");
    if (job.target != kTargetRuntime && job.target != kTargetModelCache) return fail("失败任务的下载目标无效");
    std::string url = trim(job.packageURL), sha = normalizeHex(job.expectedSha256);
    if (url.empty() || sha.empty()) return fail("失败任务缺少下载地址或 SHA256，无法重试");
    return ModelPackageInfo{job.target, job.target, url, sha, trim(job.signature), trim(job.expectedKeyID)};
}

// Each value is read separately, so the runtime, cache, readiness and job parts may come from
// slightly different moments. publicKeyConfigured is always true.
void handleModelManagerState(app::App& app, http::Request& r, http::ResponseWriter& w) {
    auto& mm = *app.models;
    auto pkgs = mm.cachedModelPackages();
    auto job = mm.modelPackageJobSnapshot();
    json::object o;
    o["runtime"] = inspectModelRuntimeState(mm.paths()).toJSON();
    o["modelCache"] = inspectModelCacheState(mm.paths()).toJSON();
    o["readiness"] = mm.aiReadinessSnapshot().toJSON();
    json::array list;
    for (auto& s : pkgs) list.push_back(s.toJSON());
    o["packages"] = std::move(list);
    o["publicKeyConfigured"] = true;
    o["job"] = job.toJSON();
    writeJSON(w, 200, o);
}

// The target is trimmed and lowercased first, so " Runtime " becomes "runtime". The lookup can
// wait up to 5 s for the list refresh. A failed lookup gives 400 and a busy job gives 409.
void handleModelManagerDownload(app::App& app, http::Request& r, http::ResponseWriter& w) {
    auto body = http::readJSONBody(r, w);
    if (!body) return;
    auto fields = JsonFields::of(*body);
    if (!fields) return writeError(w, 400, wrap("invalid JSON", fields.error()));
    std::string target;
    if (auto st = fields->get("target", target); !st) return writeError(w, 400, wrap("invalid JSON", st.error()));
    target = toLower(trim(target));
    if (target != kTargetRuntime && target != kTargetModelCache)
        return writeErrorMessage(w, 400, "不支持的下载目标，仅支持 runtime 或 model_cache");
    auto pkg = app.models->findModelPackageInfo(target);
    if (!pkg) return writeError(w, 400, pkg.error());
    if (auto st = app.models->startModelPackageJob(*pkg); !st) return writeError(w, 409, st.error());
    json::object o;
    o["message"] = fmt::format("已开始下载并安装 {} 包", target);
    o["job"] = app.models->modelPackageJobSnapshot().toJSON();
    writeJSON(w, 202, o);
}

// Both a job that cannot be retried and a job already running give 409. The retry starts a fresh
// job from the old job's package fields.
void handleModelManagerRetry(app::App& app, http::Request& r, http::ResponseWriter& w) {
    auto pkg = modelPackageRetryInfo(app.models->modelPackageJobSnapshot());
    if (!pkg) return writeError(w, 409, pkg.error());
    if (auto st = app.models->startModelPackageJob(*pkg); !st) return writeError(w, 409, st.error());
    json::object o;
    o["message"] = "已开始继续任务，将优先复用已有下载包";
    o["job"] = app.models->modelPackageJobSnapshot().toJSON();
    writeJSON(w, 202, o);
}

// A 202 only means the cancel was signalled; the job moves to "canceled" later on its own thread.
void handleModelManagerCancel(app::App& app, http::Request& r, http::ResponseWriter& w) {
    if (!app.models->cancelModelPackageJob())
        return writeErrorMessage(w, 409, "当前没有正在运行的模型下载任务");
    json::object o;
    o["message"] = "已请求取消当前下载任务";
    writeJSON(w, 202, o);
}

}  // namespace selvane::ai
