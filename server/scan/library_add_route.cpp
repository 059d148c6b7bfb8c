// handleAddLibrary and the /api/libraries dispatch; see library_add_route.hpp.
#include "scan/library_add_route.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include <fmt/format.h>

#include "accounts/request_user.hpp"
#include "app/app.hpp"
#include "core/json.hpp"
#include "core/library_paths.hpp"
#include "core/text.hpp"
#include "scan/library_purge.hpp"
#include "scan/library_root_check.hpp"
#include "scan/task_runtime.hpp"
#include "store/db.hpp"
#include "store/library_access.hpp"
#include "store/library_store.hpp"

namespace selvane::scan {

namespace {

// A relative path is resolved against the process's working directory: "videos" with a working
// directory of "/srv" becomes joinPath("/srv", "videos").
Result<std::string> absolutePath(const std::string& path) {
    if (isAbsolutePath(path)) return path;
    char buf[PATH_MAX];
    if (!::getcwd(buf, sizeof buf)) return fail(sysError("resolve path", errno));
    return joinPath(buf, path);
}

}  // namespace

// Validates the path, settles ownership and overlap with other libraries, prepares the library
// row, then starts a manual scan task. Each refusal answers before any scan begins.
void handleAddLibrary(app::App& app, http::Request& r, http::ResponseWriter& w) {
    auto body = r.readBody(http::Request::kMaxJSONBody);
    if (!body) return writeError(w, 400, wrap("read request body", body.error()));
    std::string path;
    bool rescanExisting = false;
    {
        auto decoded = parseJSON(*body);
        if (!decoded) return writeError(w, 400, wrap("invalid JSON", decoded.error()));
        auto fields = JsonFields::of(*decoded);
        if (!fields) return writeError(w, 400, wrap("invalid JSON", fields.error()));
        if (auto s = fields->get("path", path); !s) return writeError(w, 400, wrap("invalid JSON", s.error()));
        if (auto s = fields->get("rescanExisting", rescanExisting); !s) {
            return writeError(w, 400, wrap("invalid JSON", s.error()));
        }
    }
    // Trimmed before the emptiness and text checks, so a body of spaces is refused as empty.
    path = trim(path);
    if (path.empty()) return writeErrorMessage(w, 400, "请先输入文件夹路径");
    if (auto s = checkPathText(path); !s) return writeError(w, 400, s.error());
    auto session = accounts::authSessionFromRequestContext(r);
    // A request without a session acts as user 0.
    int64_t userID = session ? session->userID : 0;
    Time now = Time::now();

    auto abs = absolutePath(path);
    if (!abs) return writeError(w, 400, abs.error());
    std::string given = normalizeLibraryRootPath(*abs);
    struct stat st {};
    // stat follows links, so a link to a folder passes here; the resolution below gives the
    // folder's real path.
    if (::stat(given.c_str(), &st) != 0) return writeError(w, 400, sysError("open folder: stat " + given, errno));
    if (!S_ISDIR(st.st_mode)) return writeErrorMessage(w, 400, "输入的路径不是文件夹");
    // Ownership and overlap compare text, so they see the real folder: a
    // symlink or a /proc alias of another user's library is that library.
    auto real = resolveLibraryRootPath(given);
    if (!real) return writeError(w, 400, real.error());
    // The data folder holds every user's clips, merges and copies.
    if (isInDataFolder(*real, app.paths.root)) {
        return writeErrorMessage(w, 403, store::kLibraryAccessDeniedMessage);
    }
    std::string root = *real;

    store::LibraryOwner owner;
    {
        auto c = app.db->conn();
        if (!c) return writeError(w, 500, c.error());
        // A row the user stored under the given text before roots were
        // resolved stays theirs and is rescanned under that text.
        if (given != root) {
            auto mine = store::lookupLibraryOwnerID(*c, given);
            if (!mine) return writeError(w, 500, mine.error());
            // Only a positive user id that equals the caller's own redirects to the stored text;
            // otherwise the resolved root is used.
            if (mine->found && mine->userID > 0 && mine->userID == userID) root = given;
        }
        auto o = store::lookupLibraryOwnerID(*c, root);
        if (!o) return writeError(w, 500, o.error());
        owner = *o;
    }
    // A row whose owner id is zero or below is unowned: it is purged and then treated as not
    // found, so the caller claims the root as new.
    if (owner.found && owner.userID <= 0) {
        auto purged = cleanupLegacyUnownedLibrary(*app.db, app.paths.thumbnails, app.libraryRowDeletes, root);
        if (!purged) return writeError(w, 500, purged.error());
        owner = {};
    }
    if (owner.found) {
        if (owner.userID != userID) {
            return writeErrorMessage(w, 403, store::otherLibraryOwnerMessage(*app.db, root, owner.userID));
        }
        // An existing library of the caller's own answers 409 with code library_exists unless
        // rescanExisting asks for a rescan.
        if (!rescanExisting) {
            std::string text = fmt::format("视频库已存在：{}", root);
            json::object o;
            o["code"] = "library_exists";
            o["error"] = text;
            o["message"] = text;
            o["path"] = root;
            return writeJSON(w, 409, o);
        }
    }
    std::string username = session ? session->username : "";

    store::PreparedLibrary prepared;
    {
        auto c = app.db->conn();
        if (!c) return writeError(w, 500, c.error());
        prepared = store::prepareLibraryForUserWithUsername(*c, root, userID, username, now);
    }
    if (prepared.err) {
        const Error& err = *prepared.err;
        // An overlap answers 409 naming the other library's owner and path. A missing conflict
        // detail falls back to owner 0 and an empty path.
        if (err.is(store::kErrLibraryPathConflict)) {
            const auto* conflict = err.as<store::LibraryPathConflict>();
            return writeErrorMessage(w, 409,
                                     store::overlappingLibraryOwnerMessage(
                                         *app.db, conflict ? conflict->existingOwnerUserID : 0,
                                         conflict ? conflict->existingPath : std::string()));
        }
        if (err.is(store::kErrLibraryNotFound)) {
            return writeErrorMessage(w, 403, store::otherLibraryOwnerMessage(*app.db, root, owner.userID));
        }
        return writeError(w, 500, err);
    }

    // Any failure to start the scan answers 409 after the library row has already been prepared.
    auto job = app.tasks->startScanWithSource(root, store::kTriggerManual);
    if (!job) return writeError(w, 409, job.error());
    json::object o;
    // prepared.existed picks the rescan wording over the first-scan wording.
    o["message"] = prepared.existed ? fmt::format("已开始重新扫描 {}", root) : fmt::format("已开始扫描 {}", root);
    o["status"] = snapshot(*job).toJSON();
    writeJSON(w, 202, o);
}

}  // namespace selvane::scan
