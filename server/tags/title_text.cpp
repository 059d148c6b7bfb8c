// Code-point helpers for title texts; see title_text.hpp.
#include "tags/title_text.hpp"

#include <locale.h>
#include <wctype.h>

#include "core/text.hpp"

namespace selvane::tags {

namespace {

// The white space titleFields splits at: tab through carriage return, space, NEL, no-break space,
// the ogham space, the line and paragraph separators, the narrow no-break and medium mathematical
// spaces, the ideographic space and the range U+2000..U+200A.
bool isUnicodeSpace(char32_t c) {
    switch (c) {
        case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
        case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
        case 0x202F: case 0x205F: case 0x3000:
            return true;
        default:
            return c >= 0x2000 && c <= 0x200A;
    }
}

// Encodes one code point as one to four UTF-8 bytes with no range check, so its input must already
// be a valid scalar value; U+00E9, for example, becomes 0xC3 0xA9.
void appendUTF8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// The C.UTF-8 locale's case table, made once; without it only ASCII folds.
locale_t caseLocale() {
    // The function-local static is built once, on the first call, and C++ makes that thread-safe;
    // a failed newlocale leaves a null handle that every later call returns, with no retry.
    static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    return loc;
}

char32_t lowerCodePoint(char32_t c) {
    // ASCII folds without the locale: 'Q' (0x51) plus 32 gives 'q' (0x71).
    if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
    locale_t loc = caseLocale();
    if (!loc) return c;
    return static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), loc));
}

// ch tells a decoded invalid byte (length 1) apart from a real U+FFFD in the text (three bytes),
// which is matched normally.
bool inSet(char32_t c, std::u32string_view set, const TitleChar& ch) {
    // An invalid byte decodes as U+FFFD but is never a member.
    if (c == 0xFFFD && ch.len == 1) return false;
    return set.find(c) != std::u32string_view::npos;
}

}  // namespace

// Each element keeps its byte offset and length, so callers can slice the original bytes; a text
// never decodes to more elements than it has bytes, which the reserve relies on.
std::vector<TitleChar> decodeTitleChars(std::string_view s) {
    std::vector<TitleChar> out;
    out.reserve(s.size());
    size_t i = 0;
    while (i < s.size()) {
        unsigned char b = static_cast<unsigned char>(s[i]);
        size_t n = 0;
        char32_t cp = 0;
        // A continuation byte or 0xF8..0xFF as a lead leaves n at 0, which marks the byte invalid.
        if (b < 0x80) {
            n = 1;
            cp = b;
        } else if ((b & 0xE0) == 0xC0) {
            n = 2;
            cp = b & 0x1F;
        } else if ((b & 0xF0) == 0xE0) {
            n = 3;
            cp = b & 0x0F;
        } else if ((b & 0xF8) == 0xF0) {
            n = 4;
            cp = b & 0x07;
        }
        // A sequence cut off by the end of the text is invalid.
        bool valid = n > 0 && i + n <= s.size();
        for (size_t k = 1; valid && k < n; ++k) {
            unsigned char cb = static_cast<unsigned char>(s[i + k]);
            if ((cb & 0xC0) != 0x80) valid = false;
            else cp = (cp << 6) | (cb & 0x3F);
        }
        if (valid) {
            // The minimum for each length rejects overlong forms: C0 80 decodes to 0, below 0x80.
            // Surrogates and values above U+10FFFF are rejected as well.
            static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
            if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) valid = false;
        }
        // On any failure only one byte is consumed, so decoding resynchronises at the next byte:
        // E4 41 gives U+FFFD at offset 0, then 'A' at offset 1.
        if (!valid) {
            out.push_back({0xFFFD, i, 1});
            ++i;
            continue;
        }
        out.push_back({cp, i, n});
        i += n;
    }
    return out;
}

bool isCJKCodePoint(char32_t cp) { return cp >= 0x4E00 && cp <= 0x9FFF; }

bool containsCJK(std::string_view s) {
    for (const auto& c : decodeTitleChars(s)) {
        if (isCJKCodePoint(c.cp)) return true;
    }
    return false;
}

bool containsASCIILetter(std::string_view s) {
    for (char ch : s) {
        if ((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z')) return true;
    }
    return false;
}

size_t countMeaningfulChars(std::string_view s) {
    size_t n = 0;
    for (const auto& c : decodeTitleChars(s)) {
        char32_t cp = c.cp;
        if (isCJKCodePoint(cp) || (cp >= '0' && cp <= '9') || (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z')) ++n;
    }
    return n;
}

size_t countCodePoints(std::string_view s) { return decodeTitleChars(s).size(); }

std::string lowerTitle(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (const auto& c : decodeTitleChars(s)) {
        // Invalid bytes are copied raw rather than re-encoded as U+FFFD, so the output keeps them.
        if (c.cp == 0xFFFD && c.len == 1) {
            out.append(s.substr(c.pos, 1));
            continue;
        }
        appendUTF8(out, lowerCodePoint(c.cp));
    }
    return out;
}

std::string trimTitleSet(std::string_view s, std::u32string_view set) {
    auto chars = decodeTitleChars(s);
    size_t b = 0, e = chars.size();
    while (b < e && inSet(chars[b].cp, set, chars[b])) ++b;
    while (e > b && inSet(chars[e - 1].cp, set, chars[e - 1])) --e;
    if (b == e) return "";
    // The slice runs from the first kept character's offset to the end of the last kept one, so
    // interior bytes, invalid ones included, are returned as written.
    return std::string(s.substr(chars[b].pos, chars[e - 1].pos + chars[e - 1].len - chars[b].pos));
}

std::string trimTitleRight(std::string_view s, std::u32string_view set) {
    auto chars = decodeTitleChars(s);
    size_t e = chars.size();
    while (e > 0 && inSet(chars[e - 1].cp, set, chars[e - 1])) --e;
    if (e == 0) return "";
    return std::string(s.substr(0, chars[e - 1].pos + chars[e - 1].len));
}

std::vector<std::string> titleFields(std::string_view s) {
    std::vector<std::string> out;
    std::string cur;
    bool in = false;
    for (const auto& c : decodeTitleChars(s)) {
        // An invalid byte is never a separator; it stays inside its field.
        bool space = !(c.cp == 0xFFFD && c.len == 1) && isUnicodeSpace(c.cp);
        if (space) {
            if (in) out.push_back(std::move(cur));
            cur.clear();
            in = false;
        } else {
            cur.append(s.substr(c.pos, c.len));
            in = true;
        }
    }
    // Runs of spaces, and spaces at either end, produce no empty fields: "a  b " gives {"a", "b"}.
    if (in) out.push_back(std::move(cur));
    return out;
}

}  // namespace selvane::tags
