/*
 * Tests how video title categories are merged by meaning. A fake embedder supplies fixed vectors,
 * and groupVideosBySemanticTitleCategory receives it together with an optional readiness check.
 * The cases cover which label a merged group keeps and the counts it sums, the similarity bar for
 * mixed scripts, agreement between the fast and the direct clustering, fallback to exact groups
 * when the runtime is not ready or embedding fails, cancellation ending the run, and the affinity
 * helpers one by one.
 */
#include <gtest/gtest.h>

#include <map>

#include "core/log.hpp"
#include "tags/title_grouping.hpp"

namespace selvane::tags {
namespace {

// Gives each text a fixed vector; counts calls and can fail or cancel.
class FixedEmbedder : public ai::TextSemanticEmbedder {
public:
    // Texts missing from the map get {1, 0, 0}, so with an empty map every label has the same
    // vector.
    std::map<std::string, std::vector<double>> vectors;
    std::optional<Error> failWith;
    int calls = 0;

    Result<ai::TextEmbeddings> EmbedTexts(const Context&, const std::vector<std::string>& texts) override {
        ++calls;
        // A set failWith is returned before any vector is built; calls still counts the attempt.
        if (failWith) return fail(*failWith);
        ai::TextEmbeddings out;
        for (const auto& t : texts) {
            auto it = vectors.find(t);
            out[t] = it == vectors.end() ? std::vector<double>{1, 0, 0} : it->second;
        }
        return out;
    }
};

// Each (label, times) pair becomes that many records with label as both key and label. Codes run
// on across labels, so {{"a",2},{"b",1}} gives VID-1, VID-2, VID-3.
std::vector<CategoryVideoRecord> videosWithLabels(const std::vector<std::pair<std::string, int>>& labels) {
    std::vector<CategoryVideoRecord> out;
    int n = 0;
    for (const auto& [label, times] : labels) {
        for (int i = 0; i < times; ++i) {
            CategoryVideoRecord r;
            r.uniqueCode = "VID-" + std::to_string(++n);
            r.categoryKey = label;
            r.categoryLabel = label;
            out.push_back(r);
        }
    }
    return out;
}

// "label:count" of the categories in their order.
std::vector<std::string> summary(const std::vector<VideoNameCategoryRecord>& cats) {
    std::vector<std::string> out;
    for (const auto& c : cats) out.push_back(c.label + ":" + std::to_string(c.count));
    return out;
}

// Log lines written while the object lives.
class LogCapture {
public:
    // The observer is added on construction and removed in the destructor, so only lines logged
    // while the capture lives are kept.
    LogCapture() : remove_(addLogObserver([this](const std::string& line) { lines.push_back(line); })) {}
    ~LogCapture() { remove_(); }
    std::vector<std::string> lines;

private:
    std::function<void()> remove_;
};

TEST(TitleGrouping, MergesLabelsAsTheRulesSay) {
    struct Case {
        std::string name;
        std::vector<std::pair<std::string, int>> labels;
        std::vector<std::string> categories;
    };
    // With every vector identical, only the label rules decide. Aliases and stems merge, and the
    // kept label is a CJK one, the longer one on equal counts, or else the more frequent. Fallback
    // labels such as "#" fold into 其他 and never join real titles.
    const Case cases[] = {
        {"alias group takes its CJK label", {{"Zootopia", 5}, {"疯狂动物城", 1}}, {"疯狂动物城:6"}},
        {"longer CJK label on equal counts", {{"哪吒", 1}, {"哪吒之魔童降世", 1}, {"Ne Zha", 1}}, {"哪吒之魔童降世:3"}},
        {"alias group without CJK by count", {{"frozen", 1}, {"Frozen", 3}}, {"Frozen:4"}},
        {"equal compact forms", {{"Inception", 3}, {"inception", 1}}, {"Inception:4"}},
        {"stem of five CJK characters", {{"复仇者联盟", 2}, {"复仇者联盟终局之战", 1}}, {"复仇者联盟:3"}},
        {"three characters are no stem", {{"复仇者联盟", 2}, {"复仇者", 1}}, {"复仇者联盟:2", "复仇者:1"}},
        {"fallback labels stay apart", {{"其他", 2}, {"#", 1}, {"Up", 1}}, {"其他:3", "Up:1"}},
    };
    for (const auto& c : cases) {
        FixedEmbedder embedder;  // every label gets the same vector: cosine 1
        auto grouped = groupVideosBySemanticTitleCategory(Context::background(), videosWithLabels(c.labels),
                                                          {&embedder, nullptr});
        ASSERT_TRUE(grouped) << c.name;
        EXPECT_EQ(summary(grouped->categories), c.categories) << c.name;
    }
}

TEST(TitleGrouping, MixedScriptsMergeOnlyAtTheCrossScriptBar) {
    LabelCounts counts{{"Spirited Away", 1}, {"千与千寻", 1}};
    struct Case {
        double cosine;
        bool merged;
    };
    // Both cosines straddle the cross-script bar: 0.81 stays apart while 0.83 merges two labels in
    // different scripts.
    for (const auto& c : {Case{0.81, false}, Case{0.83, true}}) {
        // Makes the second vector unit length with the given cosine to (1, 0). For 0.83, y =
        // sqrt(1 - 0.6889) ≈ 0.558.
        double y = std::sqrt(1 - c.cosine * c.cosine);
        ai::TextEmbeddings e{{"Spirited Away", {1, 0}}, {"千与千寻", {c.cosine, y}}};
        auto groups = clusterSemanticTitleLabels({{"Spirited Away"}, {"千与千寻"}}, counts, e, kSemanticTitleThreshold);
        EXPECT_EQ(groups.size() == 1, c.merged) << c.cosine;
    }
}

TEST(TitleGrouping, ClusteringMatchesTheDirectMethodOnTies) {
    // Four labels sharing a stem score alike: the last pair scanned wins
    // each round, whichever method; "Omega" joins nothing.
    LabelCounts counts;
    ai::TextEmbeddings e;
    TitleGroups seeds;
    for (std::string l : {"Harry Potter A", "Harry Potter B", "Harry Potter C", "Harry Potter D", "Omega"}) {
        counts[l] = 1;
        e[l] = {1, 0};
        seeds.push_back({l});
    }
    // The four shared-stem labels tie on every pair, so this checks that both methods break ties
    // the same way.
    auto fast = clusterSemanticTitleLabels(seeds, counts, e, kSemanticTitleThreshold);
    auto direct = clusterSemanticTitleLabelsDirect(seeds, counts, e, kSemanticTitleThreshold);
    EXPECT_EQ(fast, direct);
    ASSERT_EQ(fast.size(), 2u);
    EXPECT_EQ(fast[0].size(), 4u);
}

TEST(TitleGrouping, WithoutReadinessFallsBackToExactGroupsAndLogsOnce) {
    FixedEmbedder embedder;
    LogCapture log;
    // The readiness check reports not ready with a reason, so grouping must skip the embedder
    // entirely and log that reason once.
    TitleGroupingServices services{&embedder, [] { return std::pair<bool, std::string>(false, "运行时未安装"); }};
    auto grouped = groupVideosBySemanticTitleCategory(Context::background(),
                                                      videosWithLabels({{"Inception", 3}, {"inception", 1}}), services);
    ASSERT_TRUE(grouped);
    // Exact groups keep labels that differ only in case apart, each with its own count.
    EXPECT_EQ(summary(grouped->categories), (std::vector<std::string>{"Inception:3", "inception:1"}));
    EXPECT_EQ(embedder.calls, 0);
    int lines = 0;
    for (const auto& l : log.lines) {
        if (l.find("semantic title categories unavailable, falling back to exact title groups: 运行时未安装") !=
            std::string::npos)
            ++lines;
    }
    EXPECT_EQ(lines, 1);
}

TEST(TitleGrouping, FailedEmbeddingFallsBackButCancellationEndsIt) {
    auto records = videosWithLabels({{"Inception", 3}, {"inception", 1}});
    FixedEmbedder broken;
    // An ordinary embedding error still yields the two exact categories rather than a failure.
    broken.failWith = Error("title runtime unavailable: no python");
    auto fallback = groupVideosBySemanticTitleCategory(Context::background(), records, {&broken, nullptr});
    ASSERT_TRUE(fallback);
    EXPECT_EQ(fallback->categories.size(), 2u);

    FixedEmbedder cancelled;
    // A bare cancellation is returned as a failure whose kind is kErrCanceled.
    cancelled.failWith = errCanceled();
    auto ended = groupVideosBySemanticTitleCategory(Context::background(), records, {&cancelled, nullptr});
    ASSERT_FALSE(ended);
    EXPECT_EQ(ended.error().kind(), &kErrCanceled);

    // A cancellation wrapped by something else is a failed embedding.
    FixedEmbedder wrapped;
    wrapped.failWith = wrap("helper", errCanceled());
    EXPECT_TRUE(groupVideosBySemanticTitleCategory(Context::background(), records, {&wrapped, nullptr}));
}

TEST(TitleGrouping, AffinityPiecesAsSpecified) {
    EXPECT_TRUE(sharedTitleStem("复仇者联盟", "复仇者联盟终局之战"));
    EXPECT_FALSE(sharedTitleStem("复仇者联盟", "复仇者"));
    EXPECT_TRUE(sharedTitleStem("harrypotter1", "harrypotter2"));
    EXPECT_FALSE(sharedTitleStem("", "abc"));
    // Numbers are dropped from tokens, so both sides become {toy, story} and score 1.
    EXPECT_DOUBLE_EQ(titleTokenJaccard("Toy Story", "toy story 2"), 1.0);
    // {a, b} and {b, c} share one token out of three.
    EXPECT_DOUBLE_EQ(titleTokenJaccard("a b", "b c"), 1.0 / 3.0);
    EXPECT_DOUBLE_EQ(cosineSimilarity({1, 0}, {0, 0}), 0);
    // Vectors of different lengths score 0, as does a zero vector.
    EXPECT_DOUBLE_EQ(cosineSimilarity({1, 0}, {1, 0, 0}), 0);
    EXPECT_DOUBLE_EQ(cosineSimilarity({3, 4}, {3, 4}), 1);
    LabelCounts counts{{"复仇者联盟", 1}, {"复仇者", 1}};
    ai::TextEmbeddings same{{"复仇者联盟", {1, 0}}, {"复仇者", {1, 0}}};
    // Identical vectors still give affinity 0, because three characters make no shared stem.
    EXPECT_DOUBLE_EQ(semanticTitleAffinity("复仇者联盟", "复仇者", counts, same), 0);
}

}  // namespace
}  // namespace selvane::tags
