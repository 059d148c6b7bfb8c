/*
 * Binds a handler's App and request so that each check and lookup forwards to the free functions
 * in requests.cpp. Each call passes the app's database pool, the request and, for persons, the
 * app's person library lookup. selectedStateLibrary lists the user's visibility-filtered
 * libraries, then picks the one the page shows from that list.
 */
#include "api/request_scope.hpp"

#include "api/requests.hpp"
#include "app/app.hpp"
#include "core/text.hpp"

namespace selvane::api {

// Example: requested " /m/a " trims to "/m/a", which is returned when some record's rootPath
// equals it; "/M/a" or an unlisted path falls back to the first record. A blank request skips the
// scan.
std::string selectStateLibrary(const std::vector<store::LibraryRecord>& libraries, std::string_view requested) {
    std::string wanted = trim(requested);
    if (!wanted.empty()) {
        for (const auto& l : libraries)
            if (l.rootPath == wanted) return wanted;
    }
    return libraries.empty() ? std::string() : libraries.front().rootPath;
}

int64_t RequestScope::userID() const { return requestUserID(r_); }

Result<store::Conn> RequestScope::lease() const {
    // Checked before dereferencing, since app_.db is a shared pointer that stays null until
    // initApp sets it.
    if (!app_.db) return fail("sql: database is closed");
    return app_.db->conn(r_.ctx);
}

Result<bool> RequestScope::ownsLibrary(std::string_view rootPath) const {
    return ensureRequestOwnsLibrary(app_.db.get(), r_, rootPath);
}
Result<bool> RequestScope::ownsVideo(std::string_view videoCode) const {
    return ensureRequestOwnsVideo(app_.db.get(), r_, videoCode);
}
Result<bool> RequestScope::ownsLibrary(store::Conn& c, std::string_view rootPath) const {
    return ensureRequestOwnsLibrary(c, r_, rootPath);
}
Result<bool> RequestScope::ownsTagGroup(int64_t groupID) const {
    return ensureRequestOwnsTagGroup(app_.db.get(), r_, groupID);
}
Result<bool> RequestScope::ownsTag(int64_t tagID) const { return ensureRequestOwnsTag(app_.db.get(), r_, tagID); }
Result<bool> RequestScope::ownsPerson(int64_t personID) const {
    return ensureRequestOwnsPerson(app_.db.get(), r_, personID, app_.personLibrary);
}

Result<std::vector<store::LibraryRecord>> RequestScope::stateLibraries() const {
    if (!app_.db) return fail("sql: database is closed");
    return listStateLibraries(*app_.db, r_);
}

// The "libraryPath" choice is made among the already filtered libraries, so a path hidden by
// "libraryVisibility" falls back to the first listed one.
Result<StateLibraries> RequestScope::selectedStateLibrary() const {
    auto libraries = stateLibraries();
    if (!libraries) return fail(libraries.error());
    StateLibraries out{std::move(*libraries), ""};
    out.selected = selectStateLibrary(out.libraries, r_.query("libraryPath"));
    return out;
}

}  // namespace selvane::api
