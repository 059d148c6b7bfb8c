// Merge job routes; see merge_video_routes.hpp. The start's checks and the
// job itself live in MergeVideoJobs; this file reads the request, checks
// ownership and writes the answer.
#include "media/merge_video_routes.hpp"

#include "api/request_scope.hpp"
#include "app/app.hpp"
#include "core/text.hpp"
#include "media/merge_video_jobs.hpp"

namespace selvane::media {
namespace {

// The start body as read: libraryPath is trimmed once all fields are read, and clips keep the
// order the request gave them.
struct MergeRequest {
    std::string libraryPath;
    std::vector<mergeVideoClipRequest> clips;
};

// Fills out from the optional "clips" array. A missing field leaves out empty and succeeds, and
// anything other than an array fails with one fixed text. A null element still adds a clip with
// default fields, so clip positions match the request's array.
Status readClips(const JsonFields& fields, std::vector<mergeVideoClipRequest>& out) {
    const json::value* clips = fields.find("clips");
    if (!clips) return ok();
    if (!clips->is_array()) return fail("json: cannot unmarshal into field clips of type []mergeVideoClipRequest");
    for (const auto& item : clips->as_array()) {
        mergeVideoClipRequest clip;
        if (!item.is_null()) {
            auto f = JsonFields::of(item);
            if (!f) return fail(f.error());
            if (auto st = f->get("videoCode", clip.videoCode); !st) return st;
            if (auto st = f->get("url", clip.url); !st) return st;
        }
        out.push_back(std::move(clip));
    }
    return ok();
}

}  // namespace

// A blank or missing libraryPath answers 200 with an empty object. An owned library with no live
// job gives the same empty object, and a library the caller does not own gives 404.
void handleMergeVideoJobState(app::App& app, http::Request& r, http::ResponseWriter& w) {
    std::string libraryPath = trim(r.query("libraryPath"));
    json::object o;
    if (libraryPath.empty()) return http::writeJSON(w, 200, o);
    auto owned = api::RequestScope(app, r).ownsLibrary(libraryPath);
    if (!owned) return http::writeError(w, 500, owned.error());
    if (!*owned) return http::writeErrorMessage(w, 404, "没有找到对应的视频库");
    if (auto job = app.merges->getMergeVideoJob(libraryPath)) o["job"] = job->toJSON();
    http::writeJSON(w, 200, o);
}

void handleStartMergeVideos(app::App& app, http::Request& r, http::ResponseWriter& w) {
    auto body = http::readJSONBody(r, w);
    if (!body) return;
    auto fields = JsonFields::of(*body);
    if (!fields) return http::writeError(w, 400, wrap("invalid JSON", fields.error()));
    MergeRequest req;
    // The braced list runs both reads, left to right, before the loop checks either. The first
    // failure in that order is the one reported.
    for (auto st : {fields->get("libraryPath", req.libraryPath), readClips(*fields, req.clips)}) {
        if (!st) return http::writeError(w, 400, wrap("invalid JSON", st.error()));
    }
    req.libraryPath = trim(req.libraryPath);
    if (req.libraryPath.empty()) return http::writeErrorMessage(w, 400, "请先选择视频库");
    auto owned = api::RequestScope(app, r).ownsLibrary(req.libraryPath);
    if (!owned) return http::writeError(w, 500, owned.error());
    // Unlike the job-state route, an unowned library here answers 400, not 404.
    if (!*owned) return http::writeErrorMessage(w, 400, "没有找到对应的视频库");
    // The HTTP status comes from the reply, so MergeVideoJobs decides between success and refusal.
    // A non-empty error replaces both the message and the job in the body.
    MergeStartReply reply = app.merges->startMergeVideos(req.libraryPath, req.clips);
    json::object o;
    if (!reply.error.empty()) {
        o["error"] = reply.error;
    } else {
        o["message"] = reply.message;
        if (reply.job) o["job"] = reply.job->toJSON();
    }
    http::writeJSON(w, reply.status, o);
}

}  // namespace selvane::media
