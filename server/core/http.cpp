/*
 * Provides helpers over Request and ResponseWriter. A request's query string is parsed once, on
 * first use, into decoded key/value pairs, and query, queryValues and hasQuery all scan those
 * pairs in order. Cookies and the body are read on demand, and Request::make builds a request from
 * a target string with an in-memory body. The write helpers set headers before writeHeader and end
 * JSON or text bodies with a newline, while readJSONBody and writeError turn bad input into 400
 * replies.
 */
#include "core/http.hpp"

#include <boost/url.hpp>

#include <cstring>

#include "core/text.hpp"

namespace selvane {
namespace {

class StringBody : public BodyReader {
public:
    explicit StringBody(std::string s) : data_(std::move(s)) {}
    // Copies at most n bytes from the current position and returns 0 once the string is used up,
    // which readBody takes as the end of the body.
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

// Form decoding: '+' becomes a space and %XX with two hex digits becomes that byte. A '%' without
// two following hex digits is kept as written, so "a%2" stays "a%2".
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

std::string Request::header(std::string_view name) const {
    auto it = headers.find(boost::beast::string_view(name.data(), name.size()));
    if (it == headers.end()) return {};
    return std::string(it->value());
}

const std::vector<std::pair<std::string, std::string>>& Request::queryPairs() const {
    // The pairs are parsed once and cached, so rawQuery must be final before the first call.
    if (!parsedQuery_) {
        std::vector<std::pair<std::string, std::string>> pairs;
        for (const auto& part : split(rawQuery, "&")) {
            if (part.empty()) continue;
            // Like the standard form parser, a pair holding ';' is dropped.
            if (part.find(';') != std::string::npos) continue;
            // The part is split on its first '=' before decoding, so "k%3Dx=1" gives key "k=x" and
            // value "1", and a bare "b" gives value "".
            auto eq = part.find('=');
            std::string k = eq == std::string::npos ? part : part.substr(0, eq);
            std::string v = eq == std::string::npos ? "" : part.substr(eq + 1);
            pairs.emplace_back(decodeQueryPart(k), decodeQueryPart(v));
        }
        parsedQuery_ = std::move(pairs);
    }
    return *parsedQuery_;
}

// Returns only the first value of a repeated key. An absent key and an empty value both give "",
// which only hasQuery tells apart.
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

std::optional<std::string> Request::cookie(std::string_view name) const {
    // find yields the first Cookie field, and the loop walks the following fields of the same
    // name, so cookies split over several headers are all searched; the first matching name wins.
    for (auto it = headers.find(http::field::cookie); it != headers.end() && it->name() == http::field::cookie; ++it) {
        for (auto& part : split(std::string(it->value()), ";")) {
            std::string p = trim(part);
            auto eq = p.find('=');
            if (eq == std::string::npos) continue;
            if (trim(p.substr(0, eq)) != name) continue;
            std::string v = trim(p.substr(eq + 1));
            // One pair of surrounding double quotes is removed: b="x y" gives x y.
            if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
            return v;
        }
    }
    return std::nullopt;
}

Result<std::string> Request::readBody(size_t limit) {
    std::string out;
    if (!body) return out;
    char buf[16384];
    // Reads at most limit bytes and leaves anything beyond unread; a request with no body gives an
    // empty string.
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
    auto decoded = boost::urls::parse_origin_form(r.target);
    // path is the percent-decoded path when the target parses as origin-form, else the raw path.
    r.path = decoded ? std::string(decoded->path()) : r.rawPath;
    r.body = std::make_unique<StringBody>(std::move(bodyText));
    return r;
}

void writeJSON(ResponseWriter& w, int status, const json::value& v) {
    w.header().set(http::field::content_type, "application/json; charset=utf-8");
    auto text = encodeJSON(v);
    w.writeHeader(status);
    // A value that does not encode, such as one holding a non-finite number, still gets the status
    // and header but an empty body.
    if (!text) return;
    text->push_back('\n');
    w.write(*text);
}

void writeError(ResponseWriter& w, int status, const Error& err) { writeErrorMessage(w, status, err.message()); }

void writeErrorMessage(ResponseWriter& w, int status, std::string_view message) {
    json::object o;
    o["error"] = message;
    writeJSON(w, status, o);
}

void writeMethodNotAllowed(ResponseWriter& w, std::initializer_list<std::string_view> methods) {
    std::string allow;
    for (auto m : methods) {
        if (!allow.empty()) allow += ", ";
        allow += m;
    }
    w.header().set(http::field::allow, allow);
    writeErrorMessage(w, 405, "method not allowed");
}

void writeText(ResponseWriter& w, int status, std::string_view text) {
    w.header().set(http::field::content_type, "text/plain; charset=utf-8");
    w.header().set("X-Content-Type-Options", "nosniff");
    w.writeHeader(status);
    std::string body(text);
    body += '\n';
    w.write(body);
}

std::optional<json::value> readJSONBody(Request& r, ResponseWriter& w, bool allowEmpty) {
    auto body = r.readBody(Request::kMaxJSONBody);
    // When this returns nullopt, the 400 reply has already been written, so the caller must only
    // return.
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

json::value RecordedResponse::jsonBody() const {
    boost::system::error_code ec;
    auto v = json::parse(body, ec);
    if (ec) return nullptr;
    return v;
}

}  // namespace selvane
