/*
 * HTTP handlers for the account routes. Each reads its JSON body through readAccountBody and asks
 * the central account service through the center_client calls. Only after the service answers 200
 * does it change local sessions in app.sessions and the auth, restore and center cookies. A failed
 * central call passes its status and message on through writeCallFailure. Logout follows a
 * different path for requests relayed by the central service, as isCenterProxiedRequest tells
 * apart, and login, session and restore share one answer shape from sessionState.
 */
#include "accounts/account_routes.hpp"

#include "accounts/request_user.hpp"
#include "accounts/center_client.hpp"
#include "accounts/sessions.hpp"
#include "app/app.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "versioninfo/versioninfo.hpp"

namespace selvane::accounts {
namespace {



// Account bodies go through the same 1 MiB limit as every other route; any
// read or decode failure answers 400 with the route's own message.
std::optional<JsonFields> readAccountBody(http::Request& r, http::ResponseWriter& w, std::string_view badMessage,
                                          json::value& holder) {
    auto body = r.readBody(http::Request::kMaxJSONBody);
    if (body) {
        if (auto v = parseJSON(*body)) {
            holder = std::move(*v);
            // The parsed value is moved into the caller's holder before JsonFields::of reads it,
            // so it lives as long as the handler's holder.
            if (auto f = JsonFields::of(holder)) return *f;
        }
    }
    writeErrorMessage(w, 400, badMessage);
    return std::nullopt;
}

// Reads each key in order into its string and stops at the first key f.get fails on. Strings
// already read stay filled, but every caller drops them when this returns false.
bool readStrings(const JsonFields& f, std::initializer_list<std::pair<const char*, std::string*>> fields) {
    for (auto [key, out] : fields) {
        if (!f.get(key, *out)) return false;
    }
    return true;
}

// Used only for signed-in states, so authenticated is always true. userId is left out when 0,
// username and sessionToken when empty, and upgradeInfo when absent.
json::value sessionState(const AuthSessionRecord& rec) {
    json::object o;
    o["authenticated"] = true;
    putOmitZero(o, "userId", rec.userID);
    putOmitEmpty(o, "username", rec.username);
    putOmitEmpty(o, "sessionToken", rec.token);
    if (rec.upgradeInfo) o["upgradeInfo"] = rec.upgradeInfo->toJSON();
    return o;
}

// A local or transport error answers 500 with that error. Otherwise the central status and message
// are passed on, so a refused login answers 401 with the message set for it.
void writeCallFailure(http::ResponseWriter& w, const CenterCallResult& call) {
    if (call.err) {
        writeError(w, 500, *call.err);
        return;
    }
    writeErrorMessage(w, call.status, call.message);
}

// A relayed request names its node in the header, which wins. Otherwise the id comes from
// app.info, and a failure there is only logged, leaving an empty id so the logout call sends no
// node header.
std::string logoutCenterNodeID(app::App& app, const http::Request& r) {
    if (auto h = trim(r.header("X-Selvane-Edge-Node")); !h.empty()) return h;
    auto id = centerSyncNodeID(app.info);
    if (!id) {
        logf("resolve center node id for logout failed: {}", id.error().message());
        return {};
    }
    return *id;
}

}  // namespace

bool isCenterProxiedRequest(const http::Request& r) {
    return !isBlank(r.header("X-Selvane-Server-Session")) || !isBlank(r.header("X-Selvane-Edge-Node"));
}

void handleLogin(app::App& app, http::Request& r, http::ResponseWriter& w) {
    json::value holder;
    auto f = readAccountBody(r, w, "登录参数格式不正确", holder);
    if (!f) return;
    std::string username, password;
    if (!readStrings(*f, {{"username", &username}, {"password", &password}})) {
        return writeErrorMessage(w, 400, "登录参数格式不正确");
    }
    // The central service is asked before anything local changes, so a failed login leaves the old
    // session and cookie in place.
    auto res = loginToCenterServer(sessionDeps(app).nodeID, r.ctx, username, password);
    if (res.call.err || res.call.status != 200) return writeCallFailure(w, res.call);

    // Any previous session in the cookie is ended first, so signing in again does not leave the
    // old local session alive.
    if (auto old = r.cookie(authCookieName(app))) {
        deleteAuthSessionWithCenterSync(app.sessions, trim(*old));
        clearAuthCookie(app, w);
    }
    const auto& a = res.answer;
    auto deps = sessionDeps(app);
    auto created = createAuthSession(deps, a.username, a.userID, a.sessionToken, a.sessionExpiresAt, a.upgradeInfo);
    if (!created) return writeError(w, 500, created.error());
    // The cookie lasts as long as the central session rather than a local default.
    setAuthCookie(app, w, created->first, cookieExpiryForSession(a.sessionExpiresAt));
    AuthSessionRecord rec;
    rec.token = created->first;
    rec.userID = a.userID;
    rec.username = a.username;
    // An empty upgrade notice is dropped so that sessionState leaves the key out.
    rec.upgradeInfo = a.upgradeInfo && !a.upgradeInfo->empty() ? a.upgradeInfo : nullptr;
    writeJSON(w, 200, sessionState(rec));
}

void handleRegister(app::App& app, http::Request& r, http::ResponseWriter& w) {
    json::value holder;
    auto f = readAccountBody(r, w, "注册参数格式不正确", holder);
    if (!f) return;
    std::string username, password, confirm;
    if (!readStrings(*f, {{"username", &username}, {"password", &password}, {"passwordConfirm", &confirm}})) {
        return writeErrorMessage(w, 400, "注册参数格式不正确");
    }
    auto res = registerWithCenter(sessionDeps(app).nodeID, r.ctx, username, password, confirm);
    if (res.call.err || res.call.status != 200) return writeCallFailure(w, res.call);
    // Only the caller's own session ends: registration is public, so it must
    // not be a way to sign everybody else out.
    if (auto own = r.cookie(authCookieName(app))) deleteAuthSessionWithCenterSync(app.sessions, trim(*own));
    // The cookies are cleared even when the request sent none. Registration does not sign the new
    // account in.
    clearAuthCookie(app, w);
    clearRestoreCookie(app, w);
    json::object o;
    o["message"] = "注册成功";
    o["userId"] = res.userID;
    o["username"] = res.username;
    writeJSON(w, 200, o);
}

void handleLogout(app::App& app, http::Request& r, http::ResponseWriter& w) {
    // A relayed logout only tells the central service and clears its cookie. A local logout ends
    // the local session, tells the server endpoint and clears both local cookies.
    bool relayed = isCenterProxiedRequest(r);
    std::string cookieToken = trim(r.cookie(authCookieName(app)).value_or(""));
    std::string serverToken = trim(r.header("X-Selvane-Server-Session"));
    std::string centerSession = relayed ? trim(r.header("X-Selvane-Center-Session")) : "";

    // When the server-session header is absent, the token is found through the cookie's local
    // session, before that session is deleted below.
    if (serverToken.empty() && !cookieToken.empty()) {
        auto deps = sessionDeps(app);
        if (auto rec = lookupAuthSession(deps, cookieToken, authNow())) serverToken = rec->serverSessionToken;
    }
    // The cookie token is the key of the local session; the server token is used as the key only
    // when no cookie came.
    if (!relayed) deleteAuthSessionWithCenterSync(app.sessions, !cookieToken.empty() ? cookieToken : serverToken);
    if (relayed) {
        notifyCenterLogout(r.ctx, centerSession);
    } else {
        std::string token = !serverToken.empty() ? serverToken : cookieToken;
        // The central server token is preferred, and the cookie token is sent only when none was
        // found.
        if (!token.empty()) notifyCenterServerLogout(r.ctx, token, logoutCenterNodeID(app, r));
    }
    if (relayed) {
        clearCenterAuthCookie(w, r);
    } else {
        clearAuthCookie(app, w);
        clearRestoreCookie(app, w);
    }
    json::object o;
    o["message"] = "ok";
    // The answer is 200 whether or not anything was signed in, so a repeated logout gets the same
    // answer.
    writeJSON(w, 200, o);
}

void handleSession(app::App& app, http::Request& r, http::ResponseWriter& w) {
    // Falls back to the server-session token, which may set a cookie through w. A signed-out
    // caller gets 200 with authenticated false, not 401.
    auto rec = currentAuthSession(app, r);
    if (!rec) rec = ensureAuthSessionFromServerToken(app, w, r);
    if (!rec) {
        json::object o;
        o["authenticated"] = false;
        return writeJSON(w, 200, o);
    }
    writeJSON(w, 200, sessionState(*rec));
}

void handleRestoreSession(app::App& app, http::Request& r, http::ResponseWriter& w) {
    json::value holder;
    auto f = readAccountBody(r, w, "登录恢复参数格式不正确", holder);
    if (!f) return;
    std::string token;
    if (!readStrings(*f, {{"sessionToken", &token}})) return writeErrorMessage(w, 400, "登录恢复参数格式不正确");
    Time now = authNow();
    // The local validity is extended only once the central service confirmed
    // the session, so a revoked session cannot be kept alive by restoring it.
    auto held = peekAuthSession(app.sessions, trim(token));
    std::optional<AuthSessionRecord> rec;
    if (held) {
        auto deps = sessionDeps(app);
        rec = revalidateAuthSessionWithCenter(deps, *held, now);
        // A session that fails revalidation is deleted only when it has also expired locally. One
        // still within its local time stays, but this request gets 401 all the same.
        if (!rec && !held->expiresAt.after(now)) deleteAuthSessionWithCenterSync(app.sessions, held->token);
    }
    if (!rec) return writeErrorMessage(w, 401, "登录已失效，请重新登录");
    // The cookie now follows the central expiry that revalidation returned.
    setAuthCookie(app, w, rec->token, cookieExpiryForSession(rec->serverSessionExpires));
    writeJSON(w, 200, sessionState(*rec));
}

void handleChangePassword(app::App& app, http::Request& r, http::ResponseWriter& w) {
    // The session is checked before the body is read, so an anonymous caller gets 401 rather than
    // 400.
    auto rec = authSessionFromContextOrRequest(app, r);
    if (!rec || isBlank(rec->username)) return writeErrorMessage(w, 401, "请先登录");
    json::value holder;
    auto f = readAccountBody(r, w, "修改密码参数格式不正确", holder);
    if (!f) return;
    std::string oldPassword, newPassword, confirm;
    if (!readStrings(*f, {{"oldPassword", &oldPassword}, {"newPassword", &newPassword}, {"newPasswordConfirm", &confirm}})) {
        return writeErrorMessage(w, 400, "修改密码参数格式不正确");
    }
    std::string username = trim(rec->username);
    auto call = changePasswordWithCenter(sessionDeps(app).nodeID, r.ctx, username, oldPassword, newPassword, confirm);
    if (call.err || call.status != 200) return writeCallFailure(w, call);
    // Every session of this username ends and all three cookies are cleared, so the user must sign
    // in again with the new password.
    deleteAuthSessionsByUsername(app.sessions, username);
    clearAuthCookie(app, w);
    clearRestoreCookie(app, w);
    clearCenterAuthCookie(w, r);
    json::object o;
    o["ok"] = true;
    o["message"] = "密码已更新，请重新登录";
    writeJSON(w, 200, o);
}

}  // namespace selvane::accounts
