// The name category of one video: a short title taken from the folders that
// hold it or from its file name, with extensions, release, language and
// year tags, site names, episode markers and sequel numbers taken off, so a
// folder "复仇者联盟" and a file "复仇者联盟2.mp4" land in one category. Also
// the order categories are listed in and the built-in title data (patterns,
// noise words, title aliases) that the title grouping shares.
//
// Everything here is a pure function over tables built once on first use;
// safe from any number of threads. No input fails: the worst outcome is the
// fallback category ("#", "其他").
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/requests.hpp"

namespace selvane::tags {

using VideoNameCategoryRecord = api::VideoNameCategoryRecord;

inline constexpr std::string_view kFallbackCategoryKey = "#";
inline constexpr std::string_view kFallbackCategoryLabel = "其他";

struct VideoNameCategoryCandidate {
    std::string text;
    bool isDirectory = false;
};

struct VideoNameCategoryGuess {
    std::string label;        // strongly cleaned title; may be empty
    std::string alternative;  // softly cleaned title when it qualifies
    double score = 0;
    bool isDirectory = false;
};

// (key, label) of a video from its stored file name, current path and
// library root, in that order.
std::pair<std::string, std::string> classifyVideoNameCategory(std::string_view fileName, std::string_view currentPath,
                                                              std::string_view libraryPath);
std::vector<VideoNameCategoryCandidate> videoNameCategoryCandidates(std::string_view fileName,
                                                                    std::string_view currentPath,
                                                                    std::string_view libraryPath);
VideoNameCategoryGuess buildVideoNameCategoryGuess(std::string_view text, bool isDirectory);
bool betterVideoNameCategoryGuess(const VideoNameCategoryGuess& candidate, const VideoNameCategoryGuess& best);
double scoreVideoNameCategoryGuess(std::string_view raw, bool isDirectory, std::string_view label,
                                   std::string_view soft);
std::string softCleanVideoNameCategoryText(std::string_view text);
std::string cleanVideoNameCategoryText(std::string_view text);
std::string normalizeVideoNameCategoryLabel(std::string_view text);
std::string stripVideoNameSequenceSuffix(std::string_view text);
bool videoNameTailLooksLikeSequence(std::string_view head, std::string_view tail);
bool isRomanNumeral(std::string_view text);
bool videoNameLooksMeaningful(std::string_view text);
bool videoNameBracketContentLooksNoisy(std::string_view content);
bool videoNameTokenLooksNoisy(std::string_view token);
double videoNameNoisyTokenFraction(std::string_view text);
bool videoNameCandidateStartsWithTitle(std::string_view candidate, std::string_view raw);

// Negative when a sorts first: larger counts first, then lower-cased labels
// ascending, then the labels' bytes, so the order is a strict weak ordering
// and labels that differ only in case keep a fixed order.
int compareVideoNameCategories(const VideoNameCategoryRecord& a, const VideoNameCategoryRecord& b);
void sortVideoNameCategories(std::vector<VideoNameCategoryRecord>& categories);

// Trimmed, lower-cased (all scripts), without " ", ".", "_", "-", "：", ":".
std::string normalizeCompactTitle(std::string_view text);
// Lower-cased fields of ASCII letters, digits and CJK characters; each CJK
// character is a token of its own, plain numbers are dropped.
std::vector<std::string> titleTokens(std::string_view text);

struct BuiltInTitleAlias {
    std::string compactCanonical;
    std::string canonical;
    bool found = false;
};
BuiltInTitleAlias resolveBuiltInTitleAlias(std::string_view text);

}  // namespace selvane::tags
