// The request side of sessions: the handlers' SessionDeps from the
// application object, and the session a request's cookie or relayed server
// session header names.
#include "accounts/center_client.hpp"
#include "accounts/sessions.hpp"
#include "accounts/node_identity.hpp"
#include "app/app.hpp"
#include "core/data_paths.hpp"
#include "core/log.hpp"
#include "core/text.hpp"

namespace selvane::accounts {

Result<std::string> centerSyncNodeID(const app::ServerInfo& info) {
    if (auto id = trim(info.centerNodeID); !id.empty()) return id;
    if (!isBlank(info.dataDir)) return resolveCenterNodeID(dataPathsUnder(info.dataDir));
    std::string host = trim(info.hostname);
    if (host.empty()) host = "selvane-edge";
    return fmt::format("{}-{}", host, info.port);
}

SessionDeps sessionDeps(app::App& app) {
    SessionDeps deps{.table = app.sessions, .db = app.db.get(), .nodeID = {}};
    if (auto id = centerSyncNodeID(app.info)) {
        deps.nodeID = trim(*id);
    } else {
        logf("resolve center node id failed: {}", id.error().message());
    }
    return deps;
}

std::optional<AuthSessionRecord> currentAuthSession(app::App& app, const http::Request& r) {
    std::string token = authTokenFromRequest(app, r);
    if (token.empty()) return std::nullopt;
    // The common case, a live session, is the table entry alone: no
    // dependencies to gather for a call to the central service.
    Time now = authNow();
    auto rec = peekAuthSession(app.sessions, token);
    if (!rec || authSessionStandsAlone(*rec, now)) return rec;
    auto deps = sessionDeps(app);
    return lookupAuthSession(deps, token, now);
}

std::optional<AuthSessionRecord> ensureAuthSessionFromServerToken(app::App& app, http::ResponseWriter& w,
                                                                  http::Request& r) {
    std::string token = serverSessionTokenFromRequest(r);
    if (token.empty()) return std::nullopt;
    auto deps = sessionDeps(app);
    Time now = authNow();
    auto rec = lookupAuthSession(deps, token, now);
    if (!rec) rec = bootstrapAuthSessionFromServerToken(deps, token, now);
    if (!rec) return std::nullopt;
    setAuthCookie(app, w, rec->token, cookieExpiryForSession(rec->serverSessionExpires));
    // Handlers behind see the cookie as if the browser had sent it.
    r.headers.insert(http::field::cookie, authCookieName(app) + "=" + rec->token);
    return rec;
}

}  // namespace selvane::accounts
