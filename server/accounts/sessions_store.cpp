// The session functions: lookup, re-verification with the central service,
// creation and deletion. The table takes its lock per call, so neither a
// call to the central service nor a database write runs under it.
#include <openssl/rand.h>

#include <atomic>

#include "accounts/center_client.hpp"
#include "accounts/sessions.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "store/library_store.hpp"
#include "versioninfo/versioninfo.hpp"

namespace selvane::accounts {
namespace {

// Nanoseconds added to the wall clock by authNow; atomic so that tests can shift it while other
// threads read it.
std::atomic<int64_t> clockOffsetNanos{0};

// Null and empty notices both become null, so stored records carry either a usable notice or none.
UpgradeInfoPtr usableNotice(const UpgradeInfoPtr& u) {
    if (!u || u->empty()) return nullptr;
    return u;
}

// Callers trim first, so a name of only spaces also becomes kDefaultAuthUsername.
std::string orDefaultName(std::string name) {
    if (name.empty()) return std::string(kDefaultAuthUsername);
    return name;
}

// A fresh record, valid for kAuthSessionValidity from now.
AuthSessionRecord newSessionRecord(const std::string& token, int64_t userID, const std::string& username,
                                   const std::string& centerToken, Time centerExpires, const UpgradeInfoPtr& upgrade,
                                   Time now) {
    AuthSessionRecord rec;
    rec.token = token;
    rec.userID = userID;
    rec.username = username;
    rec.serverSessionToken = centerToken;
    rec.serverSessionExpires = centerExpires;
    rec.upgradeInfo = usableNotice(upgrade);
    rec.createdAt = now;
    // The local expiry counts from the given now; the center's expiry is stored separately and
    // does not shorten it.
    rec.expiresAt = now.add(kAuthSessionValidity);
    return rec;
}

// Both writes are best effort: a failure is only logged and the session is kept. A null db skips
// both writes.
void recordSessionUser(store::Db* db, int64_t userID, const std::string& username, Time now) {
    if (!db) return;
    if (auto s = store::rememberKnownUsername(*db, userID, username, now); !s) {
        logf("selvane: remember known username for user {}: {}", userID, s.error().message());
    }
    if (auto s = store::syncLibraryOwnerUsernameForUser(*db, userID, username); !s) {
        logf("selvane: sync library owner username for user {}: {}", userID, s.error().message());
    }
}

// 32 bytes from OpenSSL's generator, hex-encoded into 64 characters; a generator failure becomes
// an error rather than a weaker token.
Result<std::string> randomToken() {
    unsigned char buf[32];
    if (RAND_bytes(buf, sizeof buf) != 1) return fail(wrap("generate auth session", Error("random source failed")));
    return hexEncode(buf, sizeof buf);
}

// Asks the account service about a server session token. The answer when it
// authenticates; otherwise nullopt, logged under what unless it was a plain 401.
std::optional<CenterAuthResponse> verifiedCenterAnswer(const SessionDeps& deps, std::string_view token,
                                                       std::string_view what) {
    // The check starts from a background context, so it is bounded only by kAuthVerifyTimeout and
    // not by any caller's request.
    auto [ctx, cancel] = scoped(Context::withTimeout(Context::background(), kAuthVerifyTimeout));
    auto res = verifyServerSessionWithCenter(deps.nodeID, ctx, token);
    if (res.call.err) {
        logf("{} center session failed: {}", what, res.call.err->message());
        return std::nullopt;
    }
    // A 200 whose answer is not authenticated is treated like a rejection; only non-401 statuses
    // are logged.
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

// saveAuthSession and createAuthSession stamp records with this time, so the test offset moves
// their creation and expiry.
Time authNow() { return Time::now().add(std::chrono::nanoseconds(clockOffsetNanos.load())); }
void setAuthClockOffsetForTests(std::chrono::nanoseconds offset) { clockOffsetNanos.store(offset.count()); }

// Normalizes the returned record: blank username becomes the default, the center token is trimmed,
// and an empty notice becomes null. An empty token returns nullopt without asking the table.
std::optional<AuthSessionRecord> peekAuthSession(const SessionTable& table, std::string_view tokenIn) {
    if (tokenIn.empty()) return std::nullopt;
    auto rec = table.get(tokenIn);
    if (!rec) return std::nullopt;
    rec->username = orDefaultName(trim(rec->username));
    rec->serverSessionToken = trim(rec->serverSessionToken);
    rec->upgradeInfo = usableNotice(rec->upgradeInfo);
    return rec;
}

// Unexpired records stand alone, except those with user id 0 and a center token; those are sent to
// the center on every lookup.
bool authSessionStandsAlone(const AuthSessionRecord& rec, Time now) {
    return rec.expiresAt.after(now) && !(rec.userID == 0 && !rec.serverSessionToken.empty());
}

// Standalone records return as they are. An unexpired one that needs the center returns the
// refreshed record, or the old one if the center cannot confirm it. An expired one returns the
// refreshed record, or is erased and yields nullopt.
std::optional<AuthSessionRecord> lookupAuthSession(SessionDeps& deps, std::string_view token, Time now) {
    auto rec = peekAuthSession(deps.table, token);
    if (!rec) return std::nullopt;
    if (authSessionStandsAlone(*rec, now)) return rec;
    if (rec->expiresAt.after(now)) {
        if (auto fresh = revalidateAuthSessionWithCenter(deps, *rec, now)) return fresh;
        return rec;
    }
    if (auto fresh = revalidateAuthSessionWithCenter(deps, *rec, now)) return fresh;
    deleteAuthSessionWithCenterSync(deps.table, rec->token);
    return std::nullopt;
}

// Builds a whole new record under the token with put, so any older record for it is replaced and
// its local expiry restarts from authNow.
Result<AuthSessionRecord> saveAuthSession(SessionDeps& deps, std::string_view tokenIn, int64_t userID,
                                          std::string_view usernameIn, std::string_view centerTokenIn,
                                          Time centerExpires, UpgradeInfoPtr upgradeInfo) {
    std::string token = trim(tokenIn);
    std::string username = orDefaultName(trim(usernameIn));
    std::string centerToken = trim(centerTokenIn);
    if (token.empty()) return fail("auth session token is required");
    // No request may act as the unscoped user id 0 (or below).
    if (userID <= 0) return fail("auth session user id must be above 0");
    AuthSessionRecord rec = newSessionRecord(token, userID, username, centerToken, centerExpires, upgradeInfo, authNow());
    deps.table.put(rec);
    recordSessionUser(deps.db, userID, username, rec.createdAt);
    return rec;
}

Result<AuthSessionRecord> refreshAuthSession(SessionDeps& deps, std::string_view token, int64_t userID,
                                             std::string_view username, std::string_view centerToken,
                                             Time centerExpires) {
    // The caller has no new notice, so the one already stored under this token is carried over.
    UpgradeInfoPtr held = deps.table.upgradeInfo(trim(token));
    return saveAuthSession(deps, token, userID, username, centerToken, centerExpires, held);
}

// With a blank center token a random one is made. The local token and the stored center token are
// always the same string here. The result is that token with the local expiry.
Result<std::pair<std::string, Time>> createAuthSession(SessionDeps& deps, std::string_view usernameIn, int64_t userID,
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
    AuthSessionRecord rec = newSessionRecord(token, userID, username, token, centerExpires, upgradeInfo, now);
    // Sessions nobody uses again would stay for ever; a sign-in is rare
    // enough to pay for the sweep.
    deps.table.pruneEnded(now);
    deps.table.put(rec);
    recordSessionUser(deps.db, userID, username, now);
    return std::make_pair(token, rec.expiresAt);
}

// Blank fields in the answer fall back to the record's values: a userID of 0 keeps the record's
// id, and a zero expiry keeps the record's center expiry. Saving restarts the local expiry.
std::optional<AuthSessionRecord> revalidateAuthSessionWithCenter(SessionDeps& deps, const AuthSessionRecord& record,
                                                                 Time now) {
    if (record.token.empty() || record.serverSessionToken.empty()) return std::nullopt;
    // A zero center expiry means unknown, so the center is still asked.
    if (!record.serverSessionExpires.isZero() && !record.serverSessionExpires.after(now)) return std::nullopt;
    auto answer = verifiedCenterAnswer(deps, record.serverSessionToken, "verify");
    if (!answer) return std::nullopt;
    const auto& a = *answer;
    std::string username = trim(a.username);
    if (username.empty()) username = record.username;
    int64_t userID = a.userID != 0 ? a.userID : record.userID;
    std::string centerToken = isBlank(a.sessionToken) ? record.serverSessionToken : trim(a.sessionToken);
    Time centerExpires = a.sessionExpiresAt.isZero() ? record.serverSessionExpires : a.sessionExpiresAt;
    // saveAuthSession refuses ids of 0 or below, so a user-0 record whose answer carries no id
    // ends here with nullopt.
    auto saved = saveAuthSession(deps, record.token, userID, username, centerToken, centerExpires, a.upgradeInfo);
    if (!saved) {
        logf("store verified auth session failed: {}", saved.error().message());
        return std::nullopt;
    }
    return *saved;
}

// Erases only the local record; this function makes no call to the center.
void deleteAuthSessionWithCenterSync(SessionTable& table, std::string_view tokenIn) {
    std::string token = trim(tokenIn);
    if (!token.empty()) table.erase(token);
}

void deleteAuthSessionsByUsername(SessionTable& table, std::string_view username) { table.eraseByUsername(username); }

void deleteAllAuthSessions(SessionTable& table) { table.clear(); }

// Makes a local session from a center token alone. When the answer names its own session token,
// that token replaces the given one as both local and center token. With no center expiry, it
// assumes now plus kAuthCookieMaxLifetime.
std::optional<AuthSessionRecord> bootstrapAuthSessionFromServerToken(SessionDeps& deps, std::string_view tokenIn,
                                                                     Time now) {
    std::string token = trim(tokenIn);
    if (token.empty()) return std::nullopt;
    auto answer = verifiedCenterAnswer(deps, token, "bootstrap");
    if (!answer) return std::nullopt;
    const auto& a = *answer;
    // Treated like an answer without a session: no session for user id 0.
    if (a.userID <= 0) {
        logLine("bootstrap center session: the answer carries no user id");
        return std::nullopt;
    }
    std::string local = isBlank(a.sessionToken) ? token : trim(a.sessionToken);
    Time expires = a.sessionExpiresAt.isZero() ? now.add(kAuthCookieMaxLifetime) : a.sessionExpiresAt;
    auto saved = saveAuthSession(deps, local, a.userID, a.username, local, expires, a.upgradeInfo);
    if (!saved) {
        logf("store bootstrapped auth session failed: {}", saved.error().message());
        return std::nullopt;
    }
    return *saved;
}

}  // namespace selvane::accounts
