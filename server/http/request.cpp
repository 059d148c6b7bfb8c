/*
 * Covers the Request side: header and cookie lookup, query pairs that are parsed once and cached,
 * reading a body up to a limit, and building a request from a method, a target and a body string.
 * Covers the ResponseWriter side: JSON, text and error replies, 405 with an Allow list, streaming
 * a range of a file, and redirects. Redirects resolve relative targets against the request path
 * and clean them lexically with cleanSlashPath before percent-escaping non-ASCII bytes.
 * readJSONBody and redirect write their own error responses, so a caller only needs to check the
 * return value or return.
 */
#include "http/request.hpp"

#include <boost/url.hpp>

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "core/text.hpp"

namespace selvane::http {

namespace bhttp = boost::beast::http;
namespace {

// A BodyReader over an owned string. Each read copies up to n bytes, and it returns 0 once
// everything has been handed out.
class StringBody : public BodyReader {
public:
    explicit StringBody(std::string s) : data_(std::move(s)) {}
    Result<size_t> read(char* buf, size_t n) override {
        size_t k = std::min(n, data_.size() - pos_);
        std::memcpy(buf, data_.data() + pos_, k);
        pos_ += k;
        return k;
    }

private:
    std::string data_;
    size_t pos_ = 0;
};

// '+' becomes a space and a valid %XX becomes one byte. A '%' not followed by two hex digits is
// kept literally. For example, "a+b%2Fc" gives "a b/c".
std::string decodeQueryPart(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c == '+') {
            out += ' ';
        } else if (c == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
                   std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
            out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace

// Returns the first field of that name, or "" when there is none, so a missing header and an empty
// one look the same.
std::string Request::header(std::string_view name) const {
    auto it = headers.find(boost::beast::string_view(name.data(), name.size()));
    if (it == headers.end()) return {};
    return std::string(it->value());
}

// The query is parsed on first use and kept in parsedQuery_. Later changes to rawQuery are not
// seen. A part with no '=' gets the value "", and empty parts are skipped.
const std::vector<std::pair<std::string, std::string>>& Request::queryPairs() const {
    if (!parsedQuery_) {
        std::vector<std::pair<std::string, std::string>> pairs;
        for (const auto& part : split(rawQuery, "&")) {
            if (part.empty()) continue;
            // Like the standard form parser, a pair holding ';' is dropped.
            if (part.find(';') != std::string::npos) continue;
            auto eq = part.find('=');
            std::string k = eq == std::string::npos ? part : part.substr(0, eq);
            std::string v = eq == std::string::npos ? "" : part.substr(eq + 1);
            pairs.emplace_back(decodeQueryPart(k), decodeQueryPart(v));
        }
        parsedQuery_ = std::move(pairs);
    }
    return *parsedQuery_;
}

// Returns the first value for key, "" when absent.
std::string Request::query(std::string_view key) const {
    for (const auto& [k, v] : queryPairs())
        if (k == key) return v;
    return {};
}

std::vector<std::string> Request::queryValues(std::string_view key) const {
    std::vector<std::string> out;
    for (const auto& [k, v] : queryPairs())
        if (k == key) out.push_back(v);
    return out;
}

bool Request::hasQuery(std::string_view key) const {
    for (const auto& [k, v] : queryPairs())
        if (k == key) return true;
    return false;
}

// Every Cookie field is walked in order, and the first pair with a matching name wins. nullopt
// means the cookie is absent, while "" is a cookie that is present with an empty value. One pair
// of surrounding quotes is stripped.
std::optional<std::string> Request::cookie(std::string_view name) const {
    // Asked on every request (the session cookie): views into the header,
    // one copy for the value found.
    for (auto it = headers.find(bhttp::field::cookie); it != headers.end() && it->name() == bhttp::field::cookie; ++it) {
        std::string_view rest(it->value().data(), it->value().size());
        while (true) {
            size_t semi = rest.find(';');
            std::string_view p = trimView(rest.substr(0, semi));
            auto eq = p.find('=');
            if (eq != std::string_view::npos && trimView(p.substr(0, eq)) == name) {
                std::string_view v = trimView(p.substr(eq + 1));
                if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
                return std::string(v);
            }
            if (semi == std::string_view::npos) break;
            rest.remove_prefix(semi + 1);
        }
    }
    return std::nullopt;
}

// Reads until the body ends or limit bytes are held. Reaching the limit is not an error, so the
// result may be truncated silently. No body gives "".
Result<std::string> Request::readBody(size_t limit) {
    std::string out;
    if (!body) return out;
    char buf[16384];
    while (out.size() < limit) {
        auto n = body->read(buf, std::min(sizeof buf, limit - out.size()));
        if (!n) return fail(n.error());
        if (*n == 0) break;
        out.append(buf, *n);
    }
    return out;
}

Request Request::make(std::string method, std::string target, std::string bodyText) {
    Request r;
    r.method = std::move(method);
    r.target = std::move(target);
    auto q = r.target.find('?');
    r.rawPath = r.target.substr(0, q);
    r.rawQuery = q == std::string::npos ? "" : r.target.substr(q + 1);
    // The path is percent-decoded by Boost.URL. If the target doesn't parse as origin-form, the
    // raw path is used.
    auto decoded = boost::urls::parse_origin_form(r.target);
    r.path = decoded ? std::string(decoded->path()) : r.rawPath;
    // Every request built here has a body, even if it is empty.
    r.body = std::make_unique<StringBody>(std::move(bodyText));
    return r;
}

void writeJSON(ResponseWriter& w, int status, const json::value& v) {
    auto text = encodeJSON(v);
    // A trailing newline is added to the encoded JSON.
    if (text) text->push_back('\n');
    // A value JSON cannot hold (NaN, infinity) gets the status alone.
    writeEncodedJSON(w, status, text ? std::string_view(*text) : std::string_view());
}

// An empty line sends the status and Content-Type with no body.
void writeEncodedJSON(ResponseWriter& w, int status, std::string_view line) {
    w.header().set(bhttp::field::content_type, "application/json; charset=utf-8");
    w.writeHeader(status);
    if (!line.empty()) w.write(line);
}

void writeError(ResponseWriter& w, int status, const Error& err) { writeErrorMessage(w, status, err.message()); }

void writeErrorMessage(ResponseWriter& w, int status, std::string_view message) {
    json::object o;
    o["error"] = message;
    writeJSON(w, status, o);
}

namespace {

// The methods are joined with ", " into the Allow header, then a JSON 405 error is written.
template <class Methods>
void refuseMethod(ResponseWriter& w, const Methods& methods) {
    std::string allow;
    for (std::string_view m : methods) {
        if (!allow.empty()) allow += ", ";
        allow += m;
    }
    w.header().set(bhttp::field::allow, allow);
    writeErrorMessage(w, 405, "method not allowed");
}

}  // namespace

void writeMethodNotAllowed(ResponseWriter& w, std::initializer_list<std::string_view> methods) {
    refuseMethod(w, methods);
}

void writeMethodNotAllowed(ResponseWriter& w, const std::vector<std::string>& methods) { refuseMethod(w, methods); }

void writeText(ResponseWriter& w, int status, std::string_view text) {
    w.header().set(bhttp::field::content_type, "text/plain; charset=utf-8");
    // nosniff stops browsers from reading the plain text as another type. A newline is always
    // appended to the body.
    w.header().set("X-Content-Type-Options", "nosniff");
    w.writeHeader(status);
    std::string body(text);
    body += '\n';
    w.write(body);
}

// At most kMaxJSONBody bytes are read. On a read or parse failure, a 400 is already written when
// nullopt is returned. With allowEmpty, a blank body becomes an empty object.
std::optional<json::value> readJSONBody(Request& r, ResponseWriter& w, bool allowEmpty) {
    auto body = r.readBody(Request::kMaxJSONBody);
    if (!body) {
        writeError(w, 400, wrap("read request body", body.error()));
        return std::nullopt;
    }
    if (allowEmpty && isBlank(*body)) return json::value(json::object());
    auto v = parseJSON(*body);
    if (!v) {
        writeError(w, 400, wrap("invalid JSON", v.error()));
        return std::nullopt;
    }
    return std::move(*v);
}

// Runs then at once on this writer, whatever the delay, and returns a function that does nothing.
std::function<void()> ResponseWriter::defer(std::function<void(ResponseWriter&)> then, std::chrono::milliseconds) {
    then(*this);
    return [] {};
}

// The range is read with pread in pieces of up to 256 KiB, retrying on EINTR. It returns false on
// a read error, an early end of file or a failed write. A length of 0 returns true.
bool ResponseWriter::writeFile(int fd, int64_t offset, int64_t length) {
    std::string buf(std::min<int64_t>(length, 256 * 1024), '\0');
    while (length > 0) {
        ssize_t n = ::pread(fd, buf.data(), std::min<int64_t>(length, buf.size()), offset);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        if (!write(std::string_view(buf.data(), n))) return false;
        offset += n;
        length -= n;
    }
    return true;
}

// Cleans the path lexically: it collapses slashes, drops "." and resolves "..". For example,
// "/a/./b/../c/" gives "/a/c", "../x/.." gives "..", "/.." gives "/", and "" gives ".".
std::string cleanSlashPath(std::string_view path) {
    if (path.empty()) return ".";
    const bool rooted = path[0] == '/';
    const size_t n = path.size();
    std::string out;
    out.reserve(n);
    size_t r = 0, dotdot = 0;
    if (rooted) {
        out.push_back('/');
        r = dotdot = 1;
    }
    while (r < n) {
        if (path[r] == '/') {
            ++r;
        } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
            ++r;
        } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
            r += 2;
            // dotdot marks the end of any leading ".." run (or of the root slash), so a later ".."
            // never removes it.
            if (out.size() > dotdot) {
                size_t w = out.size() - 1;
                while (w > dotdot && out[w] != '/') --w;
                out.resize(w);
            } else if (!rooted) {
                if (!out.empty()) out.push_back('/');
                out += "..";
                dotdot = out.size();
            }
        } else {
            if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back('/');
            for (; r < n && path[r] != '/'; ++r) out.push_back(path[r]);
        }
    }
    if (out.empty()) return ".";
    return out;
}

namespace {

// Bytes from 0x80 up become %XX with uppercase hex, for example 0xC3 becomes "%C3". ASCII bytes
// pass through unchanged, spaces included.
std::string hexEscapeNonASCII(std::string_view s) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
        if (c >= 0x80) {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

std::string htmlEscape(std::string_view s) {
    std::string out;
    for (char c : s) {
        switch (c) {
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '&': out += "&amp;"; break;
            case '\'': out += "&#39;"; break;
            case '"': out += "&#34;"; break;
            default: out += c;
        }
    }
    return out;
}

}  // namespace

// A relative target is joined to the directory of the request path, then cleaned with its query
// kept apart and any trailing slash put back. For example, path "/a/b" with target "../c?x=1"
// gives "/c?x=1".
void redirect(Request& r, ResponseWriter& w, std::string_view target, int status) {
    std::string url(target);
    // A target containing "://", or starting with "//", is left as it is apart from escaping.
    bool absolute = url.find("://") != std::string::npos || startsWith(url, "//");
    if (!absolute) {
        if (url.empty() || url[0] != '/') {
            std::string old = r.path.empty() ? "/" : r.path;
            url = old.substr(0, old.rfind('/') + 1) + url;
        }
        std::string query;
        if (auto q = url.find('?'); q != std::string::npos) {
            query = url.substr(q);
            url.resize(q);
        }
        bool trailing = endsWith(url, "/");
        url = cleanSlashPath(url);
        if (trailing && !endsWith(url, "/")) url += '/';
        url += query;
    }
    std::string location = hexEscapeNonASCII(url);
    // A Location that would pass kMaxFieldBytes is replaced by a 414 reply.
    if (location.size() > kMaxFieldBytes) {
        writeText(w, 414, "414 URI Too Long");
        return;
    }
    // A short HTML body is added only when the caller set no Content-Type. HEAD gets the type but
    // no body, and other methods get neither.
    bool hadType = w.header().find(bhttp::field::content_type) != w.header().end();
    w.header().set(bhttp::field::location, location);
    if (!hadType && (r.method == "GET" || r.method == "HEAD"))
        w.header().set(bhttp::field::content_type, "text/html; charset=utf-8");
    w.writeHeader(status);
    if (!hadType && r.method == "GET") {
        auto reason = bhttp::obsolete_reason(static_cast<bhttp::status>(status));
        w.write(fmt::format("<a href=\"{}\">{}</a>.\n\n", htmlEscape(url), std::string_view(reason.data(), reason.size())));
    }
}

json::value RecordedResponse::jsonBody() const {
    boost::system::error_code ec;
    auto v = json::parse(body, ec);
    // A body that doesn't parse gives JSON null.
    if (ec) return nullptr;
    return v;
}

// Trims spaces, tabs, CR and LF from both ends and returns a view into s.
std::string_view trimHTTP(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

}  // namespace selvane::http
