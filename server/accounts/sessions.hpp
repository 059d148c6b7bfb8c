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
#include "http/request.hpp"
#include "core/time.hpp"
#include "app/app_fwd.hpp"
#include "accounts/request_user.hpp"

namespace selvane::versioninfo {
struct UpgradeInfo;
}

namespace selvane::accounts {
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

std::optional<AuthSessionRecord> currentAuthSession(app::App& app, const http::Request& r);
std::optional<AuthSessionRecord> lookupAuthSession(app::App& app, std::string_view token, Time now);
// The stored entry as it is, without confirming it with the central service.
std::optional<AuthSessionRecord> peekAuthSession(app::App& app, std::string_view token);

Result<std::pair<std::string, Time>> createAuthSession(app::App& app, std::string_view username, int64_t userID,
                                                       std::string_view centerToken, Time centerExpires,
                                                       UpgradeInfoPtr upgradeInfo);
Result<AuthSessionRecord> saveAuthSession(app::App& app, std::string_view token, int64_t userID,
                                          std::string_view username, std::string_view centerToken,
                                          Time centerExpires, UpgradeInfoPtr upgradeInfo);
Result<AuthSessionRecord> refreshAuthSession(app::App& app, std::string_view token, int64_t userID,
                                             std::string_view username, std::string_view centerToken,
                                             Time centerExpires);
std::optional<AuthSessionRecord> revalidateAuthSessionWithCenter(app::App& app, const AuthSessionRecord& record, Time now);

void deleteAuthSessionWithCenterSync(app::App& app, std::string_view token);
void deleteAuthSessionsByUsername(app::App& app, std::string_view username);
void deleteAllAuthSessions(app::App& app);

std::optional<AuthSessionRecord> ensureAuthSessionFromServerToken(app::App& app, http::ResponseWriter& w, http::Request& r);
std::optional<AuthSessionRecord> bootstrapAuthSessionFromServerToken(app::App& app, std::string_view token, Time now);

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
