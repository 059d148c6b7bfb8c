// The video name classifier and its built-in tables; see
// video_name_classifier.hpp.
#include "tags/video_name_classifier.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <map>
#include <memory>

#include "core/fs_paths.hpp"
#include "core/text.hpp"
#include "tags/title_text.hpp"

namespace selvane::tags {

namespace {

// The label trim includes the space and the full-width colon. The token trim leaves out the space,
// since tokens are already split at white space.
constexpr std::u32string_view kLabelTrim = U" -_:：.";
constexpr std::u32string_view kTokenTrim = U"-_:：.";
constexpr std::u32string_view kTailTrim = U"：:- ";

// Download-site names and slogans that are noise in a title: the domain
// labels are compared lower-cased, the Chinese names as written. The list is
// ours to tune; it only has to name sites whose tags show up in file names.
constexpr std::array<std::string_view, 5> kSiteDomainNoise = {"dytt8", "dygod", "btbtt", "piaohua", "mp4ba"};
// These Chinese names feed noiseWords and are also matched as substrings of a token as written.
constexpr std::array<std::string_view, 4> kSiteChineseNoise = {"电影天堂", "阳光电影", "最新电影下载", "高清电影下载"};
// Matched as substrings of a lower-cased token in videoNameTokenLooksNoisy, separately from the
// noiseWords list.
constexpr std::array<std::string_view, 4> kSiteDomainWords = {"dytt8", "dygod", "piaohua", "mp4ba"};

// Removed as literal substrings, in list order, by cleanVideoNameCategoryText through noiseWords.
constexpr std::array<std::string_view, 27> kCommonNoise = {
    "蓝光", "高清", "国粤英3语", "国英双语", "国粤双语", "中文字幕", "中英字幕", "简繁英", "中字",
    "双字", "双语", "三语", "国语", "粤语", "英语", "中英", "无字", "无字幕", "国英", "国粤",
    "国粤英", "精校版", "重制版", "重置版", "加长版", "未删减版", "导演剪辑版"};

// Each canonical name is also listed among its own sources, so it maps to itself.
struct AliasRow {
    std::string_view canonical;
    std::vector<std::string_view> sources;
};

struct Tables {
    // Capture 1 is the bracket's content. The opening and closing characters need not be of the
    // same style: "[x)" matches too.
    RE2 bracket{R"([\[\(【（]([^\]\)】）]+)[\]\)】）])"};
    RE2 space{R"(\s+)"};
    // A year needs a separator or a text edge on both sides, which is why callers pad the text
    // with spaces before testing a lone "2019".
    RE2 year{R"((?i)(?:^|[\s._-])(?:19|20)\d{2}(?:$|[\s._-]))"};
    // Matched unanchored, so a word that merely contains a short alternative such as "hd" or "bd"
    // also matches.
    RE2 releaseTag{
        R"((?i)(?:2160|1080|720|576|480)p|(?:\d{3,4})x(?:\d{3,4})|blu[- ]?ray|web[- .]?dl|webrip|hdrip|bdrip|remux|uhd|bd|hd|dvd|x264|x265|h264|h265|hevc|aac\d*|dts|atmos|sample|fgt|vxt|prime|hotweb|mnhd)"};
    RE2 languageTag{
        "(?:国粤英3语|国英双语|国粤双语|中文字幕|中英字幕|[国粤英中日法德韩泰简繁]{1,6}[0-9一二三四五六七八九十]*语|[国粤英中日法德韩泰简繁]{1,6}字幕|双语|三语|双字|中字|无字幕|无字)"};
    RE2 episodeSuffix{
        R"((?i)(?:第\s*\d+\s*[集话期篇部]|第\s*[一二三四五六七八九十]+\s*[集话期篇部]|第\s*\d+\s*季|第\s*[一二三四五六七八九十]+\s*季|s\d+\s*e\d+|ep?\s*\d+)$)"};
    RE2 rangeSuffix{R"(\d{1,3}\s*-\s*\d{1,3}$)"};
    // The lazy head makes the tail take the last one to three digits or one to five i/v/x letters
    // under FullMatch: "Toy Story 3" gives the head "Toy Story " and the tail "3".
    RE2 sequenceTail{R"((?i)(.*?)(\d{1,3}|[ivx]{1,5})$)"};
    RE2 domainWord{R"((?i)^(?:www|com|net|org|cn|cc|tv|info|me|top|xyz|vip|biz|app|io|co|site)$)"};
    RE2 languageToken{
        "^(?:国|粤|英|中|国英|国粤|国粤英|国语|粤语|英语|中字|双字|双语|三语|国英双语|国粤双语|国粤英3语|中文字幕|中英字幕|简繁英|无字|无字幕)$"};
    RE2 extensionToken{R"((?i)^(?:mp4|mkv|avi|rmvb|wmv|mov|flv|ts)$)"};
    RE2 numberToken{R"(^\d{3,4}$)"};
    RE2 languageWord{R"((?i)^(?:chinese|english|mandarin|cantonese|sub|subs|subbed)$)"};
    RE2 editionToken{"^(?:加长版|未删减版|导演剪辑版|完整版|修复版|特别版)$"};

    std::vector<std::string> noiseWords;  // in list order
    // Keys are normalizeCompactTitle forms, the same form resolveBuiltInTitleAlias looks up.
    // std::less<> allows lookup without building a string key, and a later row overwrites a
    // duplicate key.
    std::map<std::string, std::string, std::less<>> aliases;  // compact source -> canonical

    Tables() {
        noiseWords.push_back("www.");
        for (auto w : kSiteDomainNoise) noiseWords.emplace_back(w);
        for (auto w : kSiteChineseNoise) noiseWords.emplace_back(w);
        for (auto w : kCommonNoise) noiseWords.emplace_back(w);
        const std::vector<AliasRow> rows = {
            {"纸牌屋", {"纸牌屋", "house of cards"}},
            {"哪吒", {"哪吒", "哪吒之魔童降世", "ne zha", "nezha"}},
            {"寻梦环游记", {"寻梦环游记", "coco"}},
            {"疯狂动物城", {"疯狂动物城", "zootopia"}},
            {"飞屋环游记", {"飞屋环游记", "up"}},
            {"头脑特工队", {"头脑特工队", "inside out"}},
            {"超人总动员", {"超人总动员", "the incredibles", "incredibles"}},
            {"玩具总动员", {"玩具总动员", "toy story"}},
            {"冰雪奇缘", {"冰雪奇缘", "frozen"}},
            {"花木兰", {"花木兰", "mulan"}},
            {"魔戒", {"魔戒", "the lord of the rings", "lord of the rings"}},
            {"霍比特人", {"霍比特人", "the hobbit"}},
            {"鹬", {"鹬", "piper"}},
        };
        for (const auto& row : rows) {
            // "house of cards" is stored under the key "houseofcards".
            for (auto src : row.sources) aliases[normalizeCompactTitle(src)] = std::string(row.canonical);
        }
    }
};

// Built on first use and only read afterwards, so all callers share one set of compiled
// expressions.
const Tables& tables() {
    static const Tables t;
    return t;
}

bool partial(const RE2& re, std::string_view text) { return RE2::PartialMatch(text, re); }

std::string replaceEvery(std::string text, const RE2& re, std::string_view with) {
    RE2::GlobalReplace(&text, re, with);
    return text;
}

// Only the first match is removed; the suffix patterns it serves are anchored at the end, so there
// is at most one.
std::string deleteFirst(std::string text, const RE2& re) {
    RE2::Replace(&text, re, "");
    return text;
}

std::string asciiUpper(std::string_view s) { return toUpper(s); }

}  // namespace

// Yields the folder names between the library and the current path, outermost first and marked as
// directories, then the file name last, which is not a directory.
std::vector<VideoNameCategoryCandidate> videoNameCategoryCandidates(std::string_view fileName,
                                                                    std::string_view currentPath,
                                                                    std::string_view libraryPath) {
    std::vector<VideoNameCategoryCandidate> out;
    std::string current = trim(currentPath);
    std::string library = trim(libraryPath);
    if (!current.empty() && !library.empty()) {
        std::string base = cleanPath(library);
        std::string target = cleanPath(current);
        // Folder names compare without regard to case, as on the desktop's
        // file systems; a relative and an absolute path have no relation.
        if (isAbsolutePath(base) == isAbsolutePath(target)) {
            auto be = pathElements(base);
            auto te = pathElements(target);
            size_t common = 0;
            while (common < be.size() && common < te.size() && lowerTitle(be[common]) == lowerTitle(te[common])) {
                ++common;
            }
            std::vector<std::string> rel;
            bool ok = true;
            for (size_t i = common; i < be.size(); ++i) {
                // A ".." among the base elements that remain makes the relative path impossible to
                // name, so no folder candidates are produced.
                if (be[i] == "..") ok = false;  // the base climbs above what we can name
                rel.emplace_back("..");
            }
            for (size_t i = common; i < te.size(); ++i) rel.emplace_back(te[i]);
            if (ok && !rel.empty()) {
                // Backslashes become slashes, so Windows separators inside an element also split
                // it.
                std::string joined = replaceAll(join(rel, "/"), "\\", "/");
                auto parts = split(joined, "/");
                // The last element of the relative path is dropped: for the library "/lib" and
                // "/lib/Show/S1/x.mkv", the folder candidates are "Show" and "S1".
                parts.pop_back();
                for (const auto& p : parts) {
                    std::string t = trim(p);
                    if (!t.empty()) out.push_back({t, true});
                }
            }
        }
    }
    out.push_back({std::string(fileName), false});
    return out;
}

bool videoNameBracketContentLooksNoisy(std::string_view content) {
    if (content.empty()) return true;
    const auto& t = tables();
    std::string lower = lowerTitle(content);
    if (partial(t.releaseTag, lower)) return true;
    // The padding lets a year that fills the whole content match the separator-bounded pattern.
    if (partial(t.year, " " + lower + " ")) return true;
    for (const auto& w : t.noiseWords) {
        if (contains(lower, lowerTitle(w))) return true;
    }
    return false;
}

std::string softCleanVideoNameCategoryText(std::string_view text) {
    const auto& t = tables();
    std::string s = trim(text);
    if (s.empty()) return "";
    // An extension is cut only when no slash or backslash follows the last dot.
    if (auto dot = s.rfind('.'); dot != std::string::npos) {
        if (s.find_first_of("/\\", dot) == std::string::npos) s.resize(dot);
    }
    // Leading noisy brackets are removed one at a time. The loop stops at the first bracket whose
    // content is not noisy, even if noisy ones follow it. For
    // "[电影天堂www.dytt8.net]Zootopia.2016.1080p.mkv" it leaves "Zootopia.2016.1080p", which the
    // separator pass turns into "Zootopia 2016 1080p".
    for (;;) {
        re2::StringPiece groups[2];
        if (!t.bracket.Match(s, 0, s.size(), RE2::UNANCHORED, groups, 2)) break;
        if (!videoNameBracketContentLooksNoisy(trim(std::string_view(groups[1].data(), groups[1].size())))) break;
        // The match points into s, so the offset is taken from the pointers; s is searched again
        // on each pass because it changes.
        size_t at = static_cast<size_t>(groups[0].data() - s.data());
        s.replace(at, groups[0].size(), " ");
        s = trim(s);
    }
    for (std::string_view sep : {"_", ".", "[", "]", "【", "】", "(", ")", "（", "）"}) s = replaceAll(s, sep, " ");
    s = replaceEvery(std::move(s), t.space, " ");
    return trimTitleSet(s, kLabelTrim);
}

bool videoNameTokenLooksNoisy(std::string_view token) {
    const auto& t = tables();
    std::string tok = trimTitleSet(trim(token), kTokenTrim);
    if (tok.empty()) return true;
    std::string lower = lowerTitle(tok);
    if (partial(t.releaseTag, lower) || partial(t.year, " " + lower + " ") || partial(t.domainWord, lower) ||
        partial(t.extensionToken, lower) || partial(t.languageWord, lower) || partial(t.numberToken, tok)) {
        return true;
    }
    // A single ASCII letter, one byte long, counts as noise.
    if (tok.size() == 1 && ((tok[0] >= 'a' && tok[0] <= 'z') || (tok[0] >= 'A' && tok[0] <= 'Z'))) return true;
    if (contains(lower, "www")) return true;
    for (auto w : kSiteDomainWords) {
        if (contains(lower, w)) return true;
    }
    for (auto w : kSiteChineseNoise) {
        if (contains(tok, w)) return true;
    }
    return partial(t.languageToken, tok) || partial(t.editionToken, tok);
}

// Strips, in order, years, release tags, language tags, then each noise word as written and in its
// toUpper form, and finally drops noisy tokens. "Zootopia 2016 1080p" loses " 2016 " and then
// "1080p", leaving "Zootopia".
std::string cleanVideoNameCategoryText(std::string_view text) {
    const auto& t = tables();
    std::string s = softCleanVideoNameCategoryText(text);
    if (s.empty()) return "";
    s = replaceEvery(std::move(s), t.year, " ");
    s = replaceEvery(std::move(s), t.releaseTag, " ");
    s = replaceEvery(std::move(s), t.languageTag, " ");
    for (const auto& w : t.noiseWords) {
        s = replaceAll(s, w, " ");
        s = replaceAll(s, asciiUpper(w), " ");
    }
    std::vector<std::string> kept;
    for (auto& tok : titleFields(s)) {
        if (!videoNameTokenLooksNoisy(tok)) kept.push_back(std::move(tok));
    }
    s = replaceEvery(join(kept, " "), t.space, " ");
    return trimTitleSet(s, kLabelTrim);
}

double videoNameNoisyTokenFraction(std::string_view text) {
    auto fields = titleFields(trim(text));
    // A text with no fields counts as wholly noisy.
    if (fields.empty()) return 1.0;
    size_t noisy = 0;
    for (const auto& f : fields) {
        if (videoNameTokenLooksNoisy(f)) ++noisy;
    }
    return static_cast<double>(noisy) / static_cast<double>(fields.size());
}

// Only I, V and X in either case count; "mix" fails because of the m.
bool isRomanNumeral(std::string_view text) {
    if (text.empty()) return false;
    for (const auto& c : decodeTitleChars(text)) {
        char32_t u = (c.cp >= 'a' && c.cp <= 'z') ? c.cp - 32 : c.cp;
        if (u != 'I' && u != 'V' && u != 'X') return false;
    }
    return true;
}

// A tail of at most two bytes is accepted after a head that holds CJK ("哪吒2" becomes "哪吒");
// otherwise only Roman numerals count, so "Toy Story 3" keeps its 3.
bool videoNameTailLooksLikeSequence(std::string_view head, std::string_view tail) {
    if (head.empty() || tail.empty()) return false;
    if (tail.size() <= 2 && containsCJK(head)) return true;
    return isRomanNumeral(tail);
}

std::string stripVideoNameSequenceSuffix(std::string_view text) {
    const auto& t = tables();
    std::string s = trim(text);
    if (s.empty()) return "";
    // Episode markers go first, then a numeric range, then a sequence tail: "Rocky IV" gives the
    // head "Rocky " and the tail "IV", and the result is "Rocky".
    s = deleteFirst(std::move(s), t.episodeSuffix);
    s = trim(deleteFirst(std::move(s), t.rangeSuffix));
    std::string result = s;
    std::string head, tail;
    if (RE2::FullMatch(s, t.sequenceTail, &head, &tail)) {
        std::string h = trim(trimTitleRight(head, kTailTrim));
        std::string k = trim(tail);
        if (!h.empty() && videoNameTailLooksLikeSequence(h, k)) result = h;
    }
    return trim(trimTitleRight(result, kTailTrim));
}

// At least two CJK characters, ASCII letters or digits: "哪吒" qualifies, "A" does not.
bool videoNameLooksMeaningful(std::string_view text) { return countMeaningfulChars(trim(text)) >= 2; }

std::string normalizeVideoNameCategoryLabel(std::string_view text) {
    std::string c = cleanVideoNameCategoryText(text);
    if (c.empty()) return "";
    std::string s = stripVideoNameSequenceSuffix(c);
    // When stripping empties the text, the cleaned text is kept instead.
    if (s.empty()) s = c;
    s = trimTitleSet(s, kLabelTrim);
    return videoNameLooksMeaningful(s) ? s : "";
}

bool videoNameCandidateStartsWithTitle(std::string_view candidate, std::string_view raw) {
    std::string a = normalizeCompactTitle(candidate);
    // Both sides are compared in compact form, so "up" is a prefix of "Up.2009".
    std::string b = normalizeCompactTitle(softCleanVideoNameCategoryText(raw));
    return !a.empty() && !b.empty() && b.starts_with(a);
}

// Starts at 0.60 for a directory and 0.50 for a file, then adjusts and clamps to [0, 1]. For the
// file "Zootopia.2016.1080p.mkv" with the label "Zootopia": 8 of 17 meaningful characters gives a
// ratio of 0.47 and +0.04, no noisy tokens add +0.10, and the single token is longer than three
// bytes, so the score is 0.64.
double scoreVideoNameCategoryGuess(std::string_view raw, bool isDirectory, std::string_view label,
                                   std::string_view soft) {
    double score = isDirectory ? 0.60 : 0.50;
    std::string x(label);
    if (x.empty()) {
        x = std::string(soft);
        score -= 0.18;
    }
    if (x.empty()) return 0;
    // j counts the meaningful characters of the softly cleaned raw name, so the ratio measures how
    // much of it the label kept.
    size_t j = countMeaningfulChars(softCleanVideoNameCategoryText(raw));
    size_t n = countMeaningfulChars(x);
    if (j > 0) {
        double r = static_cast<double>(n) / static_cast<double>(j);
        if (r >= 0.9) score += 0.16;
        else if (r >= 0.65) score += 0.10;
        else if (r >= 0.45) score += 0.04;
        else if (r < 0.3) score -= 0.18;
    }
    if (!soft.empty() && x == soft) score += 0.08;
    double f = videoNameNoisyTokenFraction(x);
    if (f == 0) score += 0.10;
    else if (f > 0.34) score -= 0.20;
    else if (f > 0.18) score -= 0.08;
    if (containsCJK(x)) {
        if (countCodePoints(x) >= 2) score += 0.08;
    } else {
        auto tokens = titleTokens(x);
        // Several tokens add to the score. A lone token of at most three bytes is raised when the
        // raw name starts with it and is lowered otherwise, more when it has at most two bytes and
        // the name has seven or more meaningful characters.
        if (tokens.size() >= 2) {
            score += 0.08;
        } else if (tokens.size() == 1 && tokens[0].size() <= 3) {
            if (videoNameCandidateStartsWithTitle(x, raw)) score += 0.22;
            else if (tokens[0].size() <= 2 && j >= 7) score -= 0.18;
            else score -= 0.06;
        }
    }
    return std::clamp(score, 0.0, 1.0);
}

VideoNameCategoryGuess buildVideoNameCategoryGuess(std::string_view text, bool isDirectory) {
    std::string soft = trimTitleSet(stripVideoNameSequenceSuffix(softCleanVideoNameCategoryText(text)), kLabelTrim);
    if (!videoNameLooksMeaningful(soft)) soft.clear();
    VideoNameCategoryGuess g;
    g.label = normalizeVideoNameCategoryLabel(text);
    // The soft text becomes the alternative only when it differs from the label and at most 0.34
    // of its tokens are noisy.
    if (!soft.empty() && soft != g.label && videoNameNoisyTokenFraction(soft) <= 0.34) g.alternative = soft;
    g.score = scoreVideoNameCategoryGuess(text, isDirectory, g.label, soft);
    g.isDirectory = isDirectory;
    return g;
}

// A guess with no text never wins and always beats an empty best. After that, ties go to exact
// score equality, then to a directory, then to the shorter text in code points.
bool betterVideoNameCategoryGuess(const VideoNameCategoryGuess& candidate, const VideoNameCategoryGuess& best) {
    if (candidate.label.empty() && candidate.alternative.empty()) return false;
    if (best.label.empty() && best.alternative.empty()) return true;
    if (candidate.score != best.score) return candidate.score > best.score;
    if (candidate.isDirectory != best.isDirectory) return candidate.isDirectory;
    auto text = [](const VideoNameCategoryGuess& g) { return g.label.empty() ? g.alternative : g.label; };
    return countCodePoints(text(candidate)) < countCodePoints(text(best));
}

std::pair<std::string, std::string> classifyVideoNameCategory(std::string_view fileName, std::string_view currentPath,
                                                              std::string_view libraryPath) {
    VideoNameCategoryGuess best;
    for (const auto& cand : videoNameCategoryCandidates(fileName, currentPath, libraryPath)) {
        auto g = buildVideoNameCategoryGuess(cand.text, cand.isDirectory);
        if (g.label.empty() && g.alternative.empty()) continue;
        if (betterVideoNameCategoryGuess(g, best)) best = std::move(g);
    }
    std::string chosen;
    // The label wins only when its score reaches 0.58; otherwise the alternative is used, and with
    // no alternative the label is used whatever its score.
    if (!best.label.empty() && best.score >= 0.58) chosen = best.label;
    else if (!best.alternative.empty()) chosen = best.alternative;
    else chosen = best.label;
    if (chosen.empty()) return {std::string(kFallbackCategoryKey), std::string(kFallbackCategoryLabel)};
    return {chosen, chosen};
}

// Orders by count descending, then by lower-cased label, then by byte order; it returns 0 only for
// equal counts and equal labels.
int compareVideoNameCategories(const VideoNameCategoryRecord& a, const VideoNameCategoryRecord& b) {
    if (a.count != b.count) return b.count > a.count ? 1 : -1;
    if (a.label == b.label) return 0;
    std::string la = lowerTitle(a.label), lb = lowerTitle(b.label);
    if (la != lb) return la < lb ? -1 : 1;
    return a.label < b.label ? -1 : 1;
}

void sortVideoNameCategories(std::vector<VideoNameCategoryRecord>& categories) {
    std::sort(categories.begin(), categories.end(), [](const auto& a, const auto& b) {
        return compareVideoNameCategories(a, b) < 0;
    });
}

// Lower-cases and then drops spaces, dots, underscores, hyphens and both colons, so "Toy Story"
// and "toy-story" both give "toystory".
std::string normalizeCompactTitle(std::string_view text) {
    std::string s = lowerTitle(trim(text));
    for (std::string_view drop : {" ", ".", "_", "-", "：", ":"}) s = replaceAll(s, drop, "");
    return s;
}

// Tokens are runs of lower-case ASCII letters, digits and CJK characters; any other character,
// non-ASCII letters included, ends a run. A run holding CJK yields its CJK characters one by one
// and drops its ASCII, and a run of digits only is dropped. "哪吒2 the movie 2019" gives 哪, 吒, the,
// movie.
std::vector<std::string> titleTokens(std::string_view text) {
    std::vector<std::string> out;
    std::string lower = lowerTitle(text);
    auto flush = [&](std::string& field, bool hasCJK) {
        if (field.empty()) return;
        if (hasCJK) {
            for (const auto& c : decodeTitleChars(field)) {
                if (isCJKCodePoint(c.cp)) out.push_back(field.substr(c.pos, c.len));
            }
        } else if (!parseInt64(field) || field.find_first_not_of("0123456789") != std::string::npos) {
            out.push_back(field);
        }
        field.clear();
    };
    std::string field;
    bool hasCJK = false;
    for (const auto& c : decodeTitleChars(lower)) {
        bool cjk = isCJKCodePoint(c.cp);
        bool alnum = (c.cp >= 'a' && c.cp <= 'z') || (c.cp >= '0' && c.cp <= '9');
        if (cjk || alnum) {
            field.append(lower, c.pos, c.len);
            hasCJK = hasCJK || cjk;
        } else {
            flush(field, hasCJK);
            hasCJK = false;
        }
    }
    flush(field, hasCJK);
    return out;
}

BuiltInTitleAlias resolveBuiltInTitleAlias(std::string_view text) {
    const auto& t = tables();
    auto it = t.aliases.find(normalizeCompactTitle(text));
    if (it == t.aliases.end()) return {};
    // The first value is the canonical name's compact form. A miss returns the default-constructed
    // alias.
    return {normalizeCompactTitle(it->second), it->second, true};
}

}  // namespace selvane::tags
