// Code-point helpers for title texts: the classifier and the title grouping
// work on folder and file names, which may hold any script, full-width
// punctuation or bytes that are not UTF-8 at all. Invalid bytes are carried
// through unchanged (one byte, never matched by a set), so no name loses text.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace selvane::tags {

// One decoded character: its code point (U+FFFD for an invalid byte) and
// its bytes in the text.
struct TitleChar {
    char32_t cp = 0;
    size_t pos = 0;
    size_t len = 0;
};
std::vector<TitleChar> decodeTitleChars(std::string_view s);

// U+4E00..U+9FFF.
bool isCJKCodePoint(char32_t cp);
bool containsCJK(std::string_view s);
bool containsASCIILetter(std::string_view s);
// CJK characters, ASCII digits and ASCII letters.
size_t countMeaningfulChars(std::string_view s);
size_t countCodePoints(std::string_view s);

// Lower-cases every script (the C.UTF-8 case table); invalid bytes stay.
std::string lowerTitle(std::string_view s);
// Trims the code points of set from both ends (or the right end only).
std::string trimTitleSet(std::string_view s, std::u32string_view set);
std::string trimTitleRight(std::string_view s, std::u32string_view set);
// The text split at runs of Unicode white space.
std::vector<std::string> titleFields(std::string_view s);

}  // namespace selvane::tags
