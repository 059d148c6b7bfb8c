// Merged video routes; see merged_video_routes.hpp. A path that stays inside
// the library's folder by its text but leads out through a link is answered
// like any path outside it.
#include "media/merged_video_routes.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>

#include "api/request_scope.hpp"
#include "app/app.hpp"
#include "core/fs_paths.hpp"
#include "core/text.hpp"
#include "media/merged_videos.hpp"

namespace selvane::media {
namespace {

constexpr std::string_view kNotThisLibrary = "该合并视频不属于当前视频库";
constexpr std::string_view kNotFound = "没有找到对应的视频库";

struct MergedVideoRequest {
    std::string libraryPath;
    std::string url;
    std::string fileName;
};

// Reads the body; nullopt after a reply was written.
std::optional<MergedVideoRequest> readMergedVideoRequest(http::Request& r, http::ResponseWriter& w) {
    auto body = http::readJSONBody(r, w);
    if (!body) return std::nullopt;
    auto fields = JsonFields::of(*body);
    if (!fields) {
        http::writeError(w, 400, wrap("invalid JSON", fields.error()));
        return std::nullopt;
    }
    MergedVideoRequest req;
    // All three fields are read before any is checked. Only libraryPath is trimmed here; url and
    // fileName are trimmed later by resolveMergedVideoPath and normalizeMergedVideoFileName.
    for (auto st : {fields->get("libraryPath", req.libraryPath), fields->get("url", req.url),
                    fields->get("fileName", req.fileName)}) {
        if (!st) {
            http::writeError(w, 400, wrap("invalid JSON", st.error()));
            return std::nullopt;
        }
    }
    req.libraryPath = trim(req.libraryPath);
    return req;
}

// The library named by the body, owned by the caller; false after a reply.
bool checkLibrary(app::App& app, http::Request& r, http::ResponseWriter& w, const MergedVideoRequest& req) {
    if (req.libraryPath.empty()) {
        http::writeErrorMessage(w, 400, "请先选择视频库");
        return false;
    }
    auto owned = api::RequestScope(app, r).ownsLibrary(req.libraryPath);
    if (!owned) {
        http::writeError(w, 500, owned.error());
        return false;
    }
    if (!*owned) {
        // An unowned library answers 400 here, as in the merge start route, while the state route
        // answers 404 for the same case.
        http::writeErrorMessage(w, 400, kNotFound);
        return false;
    }
    return true;
}

// Always answers 200. The url is added only when non-empty, and delete passes none.
void writeMessage(http::ResponseWriter& w, std::string_view message, std::string_view url = {}) {
    json::object o;
    o["message"] = message;
    if (!url.empty()) o["url"] = url;
    http::writeJSON(w, 200, o);
}

}  // namespace

void handleMergeVideosState(app::App& app, http::Request& r, http::ResponseWriter& w) {
    std::string libraryPath = trim(r.query("libraryPath"));
    json::object o;
    // The empty list is set before the blank check, so even the early answer carries a
    // mergedVideos field.
    o["mergedVideos"] = json::array();
    if (libraryPath.empty()) return http::writeJSON(w, 200, o);
    auto owned = api::RequestScope(app, r).ownsLibrary(libraryPath);
    if (!owned) return http::writeError(w, 500, owned.error());
    if (!*owned) return http::writeErrorMessage(w, 404, kNotFound);
    auto listed = listMergedVideos(app.paths.thumbnails, libraryPath);
    if (!listed) return http::writeError(w, 500, listed.error());
    json::array a;
    for (const auto& v : *listed) a.push_back(v.toJSON());
    o["mergedVideos"] = std::move(a);
    http::writeJSON(w, 200, o);
}

// The URL is resolved and the new name checked as text before anything on the disk is touched. The
// new name stays in the old file's folder, so a rename never moves a video into another library's
// folder.
void handleRenameMergedVideo(app::App& app, http::Request& r, http::ResponseWriter& w) {
    auto req = readMergedVideoRequest(r, w);
    if (!req || !checkLibrary(app, r, w, *req)) return;
    const std::string& thumbs = app.paths.thumbnails;
    auto old = resolveMergedVideoPath(thumbs, req->libraryPath, req->url);
    if (!old) return http::writeError(w, 400, old.error());
    auto name = normalizeMergedVideoFileName(req->fileName);
    if (!name) return http::writeError(w, 400, name.error());
    // The resolved path always has a '/', because it lies below the library folder. For example,
    // "merged-clips/abc/merged-1.mp4" with name "x.mp4" gives "merged-clips/abc/x.mp4".
    auto slash = old->relativePath.rfind('/');
    std::string newRel = old->relativePath.substr(0, slash + 1) + *name;
    // Compared as joined text, not after resolving links. Renaming to the same name answers
    // success with the unchanged address and touches nothing.
    if (joinPath(thumbs, newRel) == old->absolutePath) {
        return writeMessage(w, "文件名未变化", "/thumbnails/" + old->relativePath);
    }
    // Both ends are checked on the disk, so a folder that is a link leading out of the thumbnails
    // directory gets the not-this-library message.
    auto from = confinedThumbnailPath(thumbs, old->relativePath);
    auto to = confinedThumbnailPath(thumbs, newRel);
    if (!from || !to) return http::writeErrorMessage(w, 400, kNotThisLibrary);
    struct stat st {};
    // lstat counts even a dangling link at the target as taken. This early check gives the
    // readable message, and renameNoReplace's EEXIST covers a file created between the two steps.
    if (::lstat(to->c_str(), &st) == 0) return http::writeErrorMessage(w, 400, "目标文件名已存在，请换一个名称");
    // Any other lstat failure means the target's absence cannot be confirmed, so it is answered as
    // a server error.
    if (errno != ENOENT) return http::writeError(w, 500, sysError("check target merged video path", errno));
    if (auto moved = renameNoReplace(*from, *to); !moved) {
        if (moved.error().sysErrno() == EEXIST) {
            return http::writeErrorMessage(w, 400, "目标文件名已存在，请换一个名称");
        }
        // Deleted meanwhile, or a stale address: nothing there to rename.
        if (moved.error().sysErrno() == ENOENT) return http::writeErrorMessage(w, 404, kNotFound);
        return http::writeError(w, 500, wrap("rename merged video", moved.error()));
    }
    writeMessage(w, "已重命名合并视频", "/thumbnails/" + newRel);
}

// Uses the same resolve and confinement steps as rename. A file already gone counts as deleted, so
// repeating the request still answers success.
void handleDeleteMergedVideo(app::App& app, http::Request& r, http::ResponseWriter& w) {
    auto req = readMergedVideoRequest(r, w);
    if (!req || !checkLibrary(app, r, w, *req)) return;
    auto target = resolveMergedVideoPath(app.paths.thumbnails, req->libraryPath, req->url);
    if (!target) return http::writeError(w, 400, target.error());
    auto path = confinedThumbnailPath(app.paths.thumbnails, target->relativePath);
    if (!path) return http::writeErrorMessage(w, 400, kNotThisLibrary);
    // unlink on a link removes the link itself, never the file it points to.
    if (::unlink(path->c_str()) != 0 && errno != ENOENT) {
        return http::writeError(w, 500, sysError("delete merged video", errno));
    }
    writeMessage(w, "已删除合并视频");
}

}  // namespace selvane::media
