// Conditional requests (If-Match, If-None-Match, If-Modified-Since,
// If-Unmodified-Since, If-Range) checked against the reply's ETag header and
// the file's modification time, in the order HTTP gives them precedence.
#include "http/conditional_request.hpp"

#include "core/text.hpp"
#include "http/request.hpp"
#include "http/http_date.hpp"

namespace selvane::http {

namespace bhttp = boost::beast::http;
namespace {

std::string_view headerOf(const bhttp::fields& f, bhttp::field name) {
    auto it = f.find(name);
    if (it == f.end()) return {};
    return std::string_view(it->value().data(), it->value().size());
}

// An entity tag at the start of s ("" when none) and the rest after it.
std::pair<std::string_view, std::string_view> scanETag(std::string_view s) {
    // Returns an empty pair when no well-formed tag starts s. Bytes allowed inside the quotes are
    // 0x21, 0x23–0x7E and 0x80 and above; any other byte also gives an empty pair. The tag keeps
    // its W/ prefix and quotes, so `W/"a1", "b"` gives `W/"a1"` and the rest `, "b"`.
    s = trimHTTP(s);
    size_t start = startsWith(s, "W/") ? 2 : 0;
    if (s.size() - start < 2 || s[start] != '"') return {};
    for (size_t i = start + 1; i < s.size(); ++i) {
        unsigned char c = s[i];
        if (c == 0x21 || (c >= 0x23 && c <= 0x7E) || c >= 0x80) continue;
        if (c == '"') return {s.substr(0, i + 1), s.substr(i + 1)};
        return {};
    }
    return {};
}

// Only identical tags that are not weak match, since a must start with '"'. An empty own ETag
// never matches.
bool etagStrongMatch(std::string_view a, std::string_view b) { return a == b && !a.empty() && a[0] == '"'; }
// W/ is stripped from both sides, so `W/"x"` matches `"x"`.
bool etagWeakMatch(std::string_view a, std::string_view b) {
    if (startsWith(a, "W/")) a.remove_prefix(2);
    if (startsWith(b, "W/")) b.remove_prefix(2);
    return a == b;
}

// none means the header is absent or unusable, so the next condition in precedence is consulted
// instead.
enum class Cond { none, yes, no };

// Whether an If-Match / If-None-Match list holds "*" or a tag that matches
// own; a malformed tag ends the list.
bool etagListMatches(std::string_view rest, std::string_view own, bool (*match)(std::string_view, std::string_view)) {
    // Stray commas are skipped. "*" matches even when the reply carries no ETag of its own.
    for (;;) {
        rest = trimHTTP(rest);
        if (rest.empty()) return false;
        if (rest[0] == ',') {
            rest.remove_prefix(1);
            continue;
        }
        if (rest[0] == '*') return true;
        auto [tag, remain] = scanETag(rest);
        if (tag.empty()) return false;
        if (match(tag, own)) return true;
        rest = remain;
    }
}

Cond checkIfMatch(const Request& r, ResponseWriter& w) {
    std::string im = r.header("If-Match");
    if (im.empty()) return Cond::none;
    // If-Match uses strong comparison, so a weak tag on either side fails and leads to 412.
    return etagListMatches(im, headerOf(w.header(), bhttp::field::etag), etagStrongMatch) ? Cond::yes : Cond::no;
}

Cond checkIfNoneMatch(const Request& r, ResponseWriter& w) {
    std::string inm = r.header("If-None-Match");
    if (inm.empty()) return Cond::none;
    // Inverted: a matching tag makes the condition fail (no), which leads to 304 or 412.
    return etagListMatches(inm, headerOf(w.header(), bhttp::field::etag), etagWeakMatch) ? Cond::no : Cond::yes;
}

Cond checkIfUnmodifiedSince(const Request& r, const Time& modtime) {
    std::string ius = r.header("If-Unmodified-Since");
    // An unknown modification time or an unparsable date ignores the header rather than failing
    // the request.
    if (ius.empty() || isZeroTime(modtime)) return Cond::none;
    auto t = parseHTTPDate(ius);
    if (!t) return Cond::none;
    return modtime.unix() <= *t ? Cond::yes : Cond::no;
}

Cond checkIfModifiedSince(const Request& r, const Time& modtime) {
    if (r.method != "GET" && r.method != "HEAD") return Cond::none;
    std::string ims = r.header("If-Modified-Since");
    if (ims.empty() || isZeroTime(modtime)) return Cond::none;
    auto t = parseHTTPDate(ims);
    if (!t) return Cond::none;
    // Not modified when the file is no newer than the date given: modtime equal to the date gives
    // no, and 304 follows.
    return modtime.unix() <= *t ? Cond::no : Cond::yes;
}

// The Range is honoured only on yes. A weak or non-matching tag, an unknown time, a bad date, or a
// date not exactly equal to modtime all give no, so the whole file is sent.
Cond checkIfRange(const Request& r, ResponseWriter& w, const Time& modtime) {
    if (r.method != "GET" && r.method != "HEAD") return Cond::none;
    std::string ir = r.header("If-Range");
    if (ir.empty()) return Cond::none;
    auto [tag, rest] = scanETag(ir);
    if (!tag.empty()) return etagStrongMatch(tag, headerOf(w.header(), bhttp::field::etag)) ? Cond::yes : Cond::no;
    if (isZeroTime(modtime)) return Cond::no;
    auto t = parseHTTPDate(ir);
    if (!t) return Cond::no;
    return *t == modtime.unix() ? Cond::yes : Cond::no;
}

void writeNotModified(ResponseWriter& w) {
    auto& h = w.header();
    h.erase(bhttp::field::content_type);
    h.erase(bhttp::field::content_length);
    h.erase(bhttp::field::content_encoding);
    // Last-Modified is dropped only when an ETag stays, so the 304 keeps one validator.
    if (!headerOf(h, bhttp::field::etag).empty()) h.erase(bhttp::field::last_modified);
    w.writeHeader(304);
}

}  // namespace

bool isZeroTime(const Time& t) { return t.isZero() || (t.unix() == 0 && t.nanos() == 0); }

bool checkPreconditions(Request& r, ResponseWriter& w, const Time& modtime, std::string& rangeHeader) {
    // If-Unmodified-Since is consulted only when If-Match is absent.
    Cond c = checkIfMatch(r, w);
    if (c == Cond::none) c = checkIfUnmodifiedSince(r, modtime);
    if (c == Cond::no) {
        w.writeHeader(412);
        return true;
    }
    switch (checkIfNoneMatch(r, w)) {
        case Cond::no:
            if (r.method == "GET" || r.method == "HEAD") {
                writeNotModified(w);
            } else {
                w.writeHeader(412);
            }
            return true;
        case Cond::none:
            // If-Modified-Since counts only without If-None-Match.
            if (checkIfModifiedSince(r, modtime) == Cond::no) {
                writeNotModified(w);
                return true;
            }
            break;
        case Cond::yes:
            break;
    }
    // Left untouched when a 412 or 304 was written. Cleared here when If-Range fails.
    rangeHeader = r.header("Range");
    if (!rangeHeader.empty() && checkIfRange(r, w, modtime) == Cond::no) rangeHeader.clear();
    return false;
}

}  // namespace selvane::http
