// What handlers of every subsystem use to learn the user of a request, and
// the pieces of the authentication middleware.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/http.hpp"

namespace selvane {

struct App;

// The session the authentication middleware attached; none on public
// paths and outside the server (such a request acts as user id 0).
inline std::optional<AuthSessionRecord> authSessionFromRequestContext(const Request& r) {
    if (!r.session) return std::nullopt;
    return *r.session;
}

inline void withAuthSessionRequestContext(Request& r, AuthSessionRecord record) {
    r.session = std::make_shared<const AuthSessionRecord>(std::move(record));
}

// The attached record, else the session of the cookie or video-source token.
std::optional<AuthSessionRecord> authSessionFromContextOrRequest(App& app, const Request& r);

bool isPublicAuthPath(std::string_view path);
std::string loginRedirectURL(const Request& r);

}  // namespace selvane
