/*
 * Implements the shared helpers of the library routes. Each one writes its own error reply and
 * reports failure through nullopt or false, so a handler only checks and returns. The body reader
 * decodes "path" first, then the route's own fields, and trims the path only after all decoding
 * passed.
 */
#include "library/library_request.hpp"

#include "api/request_scope.hpp"
#include "app/app.hpp"
#include "core/text.hpp"
#include "store/db.hpp"

namespace selvane::library {

std::optional<std::string> readTrimmedLibraryPathBody(http::Request& r, http::ResponseWriter& w,
                                                      const std::function<Status(const JsonFields&)>& decode) {
    auto body = r.readBody(http::Request::kMaxJSONBody);
    if (!body) {
        http::writeError(w, 400, wrap("read request body", body.error()));
        return std::nullopt;
    }
    auto doc = parseJSON(*body);
    if (!doc) {
        http::writeError(w, 400, wrap("invalid JSON", doc.error()));
        return std::nullopt;
    }
    auto fields = JsonFields::of(*doc);
    std::string path;
    Status decoded = fields ? fields->get("path", path) : Status(fail(fields.error()));
    // An empty decode function is allowed; then only "path" is read.
    if (decoded && decode) decoded = decode(*fields);
    if (!decoded) {
        http::writeError(w, 400, wrap("invalid JSON", decoded.error()));
        return std::nullopt;
    }
    path = trim(path);
    // A path of only whitespace trims to empty and gets the choose-library message, not
    // ownership's not-found.
    if (path.empty()) {
        http::writeErrorMessage(w, 400, kChooseLibraryMessage);
        return std::nullopt;
    }
    return path;
}

bool requireOwnedLibrary(app::App& app, const http::Request& r, http::ResponseWriter& w, std::string_view path) {
    // Lookup errors are answered 500; only a successful lookup that reports "not owned" is
    // answered 400.
    auto owned = api::RequestScope(app, r).ownsLibrary(path);
    if (!owned) {
        http::writeError(w, 500, owned.error());
        return false;
    }
    if (!*owned) {
        http::writeErrorMessage(w, 400, kLibraryNotFoundMessage);
        return false;
    }
    return true;
}

std::optional<store::Conn> leaseConn(app::App& app, const http::Request& r, http::ResponseWriter& w) {
    auto c = api::RequestScope(app, r).lease();
    if (!c) {
        http::writeError(w, 500, c.error());
        return std::nullopt;
    }
    return std::move(*c);
}

}  // namespace selvane::library
