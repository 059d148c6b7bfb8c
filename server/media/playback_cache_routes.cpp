// The 360p cache page routes; see playback_cache_routes.hpp. The retry never
// fails half-way: every job is tried and the first problem becomes the
// warning. Retried jobs go through the encoder queue like any start, so a
// library of failed jobs never starts all its encoders at once.
#include "media/playback_cache_routes.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <thread>

#include <unistd.h>

#include "api/request_scope.hpp"
#include "app/app.hpp"
#include "core/text.hpp"
#include "media/asset_paths.hpp"
#include "media/playback_cache.hpp"
#include "store/playback_cache_entries.hpp"
#include "store/playback_job_store.hpp"
#include "store/video_store.hpp"

namespace selvane::media {
namespace {

// The cancel route waits up to three seconds for the run to leave "generating", checking every 50
// ms.
constexpr auto kCancelWait = std::chrono::seconds(3);
constexpr auto kCancelPoll = std::chrono::milliseconds(50);

struct JobRequest {
    std::string libraryPath;
    std::string videoCode;
};

// Reads {libraryPath, videoCode}; nullopt after a reply was written.
std::optional<JobRequest> readJobRequest(http::Request& r, http::ResponseWriter& w) {
    // On failure the reply is already written, so the handler only returns.
    auto body = http::readJSONBody(r, w);
    if (!body) return std::nullopt;
    auto fields = JsonFields::of(*body);
    if (!fields) {
        writeError(w, 400, wrap("invalid JSON", fields.error()));
        return std::nullopt;
    }
    JobRequest req;
    // Either field failing to read gives a 400 with that field's error.
    for (auto st : {fields->get("libraryPath", req.libraryPath), fields->get("videoCode", req.videoCode)}) {
        if (!st) {
            writeError(w, 400, wrap("invalid JSON", st.error()));
            return std::nullopt;
        }
    }
    // Trimmed so that a whitespace-only field counts as empty in the checks of the handlers.
    req.libraryPath = trim(req.libraryPath);
    req.videoCode = trim(req.videoCode);
    return req;
}

// Library then video ownership; false after a reply was written.
bool checkOwnership(app::App& app, http::Request& r, http::ResponseWriter& w, const JobRequest& req) {
    // A lookup error is a 500; a library the caller does not own is a 400, a video a 404.
    auto lib = api::RequestScope(app, r).ownsLibrary(req.libraryPath);
    if (!lib) {
        writeError(w, 500, lib.error());
        return false;
    }
    if (!*lib) {
        writeErrorMessage(w, 400, "没有找到对应的视频库");
        return false;
    }
    auto video = api::RequestScope(app, r).ownsVideo(req.videoCode);
    if (!video) {
        writeError(w, 500, video.error());
        return false;
    }
    if (!*video) {
        writeErrorMessage(w, 404, "没有找到对应的视频");
        return false;
    }
    return true;
}

Result<std::optional<store::videoCaptureTarget>> captureTarget(app::App& app, const Context& ctx,
                                                              const std::string& code) {
    // The connection is taken with the request's context.
    auto c = app.db->conn(ctx);
    if (!c) return fail(c.error());
    return store::getVideoCaptureTarget(*c, code);
}

Result<std::optional<store::playbackJobRecord>> storedJob(app::App& app, const Context& ctx,
                                                          const std::string& code) {
    auto c = app.db->conn(ctx);
    if (!c) return fail(c.error());
    return store::loadPlaybackJob(*c, code, kQualityLow);
}

json::array entriesJSON(const std::vector<store::PlaybackCacheListEntry>& entries) {
    json::array a;
    for (const auto& e : entries) a.push_back(e.toJSON());
    return a;
}

}  // namespace

void handlePlaybackCacheState(app::App& app, http::Request& r, http::ResponseWriter& w) {
    auto libraries = api::RequestScope(app, r).stateLibraries();
    if (!libraries) return writeError(w, 500, libraries.error());
    std::string wanted = trim(r.query("libraryPath"));
    const store::LibraryRecord* selected = nullptr;
    for (const auto& l : *libraries) {
        // The trimmed query must equal a root path exactly; otherwise, or with no query, the first
        // library is selected.
        if (!wanted.empty() && l.rootPath == wanted) selected = &l;
    }
    if (!selected && !libraries->empty()) selected = &libraries->front();

    std::vector<store::PlaybackCacheListEntry> running, ready, failed;
    // With no libraries no list is read and all three arrays stay empty, and selectedLibraryPath
    // is left out.
    if (selected) {
        auto c = api::RequestScope(app, r).lease();
        if (!c) return writeError(w, 500, c.error());
        // One leased connection serves all three lists; the first failure ends the request with a
        // 500.
        for (auto [status, out] : {std::pair{store::kPlaybackJobGenerating, &running},
                                   std::pair{store::kPlaybackJobReady, &ready},
                                   std::pair{store::kPlaybackJobFailed, &failed}}) {
            auto listed = store::listPlaybackCacheEntriesByLibrary(*c, selected->rootPath, status);
            if (!listed) return writeError(w, 500, listed.error());
            *out = std::move(*listed);
        }
    }
    // Only ready entries are checked against the disk, so a ready row without its file drops out
    // of the list.
    ready = app.playback->filterExistingPlaybackCacheEntries(std::move(ready));
    json::object o;
    if (selected) o["selectedLibraryPath"] = selected->rootPath;
    json::array libs;
    for (const auto& l : *libraries) libs.push_back(l.toJSON());
    o["libraries"] = std::move(libs);
    o["runningJobs"] = entriesJSON(running);
    o["readyJobs"] = entriesJSON(ready);
    o["failedJobs"] = entriesJSON(failed);
    writeJSON(w, 200, o);
}

void handleRetryPlaybackCache(app::App& app, http::Request& r, http::ResponseWriter& w) {
    auto req = readJobRequest(r, w);
    if (!req) return;
    if (req->libraryPath.empty()) return writeErrorMessage(w, 400, "请先选择视频库");
    auto lib = api::RequestScope(app, r).ownsLibrary(req->libraryPath);
    if (!lib) return writeError(w, 500, lib.error());
    if (!*lib) return writeErrorMessage(w, 400, "没有找到对应的视频库");
    std::vector<store::PlaybackCacheListEntry> failed;
    {
        auto c = api::RequestScope(app, r).lease();
        if (!c) return writeError(w, 500, c.error());
        auto listed = store::listPlaybackCacheEntriesByLibrary(*c, req->libraryPath, store::kPlaybackJobFailed);
        if (!listed) return writeError(w, 500, listed.error());
        failed = std::move(*listed);
    }
    if (!req->videoCode.empty()) {
        auto owned = api::RequestScope(app, r).ownsVideo(req->videoCode);
        if (!owned) return writeError(w, 500, owned.error());
        if (!*owned) return writeErrorMessage(w, 404, "没有找到对应的视频");
        // With a video given, only its failed job is retried.
        std::erase_if(failed, [&](const auto& e) { return e.videoCode != req->videoCode; });
        if (failed.empty()) return writeErrorMessage(w, 400, "没有找到可重试的失败任务");
    }
    if (failed.empty()) return writeErrorMessage(w, 400, "当前视频库没有可重试的失败任务");

    int started = 0;
    std::string warning;
    // Only the first problem becomes the warning; later ones are dropped.
    auto warn = [&](std::string text) {
        if (warning.empty()) warning = std::move(text);
    };
    for (const auto& job : failed) {
        auto target = captureTarget(app, r.ctx, job.videoCode);
        if (!target) {
            warn(target.error().message());
            continue;
        }
        // A video without its source is marked failed again and the loop goes on.
        if (!*target || trim((*target)->currentPath).empty()) {
            app.playback->setLowPlaybackJobState(job.videoCode, store::kPlaybackJobFailed, "原始视频文件不可用");
            warn("部分视频原始文件不可用");
            continue;
        }
        // Without force, a video the passthrough rule covers has its job cleared instead of
        // started; only queued runs count as started.
        auto start = app.playback->startLowPlaybackGeneration(job.videoCode, &**target, false);
        if (!start) {
            warn(start.error().message());
        } else if (start->started) {
            ++started;
        }
    }
    // The reply is a 400 only when nothing started and a problem occurred; otherwise 202, even
    // with 0 started, as when every job is ready again.
    if (started == 0 && !warning.empty()) return writeErrorMessage(w, 400, warning);
    json::object o;
    o["message"] = fmt::format("已重新开始 {} 个 360p 任务", started);
    o["warning"] = warning;
    writeJSON(w, 202, o);
}

void handleDeletePlaybackCache(app::App& app, http::Request& r, http::ResponseWriter& w) {
    auto req = readJobRequest(r, w);
    if (!req) return;
    if (req->libraryPath.empty()) return writeErrorMessage(w, 400, "请先选择视频库");
    if (req->videoCode.empty()) return writeErrorMessage(w, 400, "请选择要删除的 360p");
    if (!checkOwnership(app, r, w, *req)) return;
    auto target = captureTarget(app, r.ctx, req->videoCode);
    if (!target) return writeError(w, 500, target.error());
    // A stable id is required because the copy's path is derived from it.
    if (!*target || trim((*target)->stableID).empty()) return writeErrorMessage(w, 404, "没有找到对应的视频");
    auto job = storedJob(app, r.ctx, req->videoCode);
    if (!job) return writeError(w, 500, job.error());
    auto live = app.playback->lowPlaybackStatus(req->videoCode);
    // Refused while either the row or the live state says "generating", so a running encoder's
    // copy is not removed under it.
    if ((*job && (*job)->status == store::kPlaybackJobGenerating) ||
        (live && live->status == store::kPlaybackJobGenerating)) {
        return writeErrorMessage(w, 409, "该 360p 正在生成，暂时不能删除");
    }
    std::string copy = app.playback->lowPlaybackFullPath((*target)->stableID);
    // An absent copy is not an error, so the row can still be deleted.
    if (::unlink(copy.c_str()) != 0 && errno != ENOENT) {
        return writeError(w, 500, wrap("delete playback cache file", sysError("remove " + copy, errno)));
    }
    ::rmdir(copy.substr(0, copy.rfind('/')).c_str());  // only when empty
    {
        auto c = api::RequestScope(app, r).lease();
        if (!c) return writeError(w, 500, c.error());
        // The row is deleted first; the memory state is forgotten only after that succeeds.
        if (auto st = store::deletePlaybackJob(*c, req->videoCode, kQualityLow); !st) {
            return writeError(w, 500, st.error());
        }
    }
    app.playback->forgetLowPlaybackJobState(req->videoCode);
    json::object o;
    o["message"] = fmt::format("已删除 {} 的 360p", (*target)->fileName);
    writeJSON(w, 200, o);
}

void handleCancelPlaybackCache(app::App& app, http::Request& r, http::ResponseWriter& w) {
    auto req = readJobRequest(r, w);
    if (!req) return;
    if (req->libraryPath.empty()) return writeErrorMessage(w, 400, "请先选择视频库");
    if (req->videoCode.empty()) return writeErrorMessage(w, 400, "请选择要取消的 360p 任务");
    if (!checkOwnership(app, r, w, *req)) return;
    auto target = captureTarget(app, r.ctx, req->videoCode);
    if (!target) return writeError(w, 500, target.error());
    if (!*target) return writeErrorMessage(w, 404, "没有找到对应的视频");
    auto job = storedJob(app, r.ctx, req->videoCode);
    if (!job) return writeError(w, 500, job.error());
    // Only a job whose row is "generating" can be cancelled.
    if (!*job || (*job)->status != store::kPlaybackJobGenerating) {
        return writeErrorMessage(w, 409, "该 360p 当前不在运行中");
    }
    // False when no run is registered for the video, for example one that has just finished.
    if (!app.playback->cancelLowPlayback(req->videoCode)) {
        return writeErrorMessage(w, 409, "该 360p 任务当前无法取消");
    }
    // Waits until the live state is no longer "generating", for at most three seconds; the reply
    // is 200 either way.
    auto until = std::chrono::steady_clock::now() + kCancelWait;
    while (std::chrono::steady_clock::now() < until) {
        auto live = app.playback->lowPlaybackStatus(req->videoCode);
        if (!live || live->status != store::kPlaybackJobGenerating) break;
        // A false return from the request's sleep ends the wait early.
        if (!r.ctx.sleep(kCancelPoll)) break;
    }
    json::object o;
    o["message"] = fmt::format("已取消 {} 的 360p 任务", (*target)->fileName);
    writeJSON(w, 200, o);
}

}  // namespace selvane::media
