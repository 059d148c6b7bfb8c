// Sessions of signed-in users and the cookies the server sets and clears. A
// session lives in the SessionTable and points at a session of the central
// account service; it is confirmed with that service at most every 10 s.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "accounts/request_user.hpp"
#include "accounts/session_table.hpp"
#include "app/app_fwd.hpp"
#include "core/error.hpp"
#include "core/time.hpp"
#include "http/request.hpp"

namespace selvane::versioninfo {
struct UpgradeInfo;
}

namespace selvane::store {
class Db;
}

namespace selvane::accounts {

inline constexpr std::chrono::seconds kAuthSessionValidity{10};
inline constexpr std::chrono::seconds kAuthVerifyTimeout{8};
inline constexpr std::chrono::seconds kAuthCookieMaxLifetime{2592000};
inline constexpr std::string_view kDefaultAuthUsername = "007";
inline constexpr std::string_view kServerSessionHeader = "X-Selvane-Server-Session";

// The sessions' clock; tests move it forward instead of sleeping.
Time authNow();
void setAuthClockOffsetForTests(std::chrono::nanoseconds offset);

using UpgradeInfoPtr = std::shared_ptr<const versioninfo::UpgradeInfo>;

std::string portScopedCookieName(std::string_view name, int64_t port);
std::string authCookieName(const app::App& app);     // selvane_session_<port>
std::string restoreCookieName(const app::App& app);  // selvane_restore_session_<port>
inline constexpr std::string_view kCenterAuthCookieName = "selvane_center_session";

std::string authTokenFromRequest(const app::App& app, const http::Request& r);
std::string serverSessionTokenFromRequest(const http::Request& r);

// What the session functions use: the table, the library database that
// remembers user names (null where there is none, as in tests), and this
// server's node id for the central service.
struct SessionDeps {
    SessionTable& table;
    store::Db* db = nullptr;
    std::string nodeID;
};
// The handlers' view of the application object.
SessionDeps sessionDeps(app::App& app);

// The session of the request's cookie (or video-source token), confirmed
// with the central service when its local validity has passed.
std::optional<AuthSessionRecord> currentAuthSession(app::App& app, const http::Request& r);
// For a request relayed with a server session header: the session it names,
// created from the central service's answer when needed, and its cookie.
std::optional<AuthSessionRecord> ensureAuthSessionFromServerToken(app::App& app, http::ResponseWriter& w,
                                                                  http::Request& r);

std::optional<AuthSessionRecord> lookupAuthSession(SessionDeps& deps, std::string_view token, Time now);
// True when lookupAuthSession would answer with the record as it stands,
// without asking the central service (within its local validity, and not
// a user-less entry that waits for the service to name its user).
bool authSessionStandsAlone(const AuthSessionRecord& rec, Time now);
// The stored entry as it is, without confirming it with the central service.
std::optional<AuthSessionRecord> peekAuthSession(const SessionTable& table, std::string_view token);

Result<std::pair<std::string, Time>> createAuthSession(SessionDeps& deps, std::string_view username, int64_t userID,
                                                       std::string_view centerToken, Time centerExpires,
                                                       UpgradeInfoPtr upgradeInfo);
Result<AuthSessionRecord> saveAuthSession(SessionDeps& deps, std::string_view token, int64_t userID,
                                          std::string_view username, std::string_view centerToken,
                                          Time centerExpires, UpgradeInfoPtr upgradeInfo);
Result<AuthSessionRecord> refreshAuthSession(SessionDeps& deps, std::string_view token, int64_t userID,
                                             std::string_view username, std::string_view centerToken,
                                             Time centerExpires);
std::optional<AuthSessionRecord> revalidateAuthSessionWithCenter(SessionDeps& deps, const AuthSessionRecord& record,
                                                                 Time now);

void deleteAuthSessionWithCenterSync(SessionTable& table, std::string_view token);
void deleteAuthSessionsByUsername(SessionTable& table, std::string_view username);
void deleteAllAuthSessions(SessionTable& table);

std::optional<AuthSessionRecord> bootstrapAuthSessionFromServerToken(SessionDeps& deps, std::string_view token, Time now);

// Cookies.
void setAuthCookie(const app::App& app, http::ResponseWriter& w, std::string_view token, Time expiry);
void clearAuthCookie(const app::App& app, http::ResponseWriter& w);
void clearRestoreCookie(const app::App& app, http::ResponseWriter& w);
void clearCenterAuthCookie(http::ResponseWriter& w, const http::Request& r);
std::string expiredCenterAuthCookie(const http::Request& r, std::string_view domain);
Time cookieExpiryForSession(Time centerExpires);
std::string canonicalHostName(const http::Request& r);
std::string sharedCenterCookieDomain(std::string_view host);
bool requestUsesHTTPS(const http::Request& r);

}  // namespace selvane::accounts
