/*
 * Guards the server's routes. The exact paths in kPublicPaths pass straight through, while every
 * other request needs a session from the auth cookie or from the server-session token.
 * authMiddleware stores that session in the request context for later handlers. Without a session,
 * paths under /api/ answer 401 and pages redirect to the login page with the current address in
 * next.
 */
#include "accounts/request_user.hpp"

#include <array>

#include "accounts/sessions.hpp"
#include "app/app.hpp"
#include "core/text.hpp"

namespace selvane::accounts {
namespace {

constexpr std::array<std::string_view, 13> kPublicPaths = {
    "/healthz",       "/api/login",       "/api/logout",       "/api/session",       "/api/session/restore",
    "/api/register",  "/login.html",      "/register.html",    "/m/login.html",      "/m/register.html",
    "/favicon.ico",   "/styles-base.css", "/session_client.js",
};

// Standard query encoding of one value: space as "+", the rest but
// unreserved characters as %XX.
std::string queryEscape(std::string_view s) {
    // For example, "/a b" becomes "%2Fa+b".
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else if (c == ' ') {
            out += '+';
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

}  // namespace

bool isPublicAuthPath(std::string_view path) {
    for (auto p : kPublicPaths) {
        if (p == path) return true;
    }
    return false;
}

std::string loginRedirectURL(const http::Request& r) {
    std::string target = r.rawPath.empty() ? r.path : r.rawPath;
    if (!r.rawQuery.empty()) target += "?" + r.rawQuery;
    target = trim(target);
    if (target.empty()) target = r.path;
    // Only a same-site path may be the target: "//" would point off the site and the login page
    // itself would loop, so both become "/". For example, /videos?page=2 gives
    // /login.html?next=%2Fvideos%3Fpage%3D2.
    if (!startsWith(target, "/") || startsWith(target, "//") || startsWith(target, "/login.html")) target = "/";
    return "/login.html?next=" + queryEscape(target);
}

std::optional<AuthSessionRecord> authSessionFromContextOrRequest(app::App& app, const http::Request& r) {
    if (auto rec = authSessionFromRequestContext(r)) return rec;
    return accounts::currentAuthSession(app, r);
}

// Peeks at the local session without asking the central service. An unexpired session lets the
// body be read ahead; otherwise public paths get beforeSignIn and all other paths get onDemand.
http::BodyAccess bodyAccessOf(app::App& app, const http::Request& r) {
    auto rec = accounts::peekAuthSession(app.sessions, accounts::authTokenFromRequest(app, r));
    if (rec && rec->expiresAt.after(authNow())) return http::BodyAccess::readAhead;
    return isPublicAuthPath(r.path) ? http::BodyAccess::beforeSignIn : http::BodyAccess::onDemand;
}

http::Handler authMiddleware(app::App& app, http::Handler next) {
    return [&app, next = std::move(next)](http::Request& r, http::ResponseWriter& w) {
        if (isPublicAuthPath(r.path)) {
            next(r, w);
            return;
        }
        auto rec = accounts::currentAuthSession(app, r);
        if (!rec) rec = accounts::ensureAuthSessionFromServerToken(app, w, r);
        if (rec) {
            withAuthSessionRequestContext(r, std::move(*rec));
            next(r, w);
            return;
        }
        if (startsWith(r.path, "/api/")) {
            writeErrorMessage(w, 401, "请先登录");
            return;
        }
        redirect(r, w, loginRedirectURL(r), 302);
    };
}

}  // namespace selvane::accounts
