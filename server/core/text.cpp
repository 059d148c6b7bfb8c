/*
 * Byte-level string helpers for trimming, ASCII case changes, splitting, joining, replacing,
 * number parsing, quoting and UTF-8 checks. The private decodeRune is the shared UTF-8 reader.
 * trimView, quoteGo, validUTF8 and sanitizeUTF8 step through a string by the lengths it returns,
 * and each treats a 0 as one invalid byte. Case changes touch only A-Z and a-z. parseInt64 also
 * backs the two fallback parsers, which first trim Unicode whitespace through trimView.
 */
#include "core/text.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace selvane {
namespace {

// Decodes one UTF-8 sequence at s[i]; returns its length, 0 when invalid.
size_t decodeRune(std::string_view s, size_t i, uint32_t& cp) {
    auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = b(i);
    if (c < 0x80) {
        cp = c;
        return 1;
    }
    size_t n;
    uint32_t min;
    // The lead byte's high bits give the sequence length and its payload bits. min is the smallest
    // code point that length may carry, so overlong forms are caught later; 0xC3 (110xxxxx) gives
    // n = 2 and cp = 3.
    if ((c & 0xE0) == 0xC0) {
        n = 2; cp = c & 0x1F; min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
        n = 3; cp = c & 0x0F; min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
        n = 4; cp = c & 0x07; min = 0x10000;
    } else {
        return 0;
    }
    // A sequence cut off by the end of s is invalid rather than read past the end.
    if (i + n > s.size()) return 0;
    for (size_t k = 1; k < n; ++k) {
        // Each continuation byte must match 10xxxxxx and adds six bits: for 0xC3 0xA9, cp = (3 <<
        // 6) | 0x29 = 0xE9.
        if ((b(i + k) & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (b(i + k) & 0x3F);
    }
    // Rejects overlong forms (0xC0 0x80 decodes to 0, below 0x80), values above 0x10FFFF and
    // surrogate halves.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return n;
}

bool isUnicodeSpace(uint32_t cp) {
    switch (cp) {
        case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
        case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
            return true;
        default:
            // Covers the spaces 0x2000 through 0x200A.
            return cp >= 0x2000 && cp <= 0x200A;
    }
}

}  // namespace

// The result is a view into s, valid only while s's bytes are. Trimming stops at the first invalid
// byte, so invalid UTF-8 is never removed.
std::string_view trimView(std::string_view s) {
    size_t start = 0;
    while (start < s.size()) {
        uint32_t cp;
        size_t n = decodeRune(s, start, cp);
        if (n == 0 || !isUnicodeSpace(cp)) break;
        start += n;
    }
    size_t end = s.size();
    while (end > start) {
        // Step back to the start of the last rune.
        size_t k = end - 1;
        while (k > start && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80 && end - k < 4) --k;
        uint32_t cp;
        size_t n = decodeRune(s, k, cp);
        // The rune must end exactly at end. For "x" followed by E3 80 80, k backs up from 3 to 1,
        // decodes three bytes, and 1 + 3 == 4, so end becomes 1.
        if (n == 0 || k + n != end || !isUnicodeSpace(cp)) break;
        end = k;
    }
    return s.substr(start, end - start);
}

std::string trim(std::string_view s) { return std::string(trimView(s)); }
bool isBlank(std::string_view s) { return trimView(s).empty(); }

std::string toLower(std::string_view s) {
    std::string out(s);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string toUpper(std::string_view s) {
    std::string out(s);
    for (auto& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

// Only ASCII letters fold, so "É" and "é" compare unequal.
bool equalFold(std::string_view a, std::string_view b) { return a.size() == b.size() && toLower(a) == toLower(b); }
bool startsWith(std::string_view s, std::string_view p) { return s.starts_with(p); }
bool endsWith(std::string_view s, std::string_view p) { return s.ends_with(p); }
bool contains(std::string_view s, std::string_view p) { return s.find(p) != std::string_view::npos; }

// An empty separator yields s whole. Adjacent, leading or trailing separators yield empty parts:
// split("a::b", ":") gives "a", "", "b", and split("", ":") gives one empty string.
std::vector<std::string> split(std::string_view s, std::string_view sep) {
    std::vector<std::string> out;
    if (sep.empty()) {
        out.emplace_back(s);
        return out;
    }
    size_t pos = 0;
    for (;;) {
        size_t k = s.find(sep, pos);
        if (k == std::string_view::npos) {
            out.emplace_back(s.substr(pos));
            return out;
        }
        out.emplace_back(s.substr(pos, k - pos));
        pos = k + sep.size();
    }
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
    std::string out;
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i) out += sep;
        out += parts[i];
    }
    return out;
}

std::string replaceAll(std::string_view s, std::string_view from, std::string_view to) {
    // An empty pattern would match at the same position forever, so s is returned unchanged.
    if (from.empty()) return std::string(s);
    std::string out;
    size_t pos = 0;
    for (;;) {
        // Matches are taken left to right without overlap: replaceAll("aaa", "aa", "b") gives
        // "ba".
        size_t k = s.find(from, pos);
        if (k == std::string_view::npos) break;
        out.append(s.substr(pos, k - pos));
        out.append(to);
        pos = k + from.size();
    }
    out.append(s.substr(pos));
    return out;
}

std::optional<int64_t> parseInt64(std::string_view s) {
    if (s.empty()) return std::nullopt;
    bool neg = false;
    // The sign is handled here because from_chars into an unsigned value accepts none. Leading
    // spaces and trailing junk such as "12x" fail the check below.
    if (s[0] == '+' || s[0] == '-') {
        neg = s[0] == '-';
        s.remove_prefix(1);
        if (s.empty() || s[0] == '+' || s[0] == '-') return std::nullopt;
    }
    uint64_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    if (neg) {
        // A magnitude of INT64_MAX + 1 is allowed only when negative, so "-9223372036854775808"
        // wraps through 0 - v to INT64_MIN.
        if (v > static_cast<uint64_t>(INT64_MAX) + 1) return std::nullopt;
        return static_cast<int64_t>(0 - v);
    }
    if (v > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<int64_t>(v);
}

std::optional<double> parseDouble(std::string_view s) {
    if (s.empty()) return std::nullopt;
    // from_chars accepts no '+', so one is dropped. Overflow, infinities and NaN all give nullopt.
    if (s[0] == '+') s.remove_prefix(1);
    double v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size() || !std::isfinite(v)) return std::nullopt;
    return v;
}

// Wraps s in double quotes. Each invalid byte becomes \xNN, and common controls get their letter
// escapes. Other valid runes are copied as their original bytes, so "a", a quote and byte 1 give
// "a\"\x01" inside the quotes.
std::string quoteGo(std::string_view s) {
    std::string out = "\"";
    size_t i = 0;
    while (i < s.size()) {
        uint32_t cp;
        size_t n = decodeRune(s, i, cp);
        if (n == 0) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(s[i]));
            out += buf;
            ++i;
            continue;
        }
        switch (cp) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\a': out += "\\a"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\v': out += "\\v"; break;
            default:
                // Only code points below 0x20 and 0x7F are hex-escaped; a two-byte control such as
                // 0x85 is copied raw.
                if (cp < 0x20 || cp == 0x7F) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\x%02x", cp);
                    out += buf;
                } else {
                    out.append(s.substr(i, n));
                }
        }
        i += n;
    }
    out += '"';
    return out;
}

// {"a", "b c"} gives ["a" "b c"].
std::string quoteGoList(const std::vector<std::string>& items) {
    std::string out = "[";
    for (size_t i = 0; i < items.size(); ++i) {
        if (i) out += ' ';
        out += quoteGo(items[i]);
    }
    out += ']';
    return out;
}

bool validUTF8(std::string_view s) {
    for (size_t i = 0; i < s.size();) {
        uint32_t cp;
        size_t n = decodeRune(s, i, cp);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::string sanitizeUTF8(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
        uint32_t cp;
        size_t n = decodeRune(s, i, cp);
        if (n == 0) {
            // Each bad byte gets its own replacement and decoding resumes at the next byte, so a
            // two-byte fragment E3 80 becomes two replacements.
            out += "\xEF\xBF\xBD";
            ++i;
        } else {
            out.append(s.substr(i, n));
            i += n;
        }
    }
    return out;
}

std::string hexEncode(std::string_view bytes) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char b : bytes) {
        // Lower-case, high nibble first: "\x0f\xa0" gives "0fa0".
        out += kHex[b >> 4];
        out += kHex[b & 15];
    }
    return out;
}

std::string formatFixed(double v, int decimals) {
    char buf[64];
    // Rounds as printf does: formatFixed(3.14159, 2) gives "3.14".
    std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
    return buf;
}

int64_t parsePositiveInt(std::string_view text, int64_t fallback) {
    // " 12 " gives 12. Zero, negatives and unparsable text give fallback.
    auto v = parseInt64(trimView(text));
    if (!v || *v < 1) return fallback;
    return *v;
}

int64_t parseInt64WithFallback(std::string_view text, int64_t fallback) {
    // Unlike parsePositiveInt, zero and negatives pass: "-3" gives -3.
    auto v = parseInt64(trimView(text));
    return v ? *v : fallback;
}

}  // namespace selvane
