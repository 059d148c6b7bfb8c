// Request helpers shared by handlers: the ownership checks and the library
// list under the request scope (api/request_scope.hpp, which handlers use
// instead), and tolerant query parsers. None writes a reply.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "http/request.hpp"
#include "core/json.hpp"
#include "store/db.hpp"
#include "store/library_store.hpp"

namespace selvane::api {


// The session user's id; 0 for a request without a session (the unscoped
// view kept for callers inside the server).
int64_t requestUserID(const http::Request& r);

// Ownership checks: owned=false for another user's object and for one that
// does not exist; an error only for a store failure. Without a pool (db null)
// only a request of user id 0 owns a library. Leases are on the request's
// context.
Result<bool> ensureRequestOwnsLibrary(store::Db* db, const http::Request& r, std::string_view rootPath);
Result<bool> ensureRequestOwnsVideo(store::Db* db, const http::Request& r, std::string_view videoCode);
Result<bool> ensureRequestOwnsTagGroup(store::Db* db, const http::Request& r, int64_t groupID);
Result<bool> ensureRequestOwnsTag(store::Db* db, const http::Request& r, int64_t tagID);
// A person's library comes from the persons folder, which owns the table
// and lies above this one: lookup is its function, handed down by app.
Result<bool> ensureRequestOwnsPerson(
    store::Db* db, const http::Request& r, int64_t personID,
    const std::function<Result<std::optional<std::string>>(store::Conn& c, int64_t personID)>& lookup);
// The library check on a connection the caller holds, so it can share one
// read transaction with the route's other lookups.
Result<bool> ensureRequestOwnsLibrary(store::Conn& c, const http::Request& r, std::string_view rootPath);

// The session user's libraries filtered by the query key "libraryVisibility".
Result<std::vector<store::LibraryRecord>> listStateLibraries(store::Db& db, const http::Request& r);
// "all", "hidden", else "visible".
std::string normalizeLibraryVisibility(std::string_view visibility);
std::vector<store::LibraryRecord> filterLibrariesByVisibility(std::vector<store::LibraryRecord> libraries,
                                                              std::string_view visibility);

// Every value split at commas; positive, distinct ids in first-seen order.
std::vector<int64_t> parseInt64QueryValues(const std::vector<std::string>& values);
// "gif", "clip", else "capture".
std::string normalizeLibraryAssetType(std::string_view assetType);
// The direction the video sort rules give for the library's stored direction.
std::string defaultVideoSortDirectionForLibrary(const store::LibraryRecord* library, std::string_view sortKey);

// One name category of a library (the name-category store fills it).
struct VideoNameCategoryRecord {
    std::string key;
    std::string label;
    int64_t count = 0;

    json::value toJSON() const;
};
// Categories whose trimmed, lower-cased label or key contains the query.
std::vector<VideoNameCategoryRecord> filterVideoNameCategories(std::vector<VideoNameCategoryRecord> categories,
                                                               std::string_view query);

}  // namespace selvane::api
