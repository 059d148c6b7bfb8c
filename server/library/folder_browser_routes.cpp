// Folder browser routes. The library is chosen as on every page (the listed
// root named exactly by "libraryPath", else the first listed one); the tree
// is built anew for each request from the database.
#include "library/folder_browser_routes.hpp"

#include "api/request_scope.hpp"
#include "app/app.hpp"
#include "core/text.hpp"
#include "library/folder_browser.hpp"
#include "library/library_request.hpp"
#include "library/library_state_routes.hpp"

namespace selvane::library {
namespace {

// The node views page folders and videos together, 10 items to a page. The flat view pages only
// videos, 20 to a page.
constexpr int64_t kFolderItemPageSize = 10;
constexpr int64_t kFolderVideoPageSize = 20;

}  // namespace

// A search that leaves nothing yields a null tree, which findFolderBrowserNode answers with the
// same folder 404 as an unknown folderPath. An empty folderPath means the root, and a missing or
// invalid page becomes 1.
void handleLibraryFolderNode(app::App& app, http::Request& r, http::ResponseWriter& w) {
    auto listed = api::RequestScope(app, r).selectedStateLibrary();
    if (!listed) return http::writeError(w, 500, listed.error());
    const std::string& path = listed->selected;
    if (path.empty()) return http::writeErrorMessage(w, 404, kLibraryNotFoundMessage);
    std::string q = trim(r.query("q"));
    // leaseConn is handed the writer, and when it yields nothing this handler writes no further
    // response.
    auto c = leaseConn(app, r, w);
    if (!c) return;
    auto tree = loadFilteredFolderBrowserTree(*c, path, q);
    if (!tree) return http::writeError(w, 500, tree.error());
    const FolderBrowserNode* node = findFolderBrowserNode(tree->get(), r.query("folderPath"));
    if (!node) return http::writeErrorMessage(w, 404, "没有找到对应的文件夹");
    auto record = buildFolderBrowserNodeRecord(*c, *node, parsePositiveInt(r.query("page"), 1), kFolderItemPageSize);
    if (!record) return http::writeError(w, 500, record.error());
    json::object o;
    o["selectedLibraryPath"] = path;
    if (!q.empty()) o["folderSearchQuery"] = q;
    o["folder"] = std::move(*record);
    http::writeJSON(w, 200, o);
}

// With no library selected, the handler answers with a fixed empty first page instead of a 404.
// The whole filtered tree is flattened, but only the 20 videos shown are hydrated, so the
// thumbnail lookups per request stay bounded.
void handleLibraryFolderVideos(app::App& app, http::Request& r, http::ResponseWriter& w) {
    auto listed = api::RequestScope(app, r).selectedStateLibrary();
    if (!listed) return http::writeError(w, 500, listed.error());
    const std::string& path = listed->selected;
    json::object o;
    if (path.empty()) {
        o["page"] = 1;
        o["pageSize"] = kFolderVideoPageSize;
        o["totalCount"] = 0;
        o["totalPages"] = 0;
        o["videos"] = json::array();
        return http::writeJSON(w, 200, o);
    }
    std::string q = trim(r.query("q"));
    auto c = leaseConn(app, r, w);
    if (!c) return;
    auto tree = loadFilteredFolderBrowserTree(*c, path, q);
    if (!tree) return http::writeError(w, 500, tree.error());
    auto all = flattenFolderBrowserVideos(tree->get());
    auto total = static_cast<int64_t>(all.size());
    PageWindow page = pageWindow(parsePositiveInt(r.query("page"), 1), total, kFolderVideoPageSize);
    std::vector<const store::FolderBrowserVideoEntry*> shown(
        all.begin() + std::min(page.offset, total), all.begin() + std::min(page.offset + kFolderVideoPageSize, total));
    auto videos = hydrateFolderBrowserVideoEntries(*c, shown);
    if (!videos) return http::writeError(w, 500, videos.error());
    o["selectedLibraryPath"] = path;
    if (!q.empty()) o["folderSearchQuery"] = q;
    o["page"] = page.page;
    o["pageSize"] = kFolderVideoPageSize;
    o["totalCount"] = total;
    o["totalPages"] = page.totalPages;
    o["videos"] = std::move(*videos);
    http::writeJSON(w, 200, o);
}

// The handler answers even when no library is selected, since loading then gives an empty root.
// When the search leaves nothing, a fresh empty root stands in for the page record, while the
// visible counts read the null tree and come out as 0.
void handleLibraryFoldersState(app::App& app, http::Request& r, http::ResponseWriter& w) {
    auto listed = api::RequestScope(app, r).selectedStateLibrary();
    if (!listed) return http::writeError(w, 500, listed.error());
    const auto& libraries = listed->libraries;
    const std::string& path = listed->selected;
    std::string q = trim(r.query("q"));
    auto c = leaseConn(app, r, w);
    if (!c) return;
    auto loaded = loadFilteredFolderBrowserTree(*c, path, q);
    if (!loaded) return http::writeError(w, 500, loaded.error());
    std::unique_ptr<FolderBrowserNode> tree = std::move(*loaded);
    const FolderBrowserNode* shown = tree.get();
    auto empty = newFolderBrowserRoot();
    if (!shown) shown = empty.get();
    auto record = buildFolderBrowserNodeRecord(*c, *shown, parsePositiveInt(r.query("page"), 1), kFolderItemPageSize);
    if (!record) return http::writeError(w, 500, record.error());
    json::object o;
    if (!path.empty()) o["selectedLibraryPath"] = path;
    if (!q.empty()) o["folderSearchQuery"] = q;
    o["visibleFolderCount"] = countVisibleFolderBrowserNodes(tree.get());
    o["visibleVideoCount"] = tree ? tree->videoCount : 0;
    json::array list;
    // Every listed library is returned so the client can offer a switch. selectedLibraryPath is
    // left out when none is selected.
    for (const auto& l : libraries) list.push_back(l.toJSON());
    o["libraries"] = std::move(list);
    o["root"] = std::move(*record);
    http::writeJSON(w, 200, o);
}

}  // namespace selvane::library
