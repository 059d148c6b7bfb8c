// The router of the route table (paths, then methods) and the no-store wrapper.
#include <algorithm>
#include <unordered_map>

#include "http/server.hpp"
#include "core/text.hpp"

namespace selvane::http {

namespace bhttp = boost::beast::http;
namespace {

// The path in clean form; a closing slash survives.
std::string cleanRequestPath(std::string_view p) {
    // An empty path becomes the root, and a path without a leading slash gets one before it is
    // cleaned.
    if (p.empty()) return "/";
    std::string in(p);
    if (in[0] != '/') in.insert(in.begin(), '/');
    std::string np = cleanSlashPath(in);
    // cleanSlashPath drops a closing slash, so it is put back here. "/a/b/" cleans to "/a/b"; the
    // input is exactly one byte longer and starts with it, so the input itself is returned.
    // "/a//b/" cleans to "/a/b", fails that test, and becomes "/a/b/".
    if (in.back() == '/' && np != "/") {
        if (in.size() == np.size() + 1 && startsWith(in, np)) return in;
        np += '/';
    }
    return np;
}

// Escapes a path for a Location header the way URL paths are written.
std::string escapePath(std::string_view p) {
    // Bytes outside letters, digits and the listed set become %XX in upper-case hex, so a space
    // gives "%20"; '/' is kept, so segments stay apart.
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : p) {
        if (std::isalnum(c) || std::string_view("-_.~$&+,/:;=@!*'()").find(c) != std::string_view::npos) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

struct Table {
    std::unordered_map<std::string, Route> exact;
    // These are the rows whose path ends in '/'. Each one matches every path it prefixes.
    std::vector<Route> subtrees;  // longest first

    // An exact row wins first. Otherwise the first prefix wins, which is the longest because of
    // the sort: with "/a/" and "/a/b/", the path "/a/b/c" gets "/a/b/".
    const Route* match(const std::string& path) const {
        if (auto it = exact.find(path); it != exact.end()) return &it->second;
        for (const auto& route : subtrees)
            if (startsWith(path, route.path)) return &route;
        return nullptr;
    }
};

// The row's headers, then its method check (case-sensitive, as methods are),
// then its handler.
void serveRoute(const Route& route, Request& r, ResponseWriter& w) {
    // The row's headers are set before the method check, so a 405 reply carries them too.
    for (const auto& [name, value] : route.headers) w.header().set(name, value);
    if (!route.methods.empty() && std::ranges::find(route.methods, r.method) == route.methods.end()) {
        writeMethodNotAllowed(w, route.methods);
        return;
    }
    route.handler(r, w);
}

}  // namespace

// Rows ending in '/' become subtrees and the rest become exact rows; for a repeated exact path,
// emplace keeps the first row. The stable sort keeps subtrees of equal length in the order given.
Handler newRouter(std::vector<Route> routes) {
    auto table = std::make_shared<Table>();
    for (auto& r : routes) {
        if (endsWith(r.path, "/")) {
            table->subtrees.push_back(std::move(r));
        } else {
            std::string path = r.path;
            table->exact.emplace(std::move(path), std::move(r));
        }
    }
    std::stable_sort(table->subtrees.begin(), table->subtrees.end(),
                     [](const Route& a, const Route& b) { return a.path.size() > b.path.size(); });

    return [table](Request& r, ResponseWriter& w) {
        // CONNECT targets are not paths: they skip cleaning and redirects and are matched as sent.
        if (r.method != "CONNECT") {
            std::string path = cleanRequestPath(r.path);
            // "/thumbnails" names the subtree "/thumbnails/" when no row takes it.
            if (!table->exact.contains(path) && !endsWith(path, "/")) {
                for (const auto& sub : table->subtrees) {
                    const std::string& prefix = sub.path;
                    // With the path "/thumbnails" and the subtree "/thumbnails/", the reply is a
                    // 301 to "/thumbnails/", with the raw query kept.
                    if (prefix.size() == path.size() + 1 && startsWith(prefix, path)) {
                        std::string url = escapePath(prefix);
                        if (!r.rawQuery.empty()) url += "?" + r.rawQuery;
                        redirect(r, w, url, 301);
                        return;
                    }
                }
            }
            // Any change made by cleaning redirects to the clean form; "/a/../b" gives a 301 to
            // "/b". Only a path already clean reaches the match below.
            if (path != r.path) {
                std::string url = escapePath(path);
                if (!r.rawQuery.empty()) url += "?" + r.rawQuery;
                redirect(r, w, url, 301);
                return;
            }
        }
        if (const Route* route = table->match(r.path)) {
            serveRoute(*route, r, w);
            return;
        }
        writeText(w, 404, "404 page not found");
    };
}

// no-store is set before the next handler runs, so that handler can still replace it. The test is
// on the decoded path.
Handler cacheDisabled(Handler next) {
    return [next = std::move(next)](Request& r, ResponseWriter& w) {
        const std::string& p = r.path;
        if (endsWith(p, ".html") || endsWith(p, ".js") || endsWith(p, ".css") || p == "/" || startsWith(p, "/api/"))
            w.header().set(bhttp::field::cache_control, "no-store");
        next(r, w);
    };
}

}  // namespace selvane::http
