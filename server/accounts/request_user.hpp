// What handlers of every subsystem use to learn the user of a request, and
// the pieces of the authentication middleware.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/time.hpp"
#include "http/request.hpp"
#include "http/server.hpp"
#include "app/app_fwd.hpp"

namespace selvane::versioninfo {
struct UpgradeInfo;
}

namespace selvane::accounts {

// The session of a request, put there by the authentication middleware.
struct AuthSessionRecord {
    std::string token;
    int64_t userID = 0;
    std::string username;
    std::string serverSessionToken;
    Time serverSessionExpires;
    std::shared_ptr<const versioninfo::UpgradeInfo> upgradeInfo;
    Time createdAt;
    Time expiresAt;
};

// The session the authentication middleware attached; none on public
// paths and outside the server (such a request acts as user id 0).
inline const AuthSessionRecord* requestSession(const http::Request& r) {
    return static_cast<const AuthSessionRecord*>(r.session.get());
}
inline std::optional<AuthSessionRecord> authSessionFromRequestContext(const http::Request& r) {
    if (auto* s = requestSession(r)) return *s;
    return std::nullopt;
}

inline void withAuthSessionRequestContext(http::Request& r, AuthSessionRecord record) {
    r.session = std::make_shared<const AuthSessionRecord>(std::move(record));
}

// The attached record, else the session of the cookie or video-source token.
std::optional<AuthSessionRecord> authSessionFromContextOrRequest(app::App& app, const http::Request& r);

bool isPublicAuthPath(std::string_view path);
// How the server reads the request's body: ahead for a live session of
// this server (the in-memory entry only, never a call to the central
// service; cheap enough for the event loop), small and whole on a public
// path before sign-in, else only when the handler asks.
http::BodyAccess bodyAccessOf(app::App& app, const http::Request& r);
// Session check around the router; puts the session record into the request.
http::Handler authMiddleware(app::App& app, http::Handler next);
std::string loginRedirectURL(const http::Request& r);

}  // namespace selvane::accounts
