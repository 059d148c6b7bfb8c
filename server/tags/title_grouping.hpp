// Semantic title grouping: merges classifier labels that name one title in
// different languages or spellings ("Zootopia" and "疯狂动物城"). Known titles
// are seeded into one group by the built-in alias table; the seed groups are
// then merged agglomeratively with complete linkage on a label affinity made
// of text rules (shared stems, shared tokens, script checks) and the cosine
// similarity of text embeddings. Without an embedder the seed groups are the
// result; when the embedding fails the caller falls back to exact groups.
//
// The clustering computes each label pair's affinity once and updates group
// scores incrementally on a merge (a complete-linkage score of a union is
// the smaller of the two scores), scanning pairs in the same order with the
// same tie rule as recomputing everything after each merge, so the groups
// are identical to that direct method (clusterSemanticTitleLabelsDirect,
// kept for the benchmark's comparison).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "ai/text_embedder.hpp"
#include "core/context.hpp"
#include "core/error.hpp"
#include "tags/name_category_store.hpp"

namespace selvane::tags {

inline constexpr double kSemanticTitleThreshold = 0.74;

using TitleGroups = std::vector<std::vector<std::string>>;
using LabelCounts = std::map<std::string, int64_t>;

struct SemanticCategoryMapping {
    std::string key;
    std::string label;
};

// Result of buildSemanticCategoryMapping, by original label.
using SemanticCategoryMap = std::map<std::string, SemanticCategoryMapping>;

Result<SemanticCategoryMap> buildSemanticCategoryMapping(const Context& ctx,
                                                         const std::vector<CategoryVideoRecord>& records,
                                                         ai::TextSemanticEmbedder* embedder, double threshold);
TitleGroups seedSemanticTitleGroups(const std::vector<std::string>& labels);
TitleGroups clusterSemanticTitleLabels(TitleGroups groups, const LabelCounts& counts,
                                       const ai::TextEmbeddings& embeddings, double threshold);
// The same clustering recomputing every group score after each merge.
TitleGroups clusterSemanticTitleLabelsDirect(TitleGroups groups, const LabelCounts& counts,
                                             const ai::TextEmbeddings& embeddings, double threshold);
double semanticTitleGroupScore(const std::vector<std::string>& a, const std::vector<std::string>& b,
                               const LabelCounts& counts, const ai::TextEmbeddings& embeddings);
double semanticTitleAffinity(const std::string& a, const std::string& b, const LabelCounts& counts,
                             const ai::TextEmbeddings& embeddings);
std::string chooseSemanticCategoryLabel(const std::vector<std::string>& group, const LabelCounts& counts);
// found=false unless the group is one known title in both scripts.
std::pair<std::string, bool> chooseBuiltInTitleAliasCanonical(const std::vector<std::string>& group,
                                                              const LabelCounts& counts);
// One category per key (label when the key is blank), sorted.
std::vector<VideoNameCategoryRecord> buildVideoNameCategories(const std::vector<CategoryVideoRecord>& records);
bool sharedTitleStem(const std::string& a, const std::string& b);
double titleTokenJaccard(const std::string& a, const std::string& b);
// 0 for empty or unequal vectors or a zero norm; else clamped to [-1, 1].
double cosineSimilarity(const std::vector<double>& a, const std::vector<double>& b);

// What the grouping needs of the server: the embedder (may be null) and,
// when that embedder runs on the managed runtime, the title feature's
// readiness (ready, message).
struct TitleGroupingServices {
    ai::TextSemanticEmbedder* embedder = nullptr;
    std::function<std::pair<bool, std::string>()> titleReadiness;
};

struct GroupedCategoryVideos {
    std::vector<CategoryVideoRecord> records;
    std::vector<VideoNameCategoryRecord> categories;
};
// Relabels a copy of the records with their merged categories. A failure of
// the embedding step other than cancellation is logged and gives exact
// groups; a cancellation is returned.
Result<GroupedCategoryVideos> groupVideosBySemanticTitleCategory(const Context& ctx,
                                                                 const std::vector<CategoryVideoRecord>& records,
                                                                 const TitleGroupingServices& services);

}  // namespace selvane::tags
