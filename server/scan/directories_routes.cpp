/*
 * Answers the folder browser with a listing of the trimmed path query, or 400 when the listing is
 * refused. The retired picker gets 410 and a pointer to /api/directories.
 */
#include "scan/directories_routes.hpp"

#include "core/library_paths.hpp"
#include "core/text.hpp"

namespace selvane::scan {

void handleDirectories(app::App& app, http::Request& r, http::ResponseWriter& w) {
    auto listing = listBrowsableDirectories(trim(r.query("path")));
    if (!listing) return writeError(w, 400, listing.error());
    writeJSON(w, 200, listing->toJSON());
}

void handlePickDirectory(app::App& app, http::Request& r, http::ResponseWriter& w) {
    writeErrorMessage(w, 410, "原生目录弹窗已下线，请改用 /api/directories 浏览并选择服务端目录");
}

}  // namespace selvane::scan
