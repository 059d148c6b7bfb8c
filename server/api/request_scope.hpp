// What a handler asks of its request beyond the request itself: the session
// user, a database lease, whether the user owns the library, video, tag
// group, tag or person the request names, and the libraries a page lists
// with the one it shows. Every lease is on the request's context, so a
// client that goes away interrupts the statements run for it. Handlers ask
// here and nowhere else; nothing here writes a reply.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_fwd.hpp"
#include "core/error.hpp"
#include "http/request.hpp"
#include "store/db.hpp"
#include "store/library_store.hpp"

namespace selvane::api {

// The libraries a page lists (filtered by "libraryVisibility") and the one
// it shows: the trimmed "libraryPath" when listed byte for byte, else the
// first; "" when none is listed.
struct StateLibraries {
    std::vector<store::LibraryRecord> libraries;
    std::string selected;
};

// The library a page shows among those listed: requested (trimmed) when
// listed byte for byte, else the first; "" for an empty list.
std::string selectStateLibrary(const std::vector<store::LibraryRecord>& libraries, std::string_view requested);

class RequestScope {
public:
    RequestScope(app::App& app, const http::Request& r) : app_(app), r_(r) {}

    // The session user's id; 0 without a session (the unscoped view).
    int64_t userID() const;
    // A connection on the request's context; "sql: database is closed"
    // without a pool.
    Result<store::Conn> lease() const;

    // Ownership: false for another user's object and for one that does not
    // exist; an error only for a store failure. Without a pool only a
    // request of user id 0 owns a library.
    Result<bool> ownsLibrary(std::string_view rootPath) const;
    Result<bool> ownsVideo(std::string_view videoCode) const;
    // The library check on a connection the caller holds, so it can share
    // one read transaction with the route's other lookups.
    Result<bool> ownsLibrary(store::Conn& c, std::string_view rootPath) const;
    Result<bool> ownsTagGroup(int64_t groupID) const;
    Result<bool> ownsTag(int64_t tagID) const;
    // A person's library through the persons folder's lookup on App.
    Result<bool> ownsPerson(int64_t personID) const;

    // The user's libraries filtered by "libraryVisibility".
    Result<std::vector<store::LibraryRecord>> stateLibraries() const;
    // The same with the one the page shows.
    Result<StateLibraries> selectedStateLibrary() const;

private:
    app::App& app_;
    const http::Request& r_;
};

}  // namespace selvane::api
