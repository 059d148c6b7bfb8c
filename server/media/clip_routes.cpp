// The clip routes; see clip_routes.hpp. The database is leased per lookup;
// the clip itself is cut in the background by the clip jobs.
#include "media/clip_routes.hpp"

#include <fmt/format.h>

#include <cmath>

#include "api/request_scope.hpp"
#include "app/app.hpp"
#include "core/text.hpp"
#include "media/asset_range_request.hpp"
#include "media/clip_jobs.hpp"
#include "store/video_store.hpp"

namespace selvane::media {

// Rejects a blank code with 400. An ownership lookup that fails is a 500, and a video the request
// does not own is a 404, so another user's code is reported as missing. Reading the state can also
// complete a job whose clip and row already exist.
void handleVideoClipState(app::App& app, http::Request& r, http::ResponseWriter& w) {
    std::string code = trim(r.query("code"));
    if (code.empty()) return writeErrorMessage(w, 400, "缺少视频编号");
    auto owned = api::RequestScope(app, r).ownsVideo(code);
    if (!owned) return writeError(w, 500, owned.error());
    if (!*owned) return writeErrorMessage(w, 404, "没有找到对应的视频");
    auto state = app.clips->buildVideoClipState(code);
    if (!state) return writeError(w, 500, state.error());
    writeJSON(w, 200, state->toJSON());
}

void handleVideoClip(app::App& app, http::Request& r, http::ResponseWriter& w) {
    auto req = readAssetRangeRequest(app, r, w, "短视频结束时间必须大于开始时间");
    if (!req) return;
    const std::string& code = req->code;
    double startSec = req->startSecond, endSec = req->endSecond;
    // The length limit is checked in milliseconds: 60 s is 60000 ms, so 60000 passes and 60001
    // gets a 400. The product is widened to int64_t before the comparison.
    if (req->durationMs > int64_t{kMaxClipSeconds} * 1000) {
        return writeErrorMessage(w, 400, fmt::format("短视频时长不能超过 {} 秒", kMaxClipSeconds));
    }
    {
        // The lease lives only inside these braces, so it is released before the start call.
        auto c = api::RequestScope(app, r).lease();
        if (!c) return writeError(w, 500, c.error());
        auto exists = store::videoClipExistsBySecondRange(*c, code, startSec, endSec);
        if (!exists) return writeError(w, 500, exists.error());
        // The store decides what counts as the same range. A match is a 409 that echoes the
        // requested bounds to three decimals.
        if (*exists) {
            return writeErrorMessage(w, 409, fmt::format("该时间区间的短视频已存在：{} 秒 -> {} 秒",
                                                         formatFixed(startSec, 3), formatFixed(endSec, 3)));
        }
    }
    auto started = app.clips->startVideoClipGeneration(&req->target, startSec, endSec);
    // Every start error becomes a 400, including store failures.
    if (!started) return writeError(w, 400, started.error());
    json::object o;
    // Both outcomes reply 202 with the job state. When started is false, a pending or running job
    // already existed and its state is returned unchanged.
    o["message"] = started->started ? "已开始在后台生成短视频。" : "短视频任务已经在后台运行。";
    o["state"] = started->state.toJSON();
    writeJSON(w, 202, o);
}

}  // namespace selvane::media
