// The duplicates page's routes; see duplicate_routes.hpp.
#include "scan/duplicate_routes.hpp"

#include "api/request_scope.hpp"
#include "app/app.hpp"
#include "core/library_paths.hpp"
#include "core/text.hpp"
#include "scan/duplicate_scan.hpp"
#include "store/duplicate_index_store.hpp"
#include "store/library_store.hpp"

namespace selvane::scan {

// Gathers the libraries from the scope's choice and, only when one is selected, its in-memory scan
// status, stored summary and groups. With nothing selected, status, summary and groups stay
// default-constructed, so the page still gets 200 with empty values and an empty
// selectedLibraryPath.
void handleDuplicateVideoState(app::App& app, http::Request& r, http::ResponseWriter& w) {
    api::RequestScope scope(app, r);
    auto choice = scope.selectedStateLibrary();
    if (!choice) return writeError(w, 500, choice.error());
    const std::string& selected = choice->selected;

    DuplicateVideoScanStatus status;
    store::DuplicateVideoLibrarySummary summary;
    json::array groups;
    if (!selected.empty()) {
        // Read from memory, not the database: after a restart this is the zero status until a scan
        // for the library is started or restored.
        status = app.duplicates->currentDuplicateVideoScanStatus(selected);
        // One leased connection serves both store reads. A failure in either ends the request with
        // 500 before any JSON body is written.
        auto c = scope.lease();
        if (!c) return writeError(w, 500, c.error());
        auto s = store::summarizeDuplicateVideoLibrary(*c, selected);
        if (!s) return writeError(w, 500, s.error());
        summary = *s;
        auto g = store::listDuplicateVideoGroups(*c, selected);
        if (!g) return writeError(w, 500, g.error());
        for (const auto& group : *g) groups.push_back(group.toJSON());
    }
    json::object o;
    o["selectedLibraryPath"] = selected;
    json::array list;
    for (const auto& l : choice->libraries) list.push_back(l.toJSON());
    o["libraries"] = std::move(list);
    o["status"] = status.toJSON();
    o["summary"] = summary.toJSON();
    o["groups"] = std::move(groups);
    writeJSON(w, 200, o);
}

void handleStartDuplicateVideoScan(app::App& app, http::Request& r, http::ResponseWriter& w) {
    auto body = http::readJSONBody(r, w);
    if (!body) return;
    auto fields = JsonFields::of(*body);
    if (!fields) return writeError(w, 400, wrap("invalid JSON", fields.error()));
    std::string raw;
    if (auto s = fields->get("path", raw); !s) return writeError(w, 400, wrap("invalid JSON", s.error()));
    // Normalized once. The same text is compared with each library's rootPath below and then
    // handed to the scanner.
    std::string path = normalizeLibraryRootPath(raw);
    if (path.empty()) return writeErrorMessage(w, 400, "请先选择视频库");

    api::RequestScope scope(app, r);
    auto c = scope.lease();
    if (!c) return writeError(w, 500, c.error());
    auto libs = store::listLibrariesForUser(*c, scope.userID());
    if (!libs) return writeError(w, 500, libs.error());
    bool known = false;
    // Exact string equality over the caller's own libraries only, so a path stored for another
    // user is reported as unknown, not as forbidden.
    for (const auto& l : *libs) known = known || l.rootPath == path;
    if (!known) return writeErrorMessage(w, 400, "没有找到对应的视频库");

    auto started = app.duplicates->startDuplicateVideoScan(path);
    // Every start failure maps to 409: a path that stat rejects or that is not a folder, a running
    // scan, or a held library.
    if (!started) return writeError(w, 409, started.error());
    json::object o;
    o["message"] = "已开始扫描重复视频";
    // The status the start registered: a small library may be done already.
    o["status"] = started->toJSON();
    writeJSON(w, 202, o);
}

}  // namespace selvane::scan
