// The heartbeat route. The reply carries the video's stored history as it is
// when the reply is built; the beat just queued may not be in it yet.
#include "library/heartbeat_routes.hpp"

#include "api/request_scope.hpp"
#include "app/app.hpp"
#include "core/text.hpp"
#include "library/heartbeat_queue.hpp"
#include "store/playback_store.hpp"

namespace selvane::library {

void handleVideoPlaybackHeartbeat(app::App& app, http::Request& r, http::ResponseWriter& w) {
    // readJSONBody writes its own error reply, so an empty result only returns.
    auto body = http::readJSONBody(r, w);
    if (!body) return;
    auto fields = JsonFields::of(*body);
    if (!fields) return writeError(w, 400, wrap("invalid JSON", fields.error()));
    std::string code;
    double played = 0, position = 0;
    bool sessionStart = false;
    // The four reads are checked in order, and the first one that fails answers 400.
    for (auto st : {fields->get("videoCode", code), fields->get("playedSeconds", played),
                    fields->get("positionSeconds", position), fields->get("playSessionStart", sessionStart)}) {
        if (!st) return writeError(w, 400, wrap("invalid JSON", st.error()));
    }
    code = trim(code);
    if (code.empty()) return writeErrorMessage(w, 400, "缺少视频编号");
    // Written as a negated comparison so that NaN is refused along with zero and negative values.
    if (!(played > 0)) return writeErrorMessage(w, 400, "播放时长必须大于 0");
    // Ownership is checked before queueing, so a code the caller does not own gets 404 and never
    // reaches the queue.
    auto owned = api::RequestScope(app, r).ownsVideo(code);
    if (!owned) return writeError(w, 500, owned.error());
    if (!*owned) return writeErrorMessage(w, 404, "没有找到对应的视频");

    // With no queue set up, accepted is false and the reply says busy.
    bool accepted = app.heartbeats &&
                    app.heartbeats->enqueuePlaybackHeartbeat(code, sessionStart, Time::now(), played, position);
    json::object reply{{"message", accepted ? "accepted" : "busy"}, {"accepted", accepted}};
    // History is added only for an accepted beat. A failed lease or read just leaves it out, and
    // the reply is still 200.
    if (accepted && app.db) {
        if (auto c = api::RequestScope(app, r).lease()) {
            auto summary = store::getPlaybackHistorySummary(*c, code);
            if (summary && *summary) reply["playbackHistory"] = (*summary)->toJSON();
        }
    }
    writeJSON(w, 200, reply);
}

}  // namespace selvane::library
