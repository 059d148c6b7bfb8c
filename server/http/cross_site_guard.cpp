/*
 * Classifies a request as a cross-site write and wraps a handler to refuse such requests.
 * isCrossSiteWrite checks in order: the method, the Sec-Fetch-Site mark, and the presence of
 * Origin. It then normalizes Origin with originOf and compares it with the origin built from Host
 * under each scheme, and finally with the trusted list.
 */
#include "http/cross_site_guard.hpp"

#include <algorithm>

#include "core/text.hpp"

namespace selvane::http {
namespace {

bool isSafeMethod(std::string_view m) { return m == "GET" || m == "HEAD" || m == "OPTIONS"; }

std::string_view defaultPort(std::string_view scheme) {
    if (scheme == "http") return "80";
    if (scheme == "https") return "443";
    return "";
}

// Splits "host[:port]" (an IPv6 host in brackets); the port is "" when absent.
std::pair<std::string_view, std::string_view> splitHostPort(std::string_view hp) {
    // A colon before the last ']' belongs to an IPv6 address. "[::1]" has no port, and
    // "[::1]:8080" gives "[::1]" and "8080".
    size_t colon = hp.rfind(':');
    if (colon == std::string_view::npos || (hp.find(']') != std::string_view::npos && colon < hp.rfind(']')))
        return {hp, ""};
    return {hp.substr(0, colon), hp.substr(colon + 1)};
}

std::string joinOrigin(std::string_view scheme, std::string_view host, std::string_view port) {
    std::string o = std::string(scheme) + "://" + std::string(host);
    if (!port.empty() && port != defaultPort(scheme)) o += ":" + std::string(port);
    return toLower(o);
}

}  // namespace

// Only the authority between "://" and the first '/', '?' or '#' is used. User info ('@') or an
// empty host gives "", which the caller treats as a foreign origin.
std::string originOf(std::string_view url) {
    size_t sep = url.find("://");
    if (sep == std::string_view::npos || sep == 0) return "";
    std::string_view scheme = url.substr(0, sep);
    std::string_view rest = url.substr(sep + 3);
    rest = rest.substr(0, rest.find_first_of("/?#"));
    if (rest.empty() || rest.find('@') != std::string_view::npos) return "";
    auto [host, port] = splitHostPort(rest);
    if (host.empty()) return "";
    return joinOrigin(toLower(std::string(scheme)), host, port);
}

bool isCrossSiteWrite(const Request& r, const std::vector<std::string>& trustedOrigins) {
    if (isSafeMethod(r.method)) return false;
    // This mark refuses the request even if Origin names a trusted origin.
    if (equalFold(trimHTTP(r.header("Sec-Fetch-Site")), "cross-site")) return true;
    auto origin = r.headers.find(field::origin);
    if (origin == r.headers.end()) return false;
    // "null" (a sandboxed or privacy-hiding page) names no origin we know.
    std::string sent = originOf(trimHTTP(std::string_view(origin->value().data(), origin->value().size())));
    if (sent.empty()) return true;
    // The page's own origin: this server under the name the browser used.
    std::string host = std::string(trimHTTP(r.header("Host")));
    if (!host.empty()) {
        auto [h, p] = splitHostPort(host);
        // Host does not tell the scheme, so a match under either scheme passes. The tried scheme's
        // default port is dropped on both sides.
        for (std::string_view scheme : {"http", "https"}) {
            if (sent == joinOrigin(scheme, h, p)) return false;
        }
    }
    // The comparison is exact, so a trusted entry only matches when written as originOf produces
    // it: lower case, default port omitted.
    return std::find(trustedOrigins.begin(), trustedOrigins.end(), sent) == trustedOrigins.end();
}

Handler crossSiteWritesRefused(std::vector<std::string> trustedOrigins, Handler next) {
    return [trusted = std::move(trustedOrigins), next = std::move(next)](Request& r, ResponseWriter& w) {
        if (isCrossSiteWrite(r, trusted)) return writeErrorMessage(w, 403, "拒绝跨站请求");
        next(r, w);
    };
}

}  // namespace selvane::http
