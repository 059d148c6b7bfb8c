// The GIF and clip request reader and the owned-video lookup; see
// asset_range_request.hpp.
#include "media/asset_range_request.hpp"

#include <algorithm>
#include <cmath>

#include "api/request_scope.hpp"
#include "app/app.hpp"
#include "core/text.hpp"

namespace selvane::media {

// The caller's ownership is checked before the video row is read. A video the caller does not own
// and one with no row or a blank current path both answer the same 404 text, so the reply never
// tells the two apart.
std::optional<store::videoCaptureTarget> loadOwnedVideoTarget(app::App& app, http::Request& r,
                                                               http::ResponseWriter& w, const std::string& code) {
    auto owned = api::RequestScope(app, r).ownsVideo(code);
    if (!owned) {
        writeError(w, 500, owned.error());
        return std::nullopt;
    }
    if (!*owned) {
        writeErrorMessage(w, 404, "没有找到对应的视频");
        return std::nullopt;
    }
    // A second scope is built only to lease a connection. A failed lease answers 500 with its
    // error, as the ownership query does.
    auto c = api::RequestScope(app, r).lease();
    if (!c) {
        writeError(w, 500, c.error());
        return std::nullopt;
    }
    auto got = store::getVideoCaptureTarget(*c, code);
    if (!got) {
        writeError(w, 500, got.error());
        return std::nullopt;
    }
    if (!*got || trim((*got)->currentPath).empty()) {
        writeErrorMessage(w, 404, "没有找到对应的视频");
        return std::nullopt;
    }
    return std::move(**got);
}

std::optional<AssetRangeRequest> readAssetRangeRequest(app::App& app, http::Request& r, http::ResponseWriter& w,
                                                       std::string_view orderMessage) {
    auto body = http::readJSONBody(r, w);
    if (!body) return std::nullopt;
    auto fields = JsonFields::of(*body);
    if (!fields) {
        writeError(w, 400, wrap("invalid JSON", fields.error()));
        return std::nullopt;
    }
    AssetRangeRequest out;
    double start = 0, end = 0;
    // The three reads run before the loop, since they build the list. Only the first failure, in
    // the order videoCode, startSecond, endSecond, is answered as a 400.
    for (auto st : {fields->get("videoCode", out.code), fields->get("startSecond", start),
                    fields->get("endSecond", end)}) {
        if (!st) {
            writeError(w, 400, wrap("invalid JSON", st.error()));
            return std::nullopt;
        }
    }
    out.code = trim(out.code);
    if (out.code.empty()) {
        writeErrorMessage(w, 400, "缺少视频编号");
        return std::nullopt;
    }
    auto target = loadOwnedVideoTarget(app, r, w, out.code);
    if (!target) return std::nullopt;
    out.target = std::move(*target);
    // A negative start becomes 0. A duration above 0 caps both ends, so with a duration of 12,
    // start 10 and end 15 become 10 and 12. A duration of 0 or less leaves the range unclamped.
    if (start < 0) start = 0;
    if (out.target.durationSeconds > 0) {
        start = std::min(start, out.target.durationSeconds);
        end = std::min(end, out.target.durationSeconds);
    }
    // The negated test also refuses a NaN end. A start and end both capped to the duration, such
    // as 12 and 12, are refused as well.
    if (!(end > start)) {
        writeErrorMessage(w, 400, std::string(orderMessage));
        return std::nullopt;
    }
    std::tie(out.startSecond, out.endSecond) = store::normalizeVideoAssetRangeSecond(start, end);
    // Each end is rounded to milliseconds before subtracting: 10.1 and 18.1 become 10100 and
    // 18100, giving exactly 8000.
    out.durationMs = std::llround(out.endSecond * 1000) - std::llround(out.startSecond * 1000);
    return out;
}

}  // namespace selvane::media
