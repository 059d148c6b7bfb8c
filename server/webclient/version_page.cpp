// Version pages: an embedded page with its version placeholder filled in.
// The label comes from a build setting, but it is escaped all the same:
// the page must never take markup from outside its own file.
#include "webclient/version_page.hpp"

#include "core/text.hpp"

namespace selvane::webclient {
namespace {

std::string escapeHTML(std::string_view s) {
    std::string out;
    for (char c : s) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&#34;"; break;
        case '\'': out += "&#39;"; break;
        default: out += c;
        }
    }
    return out;
}

std::string replaceAll(std::string_view text, std::string_view from, std::string_view to) {
    std::string out;
    size_t pos = 0;
    for (size_t hit; (hit = text.find(from, pos)) != std::string_view::npos; pos = hit + from.size()) {
        out.append(text.substr(pos, hit - pos));
        out.append(to);
    }
    out.append(text.substr(pos));
    return out;
}

}  // namespace

http::Route serverVersionPageRoute(const std::vector<http::EmbeddedFile>& tree, const std::string& fileName,
                                   std::string versionLabel) {
    const http::EmbeddedFile* page = nullptr;
    for (const auto& f : tree) {
        if (f.path == fileName) page = &f;
    }
    std::string label = escapeHTML(versionLabel);
    auto serve = [page, label](http::Request& r, http::ResponseWriter& w) {
        if (!page) {
            http::writeText(w, 404, "404 page not found");
            return;
        }
        std::string body = replaceAll(page->data, kServerVersionPlaceholder, label);
        w.header().set(http::field::cache_control, "no-store");
        w.header().set(http::field::content_type, "text/html; charset=utf-8");
        w.header().set(http::field::content_length, std::to_string(body.size()));
        w.writeHeader(200);
        if (r.method == "GET") w.write(body);
    };
    return {"/" + fileName, std::move(serve), {"GET", "HEAD"}, {{"Cache-Control", "no-store"}}};
}

}  // namespace selvane::webclient
