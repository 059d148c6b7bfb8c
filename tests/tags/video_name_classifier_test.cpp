/*
 * Tests how a video's file name and folders become a category key and label, plus the title text
 * helpers behind them. classify() takes a path relative to "/lib", passes its last element as the
 * name along with the full path and the root, and returns the key and label. The cases pin labels,
 * the 其他 fallback whose key is "#", guess scores, handling of odd text, the built-in alias table,
 * tokenization and the category order.
 */
#include <gtest/gtest.h>

#include "tags/title_text.hpp"
#include "tags/video_name_classifier.hpp"

namespace selvane::tags {
namespace {

// Paths are relative to the library root "/lib"; the file name is the last
// element.
std::pair<std::string, std::string> classify(const std::string& relative) {
    // A path without a slash is itself the file name.
    auto slash = relative.rfind('/');
    std::string name = slash == std::string::npos ? relative : relative.substr(slash + 1);
    return classifyVideoNameCategory(name, "/lib/" + relative, "/lib");
}

TEST(VideoNameClassifier, ClassifiesRelativePaths) {
    struct Case {
        std::string path;
        std::string label;  // key equals label except for the fallback
    };
    // Numbered titles keep or lose their digits by the rules, e.g. 复仇者联盟2 becomes 复仇者联盟 while
    // 复仇者联盟100 stays whole. Bare resolution tags fall back to 其他, and a path climbing above the
    // root is labelled by the folder it reaches.
    const Case cases[] = {
        {"", "其他"},
        {"A.mp4", "其他"},
        {"1080p.mkv", "其他"},
        {"复仇者联盟2.mp4", "复仇者联盟"},
        {"复仇者联盟100.mp4", "复仇者联盟100"},
        {"[Show Name][01][1080p].mkv", "Show Nam"},
        {"Friends/Season 1/S01E02.mkv", "Friends"},
        {"纸牌屋/纸牌屋 第01集.mp4", "纸牌屋"},
        {"Up.mp4", "Up"},
        {"Movie 2.mp4", "Mo"},
        {"Taxi.mp4", "Ta"},
        {"Top 10.mp4", "10"},
        {"Mr. Bean.mp4", "Mr Bean"},
        {"Rocky II.mkv", "Rocky"},
        {"Toy Story 2.mp4", "Toy Story 2"},
        {"Inception.2010.1080p.BluRay.x264.mkv", "Inception"},
        {"[1080p][Inception].mkv", "Inception"},
        {"../outside/Film.mp4", "outside"},
    };
    for (const auto& c : cases) {
        auto [key, label] = classify(c.path);
        EXPECT_EQ(label, c.label) << c.path;
        // The key equals the label in every case except the fallback, whose key is "#".
        EXPECT_EQ(key, c.label == "其他" ? "#" : c.label) << c.path;
    }
}

TEST(VideoNameClassifier, FolderNamesLoseTheirExtensionToo) {
    // A folder "Mr. Bean" is judged as "Mr", a file "Mr. Bean.mp4" as "Mr Bean".
    EXPECT_EQ(softCleanVideoNameCategoryText("Mr. Bean"), "Mr");
    EXPECT_EQ(softCleanVideoNameCategoryText("Show.S01"), "Show");
    // ...and as a folder it scores higher than the file "Mr. Bean.mp4" would.
    EXPECT_EQ(classify("Mr. Bean/Mr. Bean.mp4").second, "Mr");
}

TEST(VideoNameClassifier, ScoresAGuessAsTheRulesSay) {
    // A plain file name scores 1.0, as does the CJK folder 纸牌屋. Both Latin folders score 0.94 and
    // the episode-code file 0.76.
    EXPECT_DOUBLE_EQ(buildVideoNameCategoryGuess("Up.mp4", false).score, 1.0);
    EXPECT_NEAR(buildVideoNameCategoryGuess("Friends", true).score, 0.94, 1e-9);
    EXPECT_NEAR(buildVideoNameCategoryGuess("Season 1", true).score, 0.94, 1e-9);
    EXPECT_NEAR(buildVideoNameCategoryGuess("S01E02.mkv", false).score, 0.76, 1e-9);
    EXPECT_DOUBLE_EQ(buildVideoNameCategoryGuess("纸牌屋", true).score, 1.0);
}

TEST(VideoNameClassifier, OddTextNeitherCrashesNorLosesText) {
    // U+3000 is white space: the title around it survives.
    EXPECT_EQ(classify("纸牌屋\u3000第二季/01.mp4").second, "纸牌屋");
    // U+3000 is trimmed like ASCII space, inner spaces go and letters are lowercased.
    EXPECT_EQ(normalizeCompactTitle("\u3000Ne Zha\u3000"), "nezha");
    // Invalid bytes are carried through, never dropped or replaced.
    std::string bad = "Film\xff\xfe Name";
    auto [key, label] = classify(bad + ".mp4");
    EXPECT_EQ(label, bad);
    // Only ASCII letters are lowered; the invalid bytes pass through unchanged.
    EXPECT_EQ(lowerTitle(bad), "film\xff\xfe name");
}

TEST(VideoNameClassifier, AliasTableResolvesKnownTitles) {
    // Lookup ignores case, spaces and hyphens, as the ZOOTOPIA and Lord-of the Rings cases also
    // show.
    auto a = resolveBuiltInTitleAlias("Ne Zha");
    EXPECT_EQ(a.compactCanonical, "哪吒");
    EXPECT_EQ(a.canonical, "哪吒");
    EXPECT_TRUE(a.found);
    EXPECT_EQ(resolveBuiltInTitleAlias("The Lord-of the Rings").canonical, "魔戒");
    EXPECT_EQ(resolveBuiltInTitleAlias("ZOOTOPIA").canonical, "疯狂动物城");
    auto none = resolveBuiltInTitleAlias("Inception");
    EXPECT_FALSE(none.found);
    // An unknown title gives found false and an empty canonical.
    EXPECT_EQ(none.canonical, "");
}

TEST(VideoNameClassifier, TitleTokensSplitScriptsAndDropNumbers) {
    struct Case {
        std::string text;
        std::vector<std::string> tokens;
    };
    // Short digit runs are dropped in both scripts, but a 20-digit run stays a token. CJK splits
    // into single characters, and é is cut out of Café.
    const Case cases[] = {
        {"Toy Story 2", {"toy", "story"}},
        {"复仇者2联盟", {"复", "仇", "者", "联", "盟"}},
        {"Café au lait", {"caf", "au", "lait"}},
        {"x 99999999999999999999", {"x", "99999999999999999999"}},
        {"", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(titleTokens(c.text), c.tokens) << c.text;
}

TEST(VideoNameClassifier, CategoryOrderIsAStrictWeakOrdering) {
    using R = VideoNameCategoryRecord;
    // A higher count sorts first; on equal counts the labels decide, here "A" before "b".
    EXPECT_LT(compareVideoNameCategories(R{"b", "b", 5}, R{"A", "A", 3}), 0);
    EXPECT_LT(compareVideoNameCategories(R{"A", "A", 3}, R{"b", "b", 3}), 0);
    // Labels differing only in case have one fixed order, whichever comes first.
    std::vector<R> one = {{"frozen", "frozen", 2}, {"Frozen", "Frozen", 2}, {"Up", "Up", 9}};
    std::vector<R> two = {{"Frozen", "Frozen", 2}, {"Up", "Up", 9}, {"frozen", "frozen", 2}};
    // Both input orders must sort to Up, Frozen, frozen, so case-only ties have a fixed order.
    sortVideoNameCategories(one);
    sortVideoNameCategories(two);
    std::vector<std::string> labelsOne, labelsTwo;
    for (const auto& r : one) labelsOne.push_back(r.label);
    for (const auto& r : two) labelsTwo.push_back(r.label);
    EXPECT_EQ(labelsOne, (std::vector<std::string>{"Up", "Frozen", "frozen"}));
    EXPECT_EQ(labelsOne, labelsTwo);
    // Records differing only in key compare equal, so the key takes no part in the order.
    EXPECT_EQ(compareVideoNameCategories(R{"x", "x", 1}, R{"y", "x", 1}), 0);
}

}  // namespace
}  // namespace selvane::tags
