// The desktop/mobile page redirect. Only GET and HEAD of pages move; a
// target that a browser would read as another host ("//host", "/\host")
// is never sent: such requests pass on and meet the router's 404.
#include "webclient/view_mode.hpp"

#include <array>
#include <cctype>

#include "core/text.hpp"

namespace selvane::webclient {
namespace {

constexpr std::array<std::string_view, 13> kBypassedPaths = {
    "/healthz",      "/api/login",    "/api/logout",     "/api/session",     "/api/session/restore",
    "/api/register", "/login.html",   "/register.html",  "/m/login.html",    "/m/register.html",
    "/favicon.ico",  "/styles-base.css", "/session_client.js",
};

// Pages that exist on the desktop only: a phone gets them as they are, since
// their "/m/" twin would be a 404.
constexpr std::array<std::string_view, 1> kDesktopOnlyPages = {
    "/model-manager.html",
};

constexpr std::array<std::string_view, 6> kMobileAgentWords = {
    "android", "iphone", "ipod", "mobile", "windows phone", "blackberry",
};

// Percent-escapes what may not stand in a Location path as it is; the
// backslash too, so that "/\host" can never reach a browser.
std::string escapeLocationPath(std::string_view p) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : p) {
        bool plain = std::isalnum(c) || std::string_view("/-._~!$&'()*+,;=:@").find(static_cast<char>(c)) !=
                                            std::string_view::npos;
        if (plain) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

// The raw query keeps its escapes; only bytes a header may not carry as
// they are get escaped.
std::string escapeLocationQuery(std::string_view q) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : q) {
        if (c > 0x20 && c < 0x7f) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

bool leavesThisServer(std::string_view target) {
    return startsWith(target, "//") || startsWith(target, "/\\");
}

}  // namespace

ViewMode currentViewModeForPath(std::string_view raw) {
    std::string path = trim(raw);
    if (path == "/m" || path == "/m/" || path == "/m/index.html") return ViewMode::mobile;
    if (startsWith(path, "/m/") && endsWith(path, ".html")) return ViewMode::mobile;
    if (path.empty() || path == "/") return ViewMode::desktop;
    if (path.size() >= 5 && endsWith(path, ".html")) return ViewMode::desktop;
    return ViewMode::none;
}

std::string desktopPathFor(std::string_view raw) {
    std::string path = trim(raw);
    if (path.empty() || path == "/m" || path == "/m/") return "/";
    if (path == "/m/index.html") return "/index.html";
    if (startsWith(path, "/m/")) return path.substr(2);
    return path;
}

std::string mobilePathFor(std::string_view raw) {
    std::string path = trim(raw);
    if (path.empty() || path == "/") return "/m/";
    if (path == "/index.html") return "/m/index.html";
    if (path == "/m" || startsWith(path, "/m/")) return path;
    if (startsWith(path, "/")) return "/m" + path;
    return "/m/" + path;
}

std::string cleanedViewURL(const http::Request& r, std::string_view path) {
    std::string url = escapeLocationPath(path);
    std::string query = trim(r.rawQuery);
    if (!query.empty()) url += "?" + escapeLocationQuery(query);
    return url;
}

bool isMobileBrowserRequest(const http::Request& r) {
    if (trim(r.header("Sec-CH-UA-Mobile")) == "?1") return true;
    std::string agent = toLower(trim(r.header("User-Agent")));
    for (auto word : kMobileAgentWords) {
        if (agent.find(word) != std::string::npos) return true;
    }
    return false;
}

bool isDesktopOnlyPage(std::string_view raw) {
    std::string path = trim(raw);
    for (auto p : kDesktopOnlyPages) {
        if (p == path) return true;
    }
    return false;
}

bool isViewRedirectBypassed(std::string_view raw) {
    std::string path = trim(raw);
    if (path.empty()) return true;
    for (auto p : kBypassedPaths) {
        if (p == path) return true;
    }
    return startsWith(path, "/api/") || startsWith(path, "/thumbnails/");
}

http::Handler viewPreferenceMiddleware(http::Handler next) {
    return [next = std::move(next)](http::Request& r, http::ResponseWriter& w) {
        if (isViewRedirectBypassed(r.path) || (r.method != "GET" && r.method != "HEAD")) {
            next(r, w);
            return;
        }
        ViewMode mode = currentViewModeForPath(r.path);
        bool mobile = isMobileBrowserRequest(r);
        std::string target;
        if (mode == ViewMode::desktop && mobile && !isDesktopOnlyPage(r.path)) {
            target = mobilePathFor(r.path);
        } else if (mode == ViewMode::mobile && !mobile) {
            target = desktopPathFor(r.path);
        }
        if (target.empty() || leavesThisServer(target)) {
            next(r, w);
            return;
        }
        std::string location = cleanedViewURL(r, target);
        if (location.size() > http::kMaxFieldBytes) {
            http::writeText(w, 414, "414 URI Too Long");
            return;
        }
        w.header().set(http::field::location, location);
        w.writeHeader(302);
    };
}

}  // namespace selvane::webclient
