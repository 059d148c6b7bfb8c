// Session cookies and the request facts they depend on.
#include <fmt/format.h>

#include <boost/url.hpp>

#include "accounts/sessions.hpp"
#include "app/app.hpp"
#include "core/build_settings.hpp"
#include "core/text.hpp"
#include "http/http_date.hpp"

namespace selvane::accounts {
namespace {

// Fields of one Set-Cookie value; cookieText always adds Path=/ and SameSite=Lax, so neither needs
// a field.
struct CookieSpec {
    std::string name;
    std::string value;
    std::string domain;
    // A zero time leaves the Expires attribute out entirely.
    Time expires;
    int64_t maxAge = 0;  // > 0 written; < 0 "Max-Age=0"
    bool httpOnly = false;
    bool secure = false;
};

// Attributes are written in a fixed order: name=value, Path, Domain, Expires, Max-Age, HttpOnly,
// Secure, SameSite. A maxAge of exactly 0 writes no Max-Age at all, so only Expires, if set,
// limits the cookie.
std::string cookieText(const CookieSpec& c) {
    std::string out = c.name + "=" + c.value + "; Path=/";
    if (!c.domain.empty()) {
        std::string_view d = c.domain;
        // A single leading dot is dropped, so a domain of ".example.com" is written as
        // "Domain=example.com".
        if (d.front() == '.') d.remove_prefix(1);
        out += fmt::format("; Domain={}", d);
    }
    if (!c.expires.isZero()) out += "; Expires=" + http::httpDate(c.expires.unix());
    if (c.maxAge > 0) out += fmt::format("; Max-Age={}", c.maxAge);
    if (c.maxAge < 0) out += "; Max-Age=0";
    if (c.httpOnly) out += "; HttpOnly";
    if (c.secure) out += "; Secure";
    out += "; SameSite=Lax";
    return out;
}

void addCookie(http::ResponseWriter& w, const std::string& text) { w.header().insert(http::field::set_cookie, text); }

// A deleting cookie has an empty value, Expires at the Unix epoch and Max-Age=0, with no Domain
// and no Secure, so it matches a cookie that was set host-only.
std::string deletedCookie(std::string name, bool httpOnly) {
    return cookieText({.name = std::move(name), .value = "", .domain = "", .expires = Time::fromUnix(0),
                       .maxAge = -1, .httpOnly = httpOnly, .secure = false});
}

}  // namespace

// Cookies are not separated by port, so the port goes into the name: ("selvane_session", 8080)
// gives "selvane_session_8080". A blank name, or a port of 0 or below, returns the trimmed name
// unchanged.
std::string portScopedCookieName(std::string_view name, int64_t port) {
    std::string n = trim(name);
    if (n.empty() || port <= 0) return n;
    return fmt::format("{}_{}", n, port);
}

std::string authCookieName(const app::App& app) {
    // Asked on every request: keep the formatted name per thread.
    thread_local int64_t port = -1;
    thread_local std::string name;
    // The cached name is rebuilt only when the port differs from the one it was built for.
    if (port != app.info.port) {
        name = portScopedCookieName("selvane_session", app.info.port);
        port = app.info.port;
    }
    return name;
}
std::string restoreCookieName(const app::App& app) { return portScopedCookieName("selvane_restore_session", app.info.port); }

// The cookie comes first; a missing or blank cookie falls back to the sessionToken query
// parameter, and only for the exact trimmed path /api/videos/source. Every other path gets an
// empty token.
std::string authTokenFromRequest(const app::App& app, const http::Request& r) {
    if (auto c = r.cookie(authCookieName(app))) {
        std::string v = trim(*c);
        if (!v.empty()) return v;
    }
    if (trim(r.path) == "/api/videos/source") return trim(r.query("sessionToken"));
    return {};
}

std::string serverSessionTokenFromRequest(const http::Request& r) { return trim(r.header(kServerSessionHeader)); }

// The result is the earlier of the center expiry and now plus kAuthCookieMaxLifetime; a zero
// center expiry counts as unknown and gives the cap.
Time cookieExpiryForSession(Time centerExpires) {
    Time cap = Time::now().add(kAuthCookieMaxLifetime);
    if (centerExpires.isZero()) return cap;
    return centerExpires.before(cap) ? centerExpires : cap;
}

void setAuthCookie(const app::App& app, http::ResponseWriter& w, std::string_view token, Time expiry) {
    // Seconds left until expiry, truncated; an expiry already past gives a count of 0 or below,
    // which becomes 0, so no Max-Age is written.
    int64_t maxAge = std::chrono::duration_cast<std::chrono::seconds>(expiry.sub(Time::now())).count();
    addCookie(w, cookieText({.name = authCookieName(app), .value = std::string(token), .domain = "",
                             .expires = expiry, .maxAge = maxAge > 0 ? maxAge : 0, .httpOnly = true,
                             .secure = false}));
}

void clearAuthCookie(const app::App& app, http::ResponseWriter& w) { addCookie(w, deletedCookie(authCookieName(app), true)); }

void clearRestoreCookie(const app::App& app, http::ResponseWriter& w) {
    addCookie(w, deletedCookie(restoreCookieName(app), false));
}

// Unlike the local cookies, Secure here follows the scheme the request reports through
// X-Forwarded-Proto.
std::string expiredCenterAuthCookie(const http::Request& r, std::string_view domain) {
    return cookieText({.name = std::string(kCenterAuthCookieName), .value = "", .domain = std::string(domain),
                       .expires = Time::fromUnix(0), .maxAge = -1, .httpOnly = true,
                       .secure = requestUsesHTTPS(r)});
}

void clearCenterAuthCookie(http::ResponseWriter& w, const http::Request& r) {
    addCookie(w, expiredCenterAuthCookie(r, ""));
    // A browser keeps a host-only cookie and a domain cookie of the same name apart, so both get
    // their own expired copy; the second only when the host falls under the configured center
    // domain.
    if (auto d = sharedCenterCookieDomain(canonicalHostName(r)); !d.empty()) addCookie(w, expiredCenterAuthCookie(r, d));
}

// Takes the Host header, or failing that the authority of an absolute-form target. It then cuts at
// the first colon, trims dots at both ends and lowercases. For example, "Media.Example.:8080"
// gives "media.example".
std::string canonicalHostName(const http::Request& r) {
    std::string host = trim(r.header("Host"));
    if (host.empty() && !r.target.empty() && r.target.front() != '/') {
        // An absolute-form request target carries the host itself.
        if (auto u = boost::urls::parse_absolute_uri(r.target); u && u->has_authority()) {
            host = trim(u->encoded_host_and_port());
        }
    }
    if (host.empty()) return {};
    if (auto colon = host.find(':'); colon != std::string::npos) host = host.substr(0, colon);
    host = trim(host);
    size_t b = host.find_first_not_of('.');
    // A host made only of dots yields an empty name.
    if (b == std::string::npos) return {};
    size_t e = host.find_last_not_of('.');
    return toLower(host.substr(b, e - b + 1));
}

// The domain and the host are both trimmed, dot-trimmed and lowercased before comparing. With
// domain "example.com", the host "tv.example.com" gives ".example.com", while "badexample.com"
// gives empty, because the suffix must follow a dot.
std::string sharedCenterCookieDomain(std::string_view hostIn) {
    auto dotTrim = [](std::string s) {
        size_t b = s.find_first_not_of('.');
        if (b == std::string::npos) return std::string();
        size_t e = s.find_last_not_of('.');
        return s.substr(b, e - b + 1);
    };
    std::string domain = toLower(dotTrim(trim(centerCookieDomain())));
    std::string host = toLower(dotTrim(trim(hostIn)));
    if (domain.empty() || host.empty()) return {};
    if (host == domain || endsWith(host, "." + domain)) return "." + domain;
    return {};
}

// Only the first comma-separated entry of X-Forwarded-Proto counts, compared case-insensitively:
// "HTTPS, http" gives true, and a missing header gives false.
bool requestUsesHTTPS(const http::Request& r) {
    std::string proto = r.header("X-Forwarded-Proto");
    if (auto comma = proto.find(','); comma != std::string::npos) proto = proto.substr(0, comma);
    return equalFold(trim(proto), "https");
}

}  // namespace selvane::accounts
