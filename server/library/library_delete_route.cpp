// Library deletion in four steps: read and check, hold and stop every kind
// of the library's work, purge the rows and folders, forget the task state.
// A failure before the purge deletes nothing.
#include "library/library_delete_route.hpp"

#include <vector>

#include <fmt/format.h>

#include "app/app.hpp"
#include "core/library_paths.hpp"
#include "core/library_work.hpp"
#include "core/log.hpp"
#include "library/library_request.hpp"
#include "library/library_work_kinds.hpp"
#include "scan/library_path_body.hpp"
#include "scan/library_purge.hpp"
#include "scan/duplicate_scan.hpp"
#include "scan/task_runtime.hpp"
#include "store/db.hpp"
#include "store/settings_store.hpp"

namespace selvane::library {

Status stopLibraryDeletionBlockingTasks(app::App& app, std::string_view libraryPath) {
    std::string path = normalizeLibraryRootPath(libraryPath);
    if (path.empty()) return ok();
    // Each kind stops after the one before it succeeded, in the order of
    // libraryWorkKinds: task jobs first.
    for (LibraryWork* work : libraryWorkKinds(app)) {
        if (auto s = work->stopLibrary(path); !s) return s;
    }
    return ok();
}

void clearDeletedLibraryTaskState(app::App& app, std::string_view libraryPath) {
    std::string path = normalizeLibraryRootPath(libraryPath);
    if (path.empty()) return;
    if (app.tasks) app.tasks->clearStatusForLibrary(path);
    // The duplicate scan's status, cancel function and done signal of the
    // library are forgotten here, under the duplicate-scan lock alone.
    if (app.duplicates) app.duplicates->clearDuplicateVideoScanState(path);
    if (!app.db) return;
    auto c = app.db->conn();
    Status deleted = c ? store::deleteAppSetting(*c, std::string(scan::kDuplicateResumeSettingPrefix) + path) : Status(fail(c.error()));
    if (!deleted) logf("delete duplicate video resume state for {}: {}", path, deleted.error().message());
}

void handleDeleteLibrary(app::App& app, http::Request& r, http::ResponseWriter& w) {
    auto path = scan::readLibraryPreferencePath(r);
    if (!path) return http::writeError(w, 400, path.error());
    if (!requireOwnedLibrary(app, r, w, *path)) return;
    // Every kind of the library's work refuses new starts from before its
    // stop until the purge is over, whatever its outcome.
    std::vector<KeyedRuns::Hold> holds;
    for (LibraryWork* work : libraryWorkKinds(app)) holds.push_back(work->holdLibrary(*path));
    if (auto s = stopLibraryDeletionBlockingTasks(app, *path); !s) return http::writeError(w, 500, s.error());
    if (!app.db) return http::writeErrorMessage(w, 500, "sql: database is closed");
    if (auto s = scan::purgeLibraryStorage(*app.db, app.paths.thumbnails, app.libraryRowDeletes, *path);
        !s)
        return http::writeError(w, 400, s.error());
    clearDeletedLibraryTaskState(app, *path);
    json::object o;
    o["message"] = fmt::format("已删除视频库 {}", *path);
    http::writeJSON(w, 200, o);
}

}  // namespace selvane::library
