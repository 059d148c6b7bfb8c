// The session store: lookup, re-verification with the central service,
// creation and deletion. No call to the central service is made while
// authMu is held.
#include <openssl/rand.h>

#include <atomic>
#include <mutex>
#include <shared_mutex>

#include "accounts/center_client.hpp"
#include "accounts/sessions.hpp"
#include "app/app.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "store/library_store.hpp"
#include "versioninfo/versioninfo.hpp"

namespace selvane::accounts {
namespace {

std::atomic<int64_t> clockOffsetNanos{0};

UpgradeInfoPtr usableNotice(const UpgradeInfoPtr& u) {
    if (!u || u->empty()) return nullptr;
    return u;
}

std::string orDefaultName(std::string name) {
    if (name.empty()) return std::string(kDefaultAuthUsername);
    return name;
}

// Writes every map of one token; the caller holds the write lock.
void putEntryLocked(app::App& app, const std::string& token, Time expiry, const std::string& username, int64_t userID,
                    const std::string& centerToken, Time centerExpires, const UpgradeInfoPtr& upgrade) {
    app.authSessions[token] = expiry;
    app.authSessionUsers[token] = username;
    app.authSessionUserIDs[token] = userID;
    app.authSessionCenterTokens[token] = centerToken;
    app.authSessionCenterExpires[token] = centerExpires;
    if (upgrade) {
        app.authSessionUpgradeInfos[token] = upgrade;
    } else {
        app.authSessionUpgradeInfos.erase(token);
    }
}

void eraseEntryLocked(app::App& app, const std::string& token) {
    app.authSessions.erase(token);
    app.authSessionUsers.erase(token);
    app.authSessionUserIDs.erase(token);
    app.authSessionCenterTokens.erase(token);
    app.authSessionCenterExpires.erase(token);
    app.authSessionUpgradeInfos.erase(token);
}

void recordSessionUser(app::App& app, int64_t userID, const std::string& username, Time now) {
    if (!app.db) return;
    if (auto s = store::rememberKnownUsername(*app.db, userID, username, now); !s) {
        logf("selvane: remember known username for user {}: {}", userID, s.error().message());
    }
    if (auto s = store::syncLibraryOwnerUsernameForUser(*app.db, userID, username); !s) {
        logf("selvane: sync library owner username for user {}: {}", userID, s.error().message());
    }
}

Result<std::string> randomToken() {
    unsigned char buf[32];
    if (RAND_bytes(buf, sizeof buf) != 1) return fail(wrap("generate auth session", Error("random source failed")));
    return hexEncode(buf, sizeof buf);
}

Context verifyContext(CancelFunc& cancel) {
    auto [ctx, c] = Context::withTimeout(Context::background(), kAuthVerifyTimeout);
    cancel = std::move(c);
    return ctx;
}

// Asks the account service about a server session token. The answer when it
// authenticates; otherwise nullopt, logged under what unless it was a plain 401.
std::optional<CenterAuthResponse> verifiedCenterAnswer(app::App& app, std::string_view token, std::string_view what) {
    CancelFunc cancel;
    auto ctx = verifyContext(cancel);
    auto res = verifyServerSessionWithCenter(app, ctx, token);
    cancel();
    if (res.call.err) {
        logf("{} center session failed: {}", what, res.call.err->message());
        return std::nullopt;
    }
    if (res.call.status != 200 || !res.answer.authenticated) {
        if (res.call.status != 401) {
            logf("{} center session returned status {}: {}", what, res.call.status,
                 res.call.message.empty() ? "not authenticated" : res.call.message);
        }
        return std::nullopt;
    }
    return std::move(res.answer);
}

}  // namespace

Time authNow() { return Time::now().add(std::chrono::nanoseconds(clockOffsetNanos.load())); }
void setAuthClockOffsetForTests(std::chrono::nanoseconds offset) { clockOffsetNanos.store(offset.count()); }

std::optional<AuthSessionRecord> peekAuthSession(app::App& app, std::string_view tokenIn) {
    std::string token(tokenIn);
    if (token.empty()) return std::nullopt;
    AuthSessionRecord rec;
    {
        std::shared_lock lock(app.authMu);
        auto it = app.authSessions.find(token);
        if (it == app.authSessions.end()) return std::nullopt;
        rec.expiresAt = it->second;
        if (auto u = app.authSessionUsers.find(token); u != app.authSessionUsers.end()) rec.username = trim(u->second);
        if (auto u = app.authSessionUserIDs.find(token); u != app.authSessionUserIDs.end()) rec.userID = u->second;
        if (auto u = app.authSessionCenterTokens.find(token); u != app.authSessionCenterTokens.end()) {
            rec.serverSessionToken = trim(u->second);
        }
        if (auto u = app.authSessionCenterExpires.find(token); u != app.authSessionCenterExpires.end()) {
            rec.serverSessionExpires = u->second;
        }
        // Notices are immutable once stored, so sharing is a copy.
        if (auto u = app.authSessionUpgradeInfos.find(token); u != app.authSessionUpgradeInfos.end()) {
            rec.upgradeInfo = usableNotice(u->second);
        }
    }
    rec.token = token;
    rec.username = orDefaultName(rec.username);
    return rec;
}

std::optional<AuthSessionRecord> lookupAuthSession(app::App& app, std::string_view token, Time now) {
    auto rec = peekAuthSession(app, token);
    if (!rec) return std::nullopt;
    if (rec->expiresAt.after(now)) {
        if (rec->userID == 0 && !rec->serverSessionToken.empty()) {
            if (auto fresh = revalidateAuthSessionWithCenter(app, *rec, now)) return fresh;
        }
        return rec;
    }
    if (auto fresh = revalidateAuthSessionWithCenter(app, *rec, now)) return fresh;
    deleteAuthSessionWithCenterSync(app, rec->token);
    return std::nullopt;
}

std::optional<AuthSessionRecord> currentAuthSession(app::App& app, const http::Request& r) {
    std::string token = authTokenFromRequest(app, r);
    if (token.empty()) return std::nullopt;
    return lookupAuthSession(app, token, authNow());
}

Result<AuthSessionRecord> saveAuthSession(app::App& app, std::string_view tokenIn, int64_t userID,
                                          std::string_view usernameIn, std::string_view centerTokenIn,
                                          Time centerExpires, UpgradeInfoPtr upgradeInfo) {
    std::string token = trim(tokenIn);
    std::string username = orDefaultName(trim(usernameIn));
    std::string centerToken = trim(centerTokenIn);
    if (token.empty()) return fail("auth session token is required");
    // No request may act as the unscoped user id 0 (or below).
    if (userID <= 0) return fail("auth session user id must be above 0");
    upgradeInfo = usableNotice(upgradeInfo);
    AuthSessionRecord rec;
    rec.token = token;
    rec.userID = userID;
    rec.username = username;
    rec.serverSessionToken = centerToken;
    rec.serverSessionExpires = centerExpires;
    rec.upgradeInfo = upgradeInfo;
    rec.createdAt = authNow();
    rec.expiresAt = rec.createdAt.add(kAuthSessionValidity);
    {
        std::unique_lock lock(app.authMu);
        putEntryLocked(app, token, rec.expiresAt, username, userID, centerToken, centerExpires, upgradeInfo);
    }
    recordSessionUser(app, userID, username, rec.createdAt);
    return rec;
}

Result<AuthSessionRecord> refreshAuthSession(app::App& app, std::string_view token, int64_t userID,
                                             std::string_view username, std::string_view centerToken,
                                             Time centerExpires) {
    UpgradeInfoPtr held;
    {
        std::shared_lock lock(app.authMu);
        if (auto it = app.authSessionUpgradeInfos.find(trim(token)); it != app.authSessionUpgradeInfos.end()) {
            held = it->second;
        }
    }
    return saveAuthSession(app, token, userID, username, centerToken, centerExpires, held);
}

Result<std::pair<std::string, Time>> createAuthSession(app::App& app, std::string_view usernameIn, int64_t userID,
                                                       std::string_view centerTokenIn, Time centerExpires,
                                                       UpgradeInfoPtr upgradeInfo) {
    std::string username = orDefaultName(trim(usernameIn));
    std::string token = trim(centerTokenIn);
    if (userID <= 0) return fail("auth session user id must be above 0");
    if (token.empty()) {
        auto t = randomToken();
        if (!t) return fail(t.error());
        token = std::move(*t);
    }
    Time now = authNow();
    Time expiry = now.add(kAuthSessionValidity);
    {
        std::unique_lock lock(app.authMu);
        putEntryLocked(app, token, expiry, username, userID, token, centerExpires, usableNotice(upgradeInfo));
    }
    recordSessionUser(app, userID, username, now);
    return std::make_pair(token, expiry);
}

std::optional<AuthSessionRecord> revalidateAuthSessionWithCenter(app::App& app, const AuthSessionRecord& record, Time now) {
    if (record.token.empty() || record.serverSessionToken.empty()) return std::nullopt;
    if (!record.serverSessionExpires.isZero() && !record.serverSessionExpires.after(now)) return std::nullopt;
    auto answer = verifiedCenterAnswer(app, record.serverSessionToken, "verify");
    if (!answer) return std::nullopt;
    const auto& a = *answer;
    std::string username = trim(a.username);
    if (username.empty()) username = record.username;
    int64_t userID = a.userID != 0 ? a.userID : record.userID;
    std::string centerToken = isBlank(a.sessionToken) ? record.serverSessionToken : trim(a.sessionToken);
    Time centerExpires = a.sessionExpiresAt.isZero() ? record.serverSessionExpires : a.sessionExpiresAt;
    auto saved = saveAuthSession(app, record.token, userID, username, centerToken, centerExpires, a.upgradeInfo);
    if (!saved) {
        logf("store verified auth session failed: {}", saved.error().message());
        return std::nullopt;
    }
    return *saved;
}

void deleteAuthSessionWithCenterSync(app::App& app, std::string_view tokenIn) {
    std::string token = trim(tokenIn);
    if (token.empty()) return;
    std::unique_lock lock(app.authMu);
    eraseEntryLocked(app, token);
}

void deleteAuthSessionsByUsername(app::App& app, std::string_view usernameIn) {
    std::string username = trim(usernameIn);
    if (username.empty()) return;
    std::unique_lock lock(app.authMu);
    std::vector<std::string> doomed;
    for (const auto& [token, name] : app.authSessionUsers) {
        if (trim(name) == username) doomed.push_back(token);
    }
    for (const auto& token : doomed) eraseEntryLocked(app, token);
}

void deleteAllAuthSessions(app::App& app) {
    std::unique_lock lock(app.authMu);
    app.authSessions.clear();
    app.authSessionUsers.clear();
    app.authSessionUserIDs.clear();
    app.authSessionCenterTokens.clear();
    app.authSessionCenterExpires.clear();
    app.authSessionUpgradeInfos.clear();
}

std::optional<AuthSessionRecord> bootstrapAuthSessionFromServerToken(app::App& app, std::string_view tokenIn, Time now) {
    std::string token = trim(tokenIn);
    if (token.empty()) return std::nullopt;
    auto answer = verifiedCenterAnswer(app, token, "bootstrap");
    if (!answer) return std::nullopt;
    const auto& a = *answer;
    // Treated like an answer without a session: no session for user id 0.
    if (a.userID <= 0) {
        logLine("bootstrap center session: the answer carries no user id");
        return std::nullopt;
    }
    std::string local = isBlank(a.sessionToken) ? token : trim(a.sessionToken);
    Time expires = a.sessionExpiresAt.isZero() ? now.add(kAuthCookieMaxLifetime) : a.sessionExpiresAt;
    auto saved = saveAuthSession(app, local, a.userID, a.username, local, expires, a.upgradeInfo);
    if (!saved) {
        logf("store bootstrapped auth session failed: {}", saved.error().message());
        return std::nullopt;
    }
    return *saved;
}

std::optional<AuthSessionRecord> ensureAuthSessionFromServerToken(app::App& app, http::ResponseWriter& w, http::Request& r) {
    std::string token = serverSessionTokenFromRequest(r);
    if (token.empty()) return std::nullopt;
    Time now = authNow();
    auto rec = lookupAuthSession(app, token, now);
    if (!rec) rec = bootstrapAuthSessionFromServerToken(app, token, now);
    if (!rec) return std::nullopt;
    setAuthCookie(app, w, rec->token, cookieExpiryForSession(rec->serverSessionExpires));
    // Handlers behind see the cookie as if the browser had sent it.
    r.headers.insert(http::field::cookie, authCookieName(app) + "=" + rec->token);
    return rec;
}

}  // namespace selvane::accounts
