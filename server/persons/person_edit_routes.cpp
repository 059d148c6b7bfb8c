// The persons edit routes; see person_edit_routes.hpp.
#include "persons/person_edit_routes.hpp"

#include <mutex>

#include <fmt/format.h>

#include "api/request_scope.hpp"
#include "app/app.hpp"
#include "core/text.hpp"
#include "persons/merging_persons.hpp"
#include "persons/person_covers.hpp"
#include "persons/person_names.hpp"
#include "persons/person_rows.hpp"
#include "persons/persons_hooks.hpp"
#include "persons/persons_pipeline.hpp"
#include "persons/persons_read_routes.hpp"

namespace selvane::persons {

namespace {


// The JSON body; decode reads the route's keys. False after answering.
bool readBody(http::Request& r, http::ResponseWriter& w, const std::function<Status(const JsonFields&)>& decode) {
    auto body = r.readBody(http::Request::kMaxJSONBody);
    if (!body) {
        writeError(w, 400, wrap("read request body", body.error()));
        return false;
    }
    auto doc = parseJSON(*body);
    if (!doc) {
        writeError(w, 400, wrap("invalid JSON", doc.error()));
        return false;
    }
    auto fields = JsonFields::of(*doc);
    // When the fields cannot be taken from the document, decode never runs, and that error takes
    // the same 400 path as a failed field.
    Status decoded = fields ? decode(*fields) : Status(fail(fields.error()));
    if (!decoded) {
        writeError(w, 400, wrap("invalid JSON", decoded.error()));
        return false;
    }
    return true;
}

// Ownership of a published person: 500 on a check error, 400 notOwned when
// the person is not the user's or does not exist. False after answering.
bool ownsPerson(app::App& app, http::Request& r, http::ResponseWriter& w, int64_t personID,
                std::string_view notOwned) {
    // A fresh RequestScope is built for each check, so a merge with N sources builds N+1 scopes.
    // An error from the check is the server's (500); a plain false is the user's (400).
    auto owned = api::RequestScope(app, r).ownsPerson(personID);
    if (!owned) {
        writeError(w, 500, owned.error());
        return false;
    }
    if (!*owned) {
        writeErrorMessage(w, 400, notOwned);
        return false;
    }
    return true;
}

// The library a person's edit locks; empty when the row has gone meanwhile.
Result<std::string> personLibrary(app::App& app, int64_t personID) {
    auto c = app.db->conn();
    if (!c) return fail(c.error());
    // A row that has gone since the ownership check is not an error here; the caller goes on and
    // locks the empty path it gets back.
    auto lib = lookupPersonLibraryPath(*c, personID);
    if (!lib) return fail(lib.error());
    return lib->value_or("");
}

}  // namespace

void handlePersonName(app::App& app, http::Request& r, http::ResponseWriter& w) {
    int64_t personID = 0;
    std::string name;
    if (!readBody(r, w, [&](const JsonFields& f) -> Status {
            if (auto s = f.get("personId", personID); !s) return s;
            return f.get("name", name);
        }))
        return;
    // Ids of 0 or below are turned away before any database read.
    if (personID <= 0) return writeErrorMessage(w, 400, "请选择要命名的人物");
    if (!ownsPerson(app, r, w, personID, kPersonNotFoundMessage)) return;
    auto lib = personLibrary(app, personID);
    if (!lib) return writeError(w, 500, lib.error());
    auto lock = app.persons->checkpointLock(*lib);
    // The guard lives until the handler returns. It covers both the row update and the copy of the
    // name into the running checkpoint that setPersonDisplayName makes.
    std::lock_guard g(*lock);
    // The name is trimmed before it is stored. Every failure here, including a missing row,
    // answers 400.
    if (auto s = setPersonDisplayName(*app.db, personID, trim(name)); !s) return writeError(w, 400, s.error());
    json::object o;
    o["message"] = "已更新人物名称";
    writeJSON(w, 200, o);
}

void handlePersonCover(app::App& app, http::Request& r, http::ResponseWriter& w) {
    int64_t personID = 0, faceID = 0;
    bool useAuto = false;
    if (!readBody(r, w, [&](const JsonFields& f) -> Status {
            if (auto s = f.get("personId", personID); !s) return s;
            if (auto s = f.get("faceId", faceID); !s) return s;
            return f.get("useAuto", useAuto);
        }))
        return;
    if (personID <= 0) return writeErrorMessage(w, 400, "请选择要设置封面的人物");
    if (!ownsPerson(app, r, w, personID, kPersonNotFoundMessage)) return;
    // With useAuto the manual cover is cleared and faceId is never checked; only the manual branch
    // needs a positive faceId. Unlike rename and merge, no checkpoint lock is taken.
    if (useAuto) {
        if (auto s = clearPersonManualCoverFace(*app.db, personID); !s) return writeError(w, 400, s.error());
    } else {
        if (faceID <= 0) return writeErrorMessage(w, 400, "请选择要设为封面的头像");
        if (auto s = setPersonManualCoverFace(*app.db, personID, faceID); !s) return writeError(w, 400, s.error());
    }
    // The person is read back after the write, so the response carries the cover as it now stands.
    auto c = api::RequestScope(app, r).lease();
    if (!c) return writeError(w, 500, c.error());
    auto person = getPerson(*c, personID);
    if (!person) return writeError(w, 500, person.error());
    json::object o;
    o["message"] = useAuto ? "已恢复自动封面" : "已锁定当前头像为人物封面";
    o["person"] = person->toJSON();
    writeJSON(w, 200, o);
}

void handleMergePersons(app::App& app, http::Request& r, http::ResponseWriter& w) {
    int64_t targetID = 0;
    std::vector<int64_t> sources;
    std::string libraryPath;
    if (!readBody(r, w, [&](const JsonFields& f) -> Status {
            if (auto s = f.get("targetPersonId", targetID); !s) return s;
            if (auto s = f.get("sourcePersonIds", sources); !s) return s;
            return f.get("libraryPath", libraryPath);
        }))
        return;
    // A target of 0 or an empty source list is refused; a negative target passes on to the running
    // path.
    if (targetID == 0 || sources.empty()) return writeErrorMessage(w, 400, "请选择要合并的人物");
    // A negative id names a person of a running job. One negative id anywhere sends the whole
    // merge down the running path: target 5 with sources {7, -2} is a running merge.
    bool running = targetID < 0;
    for (int64_t id : sources) running = running || id < 0;
    if (running) {
        api::RequestScope scope(app, r);
        // On this path ownership is checked once, on the library named by the libraryPath field,
        // not on each id.
        auto lib = resolveRunningPersonDetailLibraryPath(scope, libraryPath);
        if (!lib) return writeError(w, 400, lib.error());
        auto owned = scope.ownsLibrary(*lib);
        if (!owned) return writeError(w, 500, owned.error());
        if (!*owned) return writeErrorMessage(w, 400, kPersonNotFoundMessage);
        auto lock = app.persons->checkpointLock(*lib);
        std::lock_guard g(*lock);
        if (auto s = mergeRunningPersonsByTemporaryIDs(*app.db, *lib, targetID, sources); !s)
            return writeError(w, 400, s.error());
    } else {
        // Each published id is checked on its own. The first source not owned stops the merge with
        // its own message, before any lock or write.
        if (!ownsPerson(app, r, w, targetID, kPersonNotFoundMessage)) return;
        for (int64_t id : sources)
            if (!ownsPerson(app, r, w, id, "合并列表包含无权限人物")) return;
        // Only the target's library is looked up and locked.
        auto lib = personLibrary(app, targetID);
        if (!lib) return writeError(w, 500, lib.error());
        auto lock = app.persons->checkpointLock(*lib);
        std::lock_guard g(*lock);
        if (auto s = mergePersons(*app.db, targetID, sources); !s) return writeError(w, 400, s.error());
    }
    json::object o;
    o["message"] = "已合并人物";
    writeJSON(w, 200, o);
}

}  // namespace selvane::persons
