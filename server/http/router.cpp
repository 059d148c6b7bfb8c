// The router of the route table and the no-store wrapper.
#include <algorithm>
#include <unordered_map>

#include "http/server.hpp"
#include "core/text.hpp"

namespace selvane::http {

namespace bhttp = boost::beast::http;
namespace {

// The path in clean form; a closing slash survives.
std::string cleanRequestPath(std::string_view p) {
    if (p.empty()) return "/";
    std::string in(p);
    if (in[0] != '/') in.insert(in.begin(), '/');
    std::string np = cleanSlashPath(in);
    if (in.back() == '/' && np != "/") {
        if (in.size() == np.size() + 1 && startsWith(in, np)) return in;
        np += '/';
    }
    return np;
}

// Escapes a path for a Location header the way URL paths are written.
std::string escapePath(std::string_view p) {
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
    std::unordered_map<std::string, Handler> exact;
    std::vector<std::pair<std::string, Handler>> subtrees;  // longest first

    const Handler* match(const std::string& path) const {
        if (auto it = exact.find(path); it != exact.end()) return &it->second;
        for (const auto& [prefix, h] : subtrees)
            if (startsWith(path, prefix)) return &h;
        return nullptr;
    }
};

}  // namespace

Handler newRouter(std::vector<Route> routes) {
    auto table = std::make_shared<Table>();
    for (auto& r : routes) {
        if (endsWith(r.path, "/")) {
            table->subtrees.emplace_back(r.path, std::move(r.handler));
        } else {
            table->exact.emplace(r.path, std::move(r.handler));
        }
    }
    std::stable_sort(table->subtrees.begin(), table->subtrees.end(),
                     [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });

    return [table](Request& r, ResponseWriter& w) {
        if (r.method != "CONNECT") {
            std::string path = cleanRequestPath(r.path);
            // "/thumbnails" names the subtree "/thumbnails/" when no row takes it.
            if (!table->exact.contains(path) && !endsWith(path, "/")) {
                for (const auto& [prefix, h] : table->subtrees) {
                    if (prefix.size() == path.size() + 1 && startsWith(prefix, path)) {
                        std::string url = escapePath(prefix);
                        if (!r.rawQuery.empty()) url += "?" + r.rawQuery;
                        redirect(r, w, url, 301);
                        return;
                    }
                }
            }
            if (path != r.path) {
                std::string url = escapePath(path);
                if (!r.rawQuery.empty()) url += "?" + r.rawQuery;
                redirect(r, w, url, 301);
                return;
            }
        }
        if (const Handler* h = table->match(r.path)) {
            (*h)(r, w);
            return;
        }
        writeText(w, 404, "404 page not found");
    };
}

Handler cacheDisabled(Handler next) {
    return [next = std::move(next)](Request& r, ResponseWriter& w) {
        const std::string& p = r.path;
        if (endsWith(p, ".html") || endsWith(p, ".js") || endsWith(p, ".css") || p == "/" || startsWith(p, "/api/"))
            w.header().set(bhttp::field::cache_control, "no-store");
        next(r, w);
    };
}

}  // namespace selvane::http
