// The video source, playback state and 360p request routes; see
// source_route.hpp. The database is leased per step of lookups, never across
// a probe or the streaming of a file.
#include "media/source_route.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "api/request_scope.hpp"
#include "app/app.hpp"
#include "core/text.hpp"
#include "http/file_server.hpp"
#include "media/asset_paths.hpp"
#include "media/asset_range_request.hpp"
#include "media/playback_cache.hpp"
#include "store/owner_lookups.hpp"
#include "store/video_store.hpp"

namespace selvane::media {
namespace {

// Unknown codes, unowned libraries and non-regular files all get this same reply, so the reply
// does not reveal which case applied.
void notFound(http::ResponseWriter& w) { http::writeText(w, 404, "404 page not found"); }

// Streams a regular file; anything else is the plain not-found.
void serveFile(http::Request& r, http::ResponseWriter& w, const std::string& path) {
    // fstat is called on the opened descriptor, so the file that is checked is the same file that
    // is streamed. O_CLOEXEC keeps the descriptor out of any child process.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return notFound(w);
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return notFound(w);
    }
    // The nanosecond modification time feeds serveContent's conditional handling. The descriptor
    // is closed here after serveContent returns.
    Time modtime = Time::fromUnix(st.st_mtim.tv_sec, int32_t(st.st_mtim.tv_nsec));
    http::serveContent(r, w, path, modtime, fd, st.st_size);
    ::close(fd);
}

// Both the state route and the generate route use this, so they send the same shape.
json::value stateJSON(const std::string& code, const VideoPlaybackOption& original, const VideoPlaybackOption& low) {
    json::object o;
    o["videoCode"] = code;
    o["original"] = original.toJSON();
    o["low"] = low.toJSON();
    return o;
}

}  // namespace

// A blank code answers 400 before the database is checked, and without a database every request is
// the plain 404. The first lease resolves only the owned path. The low quality then takes a
// second, separate lease for the capture target.
void handleVideoSource(app::App& app, http::Request& r, http::ResponseWriter& w) {
    std::string code = trim(r.query("code"));
    if (code.empty()) return writeErrorMessage(w, 400, "缺少视频编号");
    if (!app.db) return notFound(w);
    api::RequestScope scope(app, r);
    std::string currentPath;
    {
        auto c = scope.lease();
        if (!c) return writeError(w, 500, c.error());
        // The ownership check and the file path in one read transaction: one
        // snapshot and one read lock for the request instead of one each. Only
        // the path is read: the video's full record (assets, tags) costs
        // several queries that a byte range never needs.
        using Found = std::optional<std::string>;
        auto found = store::withTx(*c, [&](store::Conn& tx) -> Result<Found> {
            auto place = store::lookupVideoPlace(tx, code);
            if (!place) return fail(place.error());
            // An unknown code, an unowned library and a blank path all end as an empty optional,
            // which the caller turns into the same 404.
            if (!*place) return Found();
            auto owned = scope.ownsLibrary(tx, (*place)->libraryPath);
            if (!owned) return fail(owned.error());
            if (!*owned || trim((*place)->currentPath).empty()) return Found();
            return Found(std::move((*place)->currentPath));
        });
        if (!found) return writeError(w, 500, found.error());
        if (!*found) return notFound(w);
        currentPath = std::move(**found);
    }
    // A missing or unknown quality streams the file itself, with no second lease.
    if (normalizePlaybackQuality(r.query("quality")) != kQualityLow) return serveFile(r, w, currentPath);

    store::videoCaptureTarget target;
    {
        auto c = scope.lease();
        if (!c) return writeError(w, 500, c.error());
        auto got = store::getVideoCaptureTarget(*c, code);
        if (!got) return writeError(w, 500, got.error());
        if (!*got) return notFound(w);
        target = std::move(**got);
    }
    // Both PlaybackCache calls run after the second lease's scope has closed, so no connection is
    // held while they run.
    app.playback->enrichPlaybackTargetMetadata(code, target);
    VideoPlaybackOption low = app.playback->buildLowPlaybackOptionWithProbe(code, &target, true);
    // A failed job answers 409 with its stored error, or a default text when that error is blank.
    // A running job also answers 409. Any other state that is not ready answers 404.
    if (!low.ready) {
        if (low.status == "failed") {
            return writeErrorMessage(w, 409, trim(low.error).empty() ? "生成 360p 失败，请重新生成" : trim(low.error));
        }
        if (low.status == "generating") return writeErrorMessage(w, 409, "360p 正在后台生成，请稍后重试");
        return writeErrorMessage(w, 404, "尚未生成 360p");
    }
    // A pass-through low option carries the original source url. When the urls are equal, the file
    // itself is streamed instead of a cached copy.
    if (low.url == buildVideoSourceURL(code, kQualityOriginal)) return serveFile(r, w, currentPath);
    // The copy is checked before serveFile, so a missing cache file gets the specific 360p message
    // rather than the plain 404 text.
    std::string copy = app.playback->lowPlaybackFullPath(target.stableID);
    struct stat st {};
    if (::stat(copy.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return writeErrorMessage(w, 404, "360p 文件不可用");
    }
    serveFile(r, w, copy);
}

void handleVideoPlaybackState(app::App& app, http::Request& r, http::ResponseWriter& w) {
    std::string code = trim(r.query("code"));
    if (code.empty()) return writeErrorMessage(w, 400, "缺少视频编号");
    auto target = loadOwnedVideoTarget(app, r, w, code);
    if (!target) return;
    // Any non-positive width, height or bit rate starts a metadata probe. The reply is still built
    // from the target as loaded here.
    if (target->width <= 0 || target->height <= 0 || target->bitRate <= 0) {
        app.playback->startPlaybackMetadataProbe(code, *target);
    }
    VideoPlaybackOption original = buildOriginalPlaybackOptionFromTarget(code, &*target);
    VideoPlaybackOption low = app.playback->buildLowPlaybackOptionWithProbe(code, &*target, false);
    writeJSON(w, 200, stateJSON(code, original, low));
}

// The reply is 202 when a job was started or one is already generating, and 200 otherwise. A
// refused start answers 400 with its error.
void handleGenerateLowPlayback(app::App& app, http::Request& r, http::ResponseWriter& w) {
    auto body = http::readJSONBody(r, w);
    if (!body) return;
    auto fields = JsonFields::of(*body);
    if (!fields) return writeError(w, 400, wrap("invalid JSON", fields.error()));
    std::string code;
    bool force = false;
    // Both reads run when the list is built, before the loop. The loop then reports the first
    // failed read as "invalid JSON".
    for (auto st : {fields->get("videoCode", code), fields->get("forceGenerate", force)}) {
        if (!st) return writeError(w, 400, wrap("invalid JSON", st.error()));
    }
    code = trim(code);
    if (code.empty()) return writeErrorMessage(w, 400, "缺少视频编号");
    auto target = loadOwnedVideoTarget(app, r, w, code);
    if (!target) return;
    auto start = app.playback->startLowPlaybackGeneration(code, &*target, force);
    if (!start) return writeError(w, 400, start.error());
    int status = 200;
    std::string message = "360p 已可用";
    if (start->started) {
        status = 202;
        message = "已开始在后台生成 360p";
    } else if (start->option.status == "generating") {
        status = 202;
        message = "360p 正在后台生成";
    }
    // The original choice comes from PlaybackCache here, while the state route uses the pure
    // builder.
    VideoPlaybackOption original = app.playback->buildOriginalPlaybackOption(code, &*target);
    json::object o;
    o["message"] = message;
    o["state"] = stateJSON(code, original, start->option);
    writeJSON(w, status, o);
}

}  // namespace selvane::media
