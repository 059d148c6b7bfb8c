// In-memory sessions of signed-in users, kept under App::authMu, and the
// cookies the server sets and clears. A session points at a session of the
// central account service and is confirmed with it at most every 10 s.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/error.hpp"
#include "core/http.hpp"
#include "core/time.hpp"

namespace selvane {
struct App;
}

namespace selvane::center {

// Ten seconds is the longest a stored session is trusted before it is checked again with the
// central account service.
inline constexpr std::chrono::seconds kAuthSessionValidity{10};
inline constexpr std::chrono::seconds kAuthVerifyTimeout{8};
// 2592000 s is 30 days (30 × 86400 s).
inline constexpr std::chrono::seconds kAuthCookieMaxLifetime{2592000};
inline constexpr std::string_view kDefaultAuthUsername = "007";
// A header that carries a server session token, as the name of serverSessionTokenFromRequest
// suggests; it is kept apart from the port-scoped cookies.
inline constexpr std::string_view kServerSessionHeader = "X-Selvane-Server-Session";

// The sessions' clock; tests move it forward instead of sleeping.
Time authNow();
// The offset moves the time authNow reports, so expiry and revalidation paths can be tested
// without waiting.
void setAuthClockOffsetForTests(std::chrono::nanoseconds offset);

using UpgradeInfoPtr = std::shared_ptr<const UpgradeInfo>;

// Browsers do not scope cookies by port, so the port goes into the name: with port 51345,
// authCookieName gives selvane_session_51345. Two servers on one host then keep separate sessions.
std::string portScopedCookieName(std::string_view name, int64_t port);
std::string authCookieName(const App& app);     // selvane_session_<port>
std::string restoreCookieName(const App& app);  // selvane_restore_session_<port>
inline constexpr std::string_view kCenterAuthCookieName = "selvane_center_session";

std::string authTokenFromRequest(const App& app, const Request& r);
std::string serverSessionTokenFromRequest(const Request& r);

// Takes the request and now, while lookupAuthSession takes the token and time from its caller.
// Tests can then pass a moved clock.
std::optional<AuthSessionRecord> currentAuthSession(App& app, const Request& r);
std::optional<AuthSessionRecord> lookupAuthSession(App& app, std::string_view token, Time now);
// The stored entry as it is, without confirming it with the central service.
std::optional<AuthSessionRecord> peekAuthSession(App& app, std::string_view token);

// Each field of a session lives in its own per-token map of App, such as users, user ids, center
// tokens and center expiries. The writers below touch all of these maps under App::authMu.
Result<std::pair<std::string, Time>> createAuthSession(App& app, std::string_view username, int64_t userID,
                                                       std::string_view centerToken, Time centerExpires,
                                                       UpgradeInfoPtr upgradeInfo);
Result<AuthSessionRecord> saveAuthSession(App& app, std::string_view token, int64_t userID,
                                          std::string_view username, std::string_view centerToken,
                                          Time centerExpires, UpgradeInfoPtr upgradeInfo);
Result<AuthSessionRecord> refreshAuthSession(App& app, std::string_view token, int64_t userID,
                                             std::string_view username, std::string_view centerToken,
                                             Time centerExpires);
// Takes an explicit now, like lookupAuthSession, so callers decide against which clock the 10 s
// validity is measured.
std::optional<AuthSessionRecord> revalidateAuthSessionWithCenter(App& app, const AuthSessionRecord& record, Time now);

void deleteAuthSessionWithCenterSync(App& app, std::string_view token);
void deleteAuthSessionsByUsername(App& app, std::string_view username);
void deleteAllAuthSessions(App& app);

// Takes the writer and a mutable request, while bootstrapAuthSessionFromServerToken takes neither.
// This one can set cookies and attach the record to the request.
std::optional<AuthSessionRecord> ensureAuthSessionFromServerToken(App& app, ResponseWriter& w, Request& r);
std::optional<AuthSessionRecord> bootstrapAuthSessionFromServerToken(App& app, std::string_view token, Time now);

// Cookies.
void setAuthCookie(const App& app, ResponseWriter& w, std::string_view token, Time expiry);
void clearAuthCookie(const App& app, ResponseWriter& w);
void clearRestoreCookie(const App& app, ResponseWriter& w);
void clearCenterAuthCookie(ResponseWriter& w, const Request& r);
std::string expiredCenterAuthCookie(const Request& r, std::string_view domain);
// Derives the browser cookie's expiry from the central session's expiry. kAuthCookieMaxLifetime is
// the longest cookie lifetime defined here.
Time cookieExpiryForSession(Time centerExpires);
std::string canonicalHostName(const Request& r);
std::string sharedCenterCookieDomain(std::string_view host);
bool requestUsesHTTPS(const Request& r);

}  // namespace selvane::center
