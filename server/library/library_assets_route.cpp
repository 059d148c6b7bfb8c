// The assets page. Each asset's thumbnails are taken from a fresh load of
// its video, so the strip shows the video as it is now; an asset whose video
// went missing keeps what the asset query gave.
#include "library/library_assets_route.hpp"

#include "api/request_scope.hpp"
#include "api/requests.hpp"
#include "app/app.hpp"
#include "core/text.hpp"
#include "library/library_request.hpp"
#include "library/library_state_routes.hpp"
#include "store/video_store.hpp"

namespace selvane::library {
namespace {

// Fixed page size; the reply reports it as assetPageSize.
constexpr int64_t kAssetPageSize = 60;

}  // namespace

void handleLibraryAssetsState(app::App& app, http::Request& r, http::ResponseWriter& w) {
    auto choice = api::RequestScope(app, r).selectedStateLibrary();
    if (!choice) return http::writeError(w, 500, choice.error());
    const auto& libraries = choice->libraries;
    const std::string& path = choice->selected;
    // The normalized kind is used for the count, the list and the reply alike.
    std::string assetType = api::normalizeLibraryAssetType(r.query("kind"));
    int64_t requested = parsePositiveInt(r.query("page"), 1);

    int64_t total = 0;
    // With no library selected, the window keeps these values, so the reply echoes the requested
    // page.
    PageWindow page{requested, 0, 0};
    json::array assets;
    if (!path.empty()) {
        auto c = leaseConn(app, r, w);
        if (!c) return;
        // The count comes first so the window can be worked out before the list is read.
        auto counted = store::countLibraryMediaAssets(*c, path, assetType);
        if (!counted) return http::writeError(w, 500, counted.error());
        total = *counted;
        page = pageWindow(requested, total, kAssetPageSize);
        auto listed = store::listLibraryMediaAssetsPage(*c, path, assetType, kAssetPageSize, page.offset);
        if (!listed) return http::writeError(w, 500, listed.error());
        for (auto& asset : *listed) {
            // An asset with a blank video code skips the lookup and keeps its own fields.
            if (!isBlank(asset.videoCode)) {
                // Each asset is looked up one by one on the same lease, up to 60 per page.
                auto video = store::getVideoByUniqueCode(*c, asset.videoCode);
                // One failed lookup fails the whole page with 500.
                if (!video) return http::writeError(w, 500, video.error());
                if (*video) {
                    asset.coverThumbnailURL = (*video)->coverThumbnailURL;
                    asset.coverThumbnailSecond = (*video)->coverThumbnailSecond;
                    asset.thumbnailURLs = (*video)->thumbnailURLs;
                    asset.thumbnailCaptureSeconds = (*video)->thumbnailCaptureSeconds;
                }
            }
            assets.push_back(asset.toJSON());
        }
    }

    json::object o;
    // The key is left out when no library is selected.
    if (!path.empty()) o["selectedLibraryPath"] = path;
    o["assetType"] = assetType;
    json::array list;
    for (const auto& l : libraries) list.push_back(l.toJSON());
    o["libraries"] = std::move(list);
    o["assetPage"] = page.page;
    o["assetPageSize"] = kAssetPageSize;
    o["assetTotalCount"] = total;
    o["assetTotalPages"] = page.totalPages;
    o["assets"] = std::move(assets);
    http::writeJSON(w, 200, o);
}

}  // namespace selvane::library
