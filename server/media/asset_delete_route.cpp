// The asset deletion route; see asset_delete_route.hpp.
#include "media/asset_delete_route.hpp"

#include <vector>

#include "api/request_scope.hpp"
#include "app/app.hpp"
#include "core/assets.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "media/asset_paths.hpp"
#include "store/video_store.hpp"

namespace selvane::media {

// Checks run in the same order as the video routes: body and all three fields, the trimmed code,
// ownership (a foreign video gets the same 404 as a missing one), then the asset type and the URL,
// which becomes a thumbnails-relative path before the store sees it.
void handleDeleteVideoAsset(app::App& app, http::Request& r, http::ResponseWriter& w) {
    auto body = http::readJSONBody(r, w);
    if (!body) return;
    auto fields = JsonFields::of(*body);
    if (!fields) return writeError(w, 400, wrap("invalid JSON", fields.error()));
    std::string code, assetType, url;
    // All three gets run while the list is built, before the loop starts; the loop only answers
    // 400 for the first one that failed.
    for (auto st : {fields->get("videoCode", code), fields->get("assetType", assetType), fields->get("url", url)}) {
        if (!st) return writeError(w, 400, wrap("invalid JSON", st.error()));
    }
    code = trim(code);
    if (code.empty()) return writeErrorMessage(w, 400, "缺少视频编号");
    auto owned = api::RequestScope(app, r).ownsVideo(code);
    if (!owned) return writeError(w, 500, owned.error());
    if (!*owned) return writeErrorMessage(w, 404, "没有找到对应的视频");
    assetType = trim(assetType);
    if (assetType.empty()) return writeErrorMessage(w, 400, "缺少资源类型");
    auto rel = thumbnailRelativePathFromURL(url);
    if (!rel) return writeError(w, 400, rel.error());

    // The type is compared exactly: it also picks the table, so nothing but
    // these three ever reaches the store.
    std::vector<std::string> files;
    {
        // The lease lives only in this block, so the connection is released before any file is
        // removed.
        auto c = api::RequestScope(app, r).lease();
        if (!c) return writeError(w, 500, c.error());
        if (assetType == "gif") {
            auto path = store::deleteVideoAssetByRelativePath(*c, code, *rel, "video_gifs", "GIF");
            if (!path) return writeError(w, 400, path.error());
            // A GIF also takes its .jpg preview: the store returns gifs/a/gif-0-1000-5.gif, and
            // gifs/a/gif-0-1000-5.jpg is removed with it.
            files = {*path, gifPreviewRelativePath(*path)};
        } else if (assetType == "clip") {
            auto path = store::deleteVideoAssetByRelativePath(*c, code, *rel, "video_clips", "短视频");
            if (!path) return writeError(w, 400, path.error());
            files = {*path};
        } else if (assetType == "capture") {
            auto paths = store::deleteVideoCaptureByRelativePath(*c, code, *rel);
            if (!paths) return writeError(w, 400, paths.error());
            files = std::move(*paths);
        } else {
            return writeErrorMessage(w, 400, "不支持的资源类型");
        }
    }
    for (const auto& file : files) {
        // Blank paths returned by the store are skipped rather than passed to
        // removeThumbnailAsset.
        if (isBlank(file)) continue;
        if (auto st = removeThumbnailAsset(app.paths.thumbnails, file); !st) {
            logf("remove {} asset {} for {}: {}", assetType, file, code, st.error().message());
        }
    }
    writeJSON(w, 200, json::object{{"message", "已删除资源"}});
}

}  // namespace selvane::media
