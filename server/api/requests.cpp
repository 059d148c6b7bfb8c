/*
 * Resolves the session user of a request and answers whether that user owns a library or an object
 * stored under one. Videos, tag groups, tags and persons are first mapped to their library's root
 * path, then the library check decides. Also lists the user's libraries under a visibility filter
 * and parses lenient query values, dropping or defaulting bad input instead of failing.
 */
#include "api/requests.hpp"

#include "accounts/request_user.hpp"

#include <algorithm>
#include <unordered_set>

#include "core/text.hpp"
#include "store/owner_lookups.hpp"
#include "store/video_query.hpp"

namespace selvane::api {

int64_t requestUserID(const http::Request& r) {
    auto* s = accounts::requestSession(r);
    return s ? s->userID : 0;
}

Result<bool> ensureRequestOwnsLibrary(store::Db* db, const http::Request& r, std::string_view rootPath) {
    int64_t userID = requestUserID(r);
    // Without a pool, only the unscoped user 0 is answered true, and no lookup runs.
    if (!db) return userID == 0;
    auto c = db->conn(r.ctx);
    if (!c) return fail(c.error());
    return store::libraryOwnedByUser(*c, rootPath, userID);
}

namespace {

// The lookup runs in its own block, so its lease is released before ensureRequestOwnsLibrary takes
// a second one; only one connection is held at a time.
template <class Lookup>
Result<bool> ownsObject(store::Db* db, const http::Request& r, Lookup lookup) {
    // Unlike the library check, a missing pool answers false here even for user 0.
    if (!db) return false;
    std::optional<std::string> path;
    {
        auto c = db->conn(r.ctx);
        if (!c) return fail(c.error());
        auto found = lookup(*c);
        if (!found) return fail(found.error());
        path = std::move(*found);
    }
    // No row found (nullopt) is not an error: the object counts as not owned.
    if (!path) return false;
    return ensureRequestOwnsLibrary(db, r, *path);
}

}  // namespace

Result<bool> ensureRequestOwnsVideo(store::Db* db, const http::Request& r, std::string_view videoCode) {
    return ownsObject(db, r, [&](store::Conn& c) { return store::lookupVideoLibraryPath(c, videoCode); });
}
Result<bool> ensureRequestOwnsTagGroup(store::Db* db, const http::Request& r, int64_t groupID) {
    return ownsObject(db, r, [&](store::Conn& c) { return store::lookupTagGroupLibraryPath(c, groupID); });
}
Result<bool> ensureRequestOwnsTag(store::Db* db, const http::Request& r, int64_t tagID) {
    return ownsObject(db, r, [&](store::Conn& c) { return store::lookupTagLibraryPath(c, tagID); });
}
Result<bool> ensureRequestOwnsPerson(
    store::Db* db, const http::Request& r, int64_t personID,
    const std::function<Result<std::optional<std::string>>(store::Conn& c, int64_t personID)>& lookup) {
    // An empty lookup function is a failure, not a false answer.
    if (!lookup) return fail("person lookup is not available");
    return ownsObject(db, r, [&](store::Conn& c) { return lookup(c, personID); });
}

Result<bool> ensureRequestOwnsLibrary(store::Conn& c, const http::Request& r, std::string_view rootPath) {
    return store::libraryOwnedByUser(c, rootPath, requestUserID(r));
}

Result<std::vector<store::LibraryRecord>> listStateLibraries(store::Db& db, const http::Request& r) {
    auto c = db.conn(r.ctx);
    if (!c) return fail(c.error());
    auto libs = store::listLibrariesForUser(*c, requestUserID(r));
    if (!libs) return fail(libs.error());
    return filterLibrariesByVisibility(std::move(*libs), r.query("libraryVisibility"));
}

// Example: " Hidden " gives "hidden"; "", "ALLX" or any other text gives "visible".
std::string normalizeLibraryVisibility(std::string_view visibility) {
    std::string v = toLower(trimView(visibility));
    if (v == "all" || v == "hidden") return v;
    return "visible";
}

std::vector<store::LibraryRecord> filterLibrariesByVisibility(std::vector<store::LibraryRecord> libraries,
                                                              std::string_view visibility) {
    std::string v = normalizeLibraryVisibility(visibility);
    if (v == "all") return libraries;
    bool wantHidden = v == "hidden";
    // Keeps the records whose isHidden matches the wanted state: "visible" keeps isHidden false,
    // "hidden" keeps true.
    std::erase_if(libraries, [&](const store::LibraryRecord& l) { return l.isHidden != wantHidden; });
    return libraries;
}

// Example: {"3, 1", "3,x,-2,0", "5"} gives [3, 1, 5]. The repeated 3, the unparsable x and the
// non-positive -2 and 0 are skipped without error.
std::vector<int64_t> parseInt64QueryValues(const std::vector<std::string>& values) {
    std::vector<int64_t> out;
    std::unordered_set<int64_t> seen;
    for (const auto& value : values) {
        for (const auto& piece : split(value, ",")) {
            auto t = trimView(piece);
            if (t.empty()) continue;
            auto id = parseInt64(t);
            // The insert comes last, so seen only ever holds accepted ids.
            if (!id || *id < 1 || !seen.insert(*id).second) continue;
            out.push_back(*id);
        }
    }
    return out;
}

std::string normalizeLibraryAssetType(std::string_view assetType) {
    std::string t = toLower(trimView(assetType));
    if (t == "gif" || t == "clip") return t;
    return "capture";
}

// A null library hands "" to the store's normalizer as the stored direction.
std::string defaultVideoSortDirectionForLibrary(const store::LibraryRecord* library, std::string_view sortKey) {
    return store::normalizeVideoSortDirection(library ? library->videoSortDirection : "", sortKey);
}

json::value VideoNameCategoryRecord::toJSON() const {
    json::object o;
    o["key"] = key;
    o["label"] = label;
    o["count"] = count;
    return o;
}

std::vector<VideoNameCategoryRecord> filterVideoNameCategories(std::vector<VideoNameCategoryRecord> categories,
                                                               std::string_view query) {
    std::string q = toLower(trimView(query));
    // A blank query keeps every category.
    if (q.empty()) return categories;
    std::erase_if(categories, [&](const VideoNameCategoryRecord& c) {
        return !contains(toLower(trimView(c.label)), q) && !contains(toLower(trimView(c.key)), q);
    });
    return categories;
}

}  // namespace selvane::api
