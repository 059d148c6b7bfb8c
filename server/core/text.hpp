// Text helpers with the server's semantics: Unicode white space (U+3000
// included) for trimming, ASCII lower-casing, double-quoted string quoting.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace selvane {

std::string_view trimView(std::string_view s);
std::string trim(std::string_view s);
bool isBlank(std::string_view s);
std::string toLower(std::string_view s);
std::string toUpper(std::string_view s);
bool equalFold(std::string_view a, std::string_view b);
bool startsWith(std::string_view s, std::string_view prefix);
bool endsWith(std::string_view s, std::string_view suffix);
bool contains(std::string_view s, std::string_view part);
std::vector<std::string> split(std::string_view s, std::string_view sep);
std::string join(const std::vector<std::string>& parts, std::string_view sep);
std::string replaceAll(std::string_view s, std::string_view from, std::string_view to);

// Whole text as a base-10 int64 with an optional sign; nullopt otherwise.
std::optional<int64_t> parseInt64(std::string_view s);
// A finite double from the whole text; nullopt otherwise.
std::optional<double> parseDouble(std::string_view s);

// One string in double quotes, with backslash escapes and \n for a line break.
std::string quoteGo(std::string_view s);
// A string list quoted item by item: [“a” “b”].
std::string quoteGoList(const std::vector<std::string>& items);

// Replaces every invalid UTF-8 byte by U+FFFD.
std::string sanitizeUTF8(std::string_view s);
bool validUTF8(std::string_view s);

// Lower-case hexadecimal of raw bytes (digests, random tokens).
std::string hexEncode(std::string_view bytes);
inline std::string hexEncode(const unsigned char* p, size_t n) {
    return hexEncode(std::string_view(reinterpret_cast<const char*>(p), n));
}

// "%.3f"-style formatting without locale surprises.
std::string formatFixed(double v, int decimals);

// Trimmed base-10 integer >= 1, else fallback.
int64_t parsePositiveInt(std::string_view text, int64_t fallback);
// Trimmed base-10 int64 (any sign), else fallback.
int64_t parseInt64WithFallback(std::string_view text, int64_t fallback);

}  // namespace selvane
