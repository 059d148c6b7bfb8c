// Semantic title grouping; see title_grouping.hpp.
#include "tags/title_grouping.hpp"

#include <algorithm>
#include <cmath>
#include <set>

#include "core/log.hpp"
#include "core/text.hpp"
#include "tags/title_text.hpp"

namespace selvane::tags {

namespace {

// What the affinity needs of one label, worked out once per label.
struct LabelInfo {
    // compact is compared for exact equality and shared stems. tokens are kept sorted and distinct
    // for jaccard. embedding points either into the caller's embeddings map or at kNoEmbedding, so
    // that map must outlive the info, and normSq caches its squared length for cosine.
    std::string compact;
    bool cjk = false;
    bool latin = false;
    std::vector<std::string> tokens;  // sorted, distinct
    int64_t count = 0;
    const std::vector<double>* embedding = nullptr;
    double normSq = 0;
};

// Shared empty vector for labels with no embedding; cosine returns 0 for it, so such labels rely
// on stems and tokens alone.
const std::vector<double> kNoEmbedding;

double sumSquares(const std::vector<double>& v) {
    double s = 0;
    for (double x : v) s += x * x;
    return s;
}

// Builds everything affinity needs for one label in a single pass. A label absent from counts
// keeps count 0.
LabelInfo labelInfo(const std::string& label, const LabelCounts& counts, const ai::TextEmbeddings& embeddings) {
    LabelInfo info;
    info.compact = normalizeCompactTitle(label);
    info.cjk = containsCJK(label);
    info.latin = containsASCIILetter(label);
    info.tokens = titleTokens(label);
    std::sort(info.tokens.begin(), info.tokens.end());
    info.tokens.erase(std::unique(info.tokens.begin(), info.tokens.end()), info.tokens.end());
    if (auto it = counts.find(label); it != counts.end()) info.count = it->second;
    auto e = embeddings.find(label);
    info.embedding = e == embeddings.end() ? &kNoEmbedding : &e->second;
    info.normSq = sumSquares(*info.embedding);
    return info;
}

// One merge walk over two sorted, distinct lists counts shared tokens. For {a,b,c} and {b,c,d} the
// intersection is 2 and the union 4, giving 0.5. An empty list on either side gives 0.
double jaccard(const std::vector<std::string>& a, const std::vector<std::string>& b) {
    if (a.empty() || b.empty()) return 0;
    size_t inter = 0, i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        if (a[i] == b[j]) {
            ++inter;
            ++i;
            ++j;
        } else if (a[i] < b[j]) {
            ++i;
        } else {
            ++j;
        }
    }
    size_t uni = a.size() + b.size() - inter;
    return static_cast<double>(inter) / static_cast<double>(uni);
}

// Returns 0 for empty vectors, mismatched lengths or a zero norm. The clamp keeps rounding error
// inside [-1, 1].
double cosine(const std::vector<double>& a, double normSqA, const std::vector<double>& b, double normSqB) {
    if (a.empty() || a.size() != b.size()) return 0;
    if (normSqA == 0 || normSqB == 0) return 0;
    double dot = 0;
    for (size_t i = 0; i < a.size(); ++i) dot += a[i] * b[i];
    return std::clamp(dot / (std::sqrt(normSqA) * std::sqrt(normSqB)), -1.0, 1.0);
}

double affinity(const LabelInfo& a, const LabelInfo& b) {
    if (a.compact == b.compact) return 1;
    bool stem = sharedTitleStem(a.compact, b.compact);
    double j = jaccard(a.tokens, b.tokens);
    if (a.cjk && b.cjk && !stem) return 0;
    if (!a.cjk && !b.cjk && a.latin == b.latin && !stem && j < 0.6) return 0;
    double s = cosine(*a.embedding, a.normSq, *b.embedding, b.normSq);
    if (stem) s = std::max(s, 0.92);
    if (j >= 0.5) s = std::max(s, 0.78 + 0.18 * j);
    if (a.cjk != b.cjk && s < 0.82) return 0;
    if (std::max(a.count, b.count) >= 3 && j >= 0.34) s = std::max(s, 0.75);
    return std::clamp(s, 0.0, 1.0);
}

// Labels of all groups, each with its info, and the groups as indexes.
struct IndexedGroups {
    // infos holds one entry per distinct label across all groups, and groups hold indexes into it,
    // so label info is computed once.
    std::vector<LabelInfo> infos;
    std::vector<std::vector<size_t>> groups;
};

// A label appearing in several groups maps to the index it was first given, so those groups share
// one info.
IndexedGroups indexGroups(const TitleGroups& groups, const LabelCounts& counts, const ai::TextEmbeddings& embeddings) {
    IndexedGroups ix;
    std::map<std::string, size_t> seen;
    for (const auto& g : groups) {
        std::vector<size_t> members;
        for (const auto& label : g) {
            auto [it, fresh] = seen.emplace(label, ix.infos.size());
            if (fresh) ix.infos.push_back(labelInfo(label, counts, embeddings));
            members.push_back(it->second);
        }
        ix.groups.push_back(std::move(members));
    }
    return ix;
}

// Complete linkage: the weakest pair between the two groups decides. Starting at 1 means an empty
// group scores 1 against anything.
double groupScore(const IndexedGroups& ix, const std::vector<size_t>& a, const std::vector<size_t>& b) {
    double score = 1;
    for (size_t x : a) {
        for (size_t y : b) score = std::min(score, affinity(ix.infos[x], ix.infos[y]));
    }
    return score;
}

// Appends group j's labels to group i; removing j is left to the caller.
void mergeInto(TitleGroups& groups, size_t i, size_t j) {
    auto& into = groups[i];
    into.insert(into.end(), groups[j].begin(), groups[j].end());
}

std::string lowerBytes(const std::string& s) { return lowerTitle(s); }

int64_t countOf(const LabelCounts& counts, const std::string& label) {
    auto it = counts.find(label);
    return it == counts.end() ? 0 : it->second;
}

}  // namespace

// Public form of cosine that computes both norms on every call.
double cosineSimilarity(const std::vector<double>& a, const std::vector<double>& b) {
    return cosine(a, sumSquares(a), b, sumSquares(b));
}

// If one string contains the other, the shorter must have at least 4 code points, so "abc" inside
// "abcdef" gives false without trying prefixes. Otherwise the two must share a prefix of at least
// 4 decoded characters, matching both code point and bytes, so "abcdef" and "abcdxy" give true.
bool sharedTitleStem(const std::string& a, const std::string& b) {
    if (a.empty() || b.empty()) return false;
    if (a.find(b) != std::string::npos || b.find(a) != std::string::npos) {
        return std::min(countCodePoints(a), countCodePoints(b)) >= 4;
    }
    auto ca = decodeTitleChars(a), cb = decodeTitleChars(b);
    size_t common = 0;
    while (common < ca.size() && common < cb.size() && ca[common].cp == cb[common].cp &&
           a.compare(ca[common].pos, ca[common].len, b, cb[common].pos, cb[common].len) == 0) {
        ++common;
    }
    return common >= 4;
}

// Like the internal jaccard, but tokenizes, sorts and deduplicates both titles first.
double titleTokenJaccard(const std::string& a, const std::string& b) {
    auto ta = titleTokens(a), tb = titleTokens(b);
    std::sort(ta.begin(), ta.end());
    ta.erase(std::unique(ta.begin(), ta.end()), ta.end());
    std::sort(tb.begin(), tb.end());
    tb.erase(std::unique(tb.begin(), tb.end()), tb.end());
    return jaccard(ta, tb);
}

// Builds both label infos on every call; clustering uses indexGroups instead to avoid that.
double semanticTitleAffinity(const std::string& a, const std::string& b, const LabelCounts& counts,
                             const ai::TextEmbeddings& embeddings) {
    return affinity(labelInfo(a, counts, embeddings), labelInfo(b, counts, embeddings));
}

// String-based complete linkage, taking the minimum affinity over all pairs and rebuilding label
// infos for each pair.
double semanticTitleGroupScore(const std::vector<std::string>& a, const std::vector<std::string>& b,
                               const LabelCounts& counts, const ai::TextEmbeddings& embeddings) {
    double score = 1;
    for (const auto& x : a) {
        for (const auto& y : b) score = std::min(score, semanticTitleAffinity(x, y, counts, embeddings));
    }
    return score;
}

// Labels whose built-in alias shares a compact canonical form join the group made for the first
// such label, and every other label starts alone. First-seen order is kept, so [X, Y, Z] with X
// and Z sharing a canonical gives [[X, Z], [Y]].
TitleGroups seedSemanticTitleGroups(const std::vector<std::string>& labels) {
    TitleGroups groups;
    std::map<std::string, size_t> byCanonical;  // compact canonical -> group
    for (const auto& label : labels) {
        auto alias = resolveBuiltInTitleAlias(label);
        if (alias.found) {
            if (auto it = byCanonical.find(alias.compactCanonical); it != byCanonical.end()) {
                groups[it->second].push_back(label);
                continue;
            }
            byCanonical[alias.compactCanonical] = groups.size();
        }
        groups.push_back({label});
    }
    return groups;
}

// Agglomerative clustering over a cached triangle of group scores. at(i, j) for i < j packs row i,
// so for n = 4 the order is (0,1)=0, (0,2)=1, (0,3)=2, (1,2)=3, (1,3)=4, (2,3)=5. Each round
// merges the highest pair at or above the threshold; because of >=, a tie goes to the pair scanned
// last. Row bi then takes the minimum of bi's and bj's scores, which keeps complete linkage
// without rescoring. Survivors come out in their original index order.
TitleGroups clusterSemanticTitleLabels(TitleGroups groups, const LabelCounts& counts,
                                       const ai::TextEmbeddings& embeddings, double threshold) {
    size_t n = groups.size();
    if (n < 2) return groups;
    IndexedGroups ix = indexGroups(groups, counts, embeddings);
    // Upper triangle of the group score matrix, by original group index.
    auto at = [n](size_t i, size_t j) { return i * n - i * (i + 1) / 2 + (j - i - 1); };
    std::vector<double> score(n * (n - 1) / 2);
    for (size_t i = 0; i < n; ++i) {
        for (size_t j = i + 1; j < n; ++j) score[at(i, j)] = groupScore(ix, ix.groups[i], ix.groups[j]);
    }
    std::vector<size_t> alive(n);
    for (size_t i = 0; i < n; ++i) alive[i] = i;
    for (;;) {
        double best = threshold;
        size_t bi = 0, bj = 0;
        bool chosen = false;
        for (size_t x = 0; x < alive.size(); ++x) {
            size_t i = alive[x];
            for (size_t y = x + 1; y < alive.size(); ++y) {
                double s = score[at(i, alive[y])];
                if (s >= best) {
                    best = s;
                    bi = i;
                    bj = alive[y];
                    chosen = true;
                }
            }
        }
        if (!chosen) break;
        for (size_t k : alive) {
            if (k == bi || k == bj) continue;
            double& target = score[k < bi ? at(k, bi) : at(bi, k)];
            double other = score[k < bj ? at(k, bj) : at(bj, k)];
            target = std::min(target, other);
        }
        mergeInto(groups, bi, bj);
        alive.erase(std::find(alive.begin(), alive.end(), bj));
    }
    TitleGroups out;
    out.reserve(alive.size());
    for (size_t i : alive) out.push_back(std::move(groups[i]));
    return out;
}

// Same choice rule as clusterSemanticTitleLabels, but every pair is rescored each round with no
// cache. bj is erased from groups and from ix.groups together so their positions stay aligned.
TitleGroups clusterSemanticTitleLabelsDirect(TitleGroups groups, const LabelCounts& counts,
                                             const ai::TextEmbeddings& embeddings, double threshold) {
    if (groups.size() < 2) return groups;
    IndexedGroups ix = indexGroups(groups, counts, embeddings);
    for (;;) {
        double best = threshold;
        size_t bi = 0, bj = 0;
        bool chosen = false;
        for (size_t i = 0; i < ix.groups.size(); ++i) {
            for (size_t j = i + 1; j < ix.groups.size(); ++j) {
                double s = groupScore(ix, ix.groups[i], ix.groups[j]);
                if (s >= best) {
                    best = s;
                    bi = i;
                    bj = j;
                    chosen = true;
                }
            }
        }
        if (!chosen) return groups;
        mergeInto(groups, bi, bj);
        groups.erase(groups.begin() + static_cast<std::ptrdiff_t>(bj));
        auto& into = ix.groups[bi];
        into.insert(into.end(), ix.groups[bj].begin(), ix.groups[bj].end());
        ix.groups.erase(ix.groups.begin() + static_cast<std::ptrdiff_t>(bj));
    }
}

// Applies only when a group of two or more labels all resolve to one alias canonical and mix CJK
// labels with labels containing ASCII letters. The result is a CJK label itself, not the canonical
// form, picked by higher count, then more code points, then lowercased bytes, then raw bytes.
std::pair<std::string, bool> chooseBuiltInTitleAliasCanonical(const std::vector<std::string>& group,
                                                              const LabelCounts& counts) {
    if (group.size() < 2) return {"", false};
    std::string canonical;
    bool anyCJK = false, anyLatin = false;
    for (const auto& label : group) {
        auto alias = resolveBuiltInTitleAlias(label);
        if (!alias.found) return {"", false};
        if (canonical.empty()) canonical = alias.compactCanonical;
        else if (canonical != alias.compactCanonical) return {"", false};
        anyCJK = anyCJK || containsCJK(label);
        anyLatin = anyLatin || containsASCIILetter(label);
    }
    if (!anyCJK || !anyLatin) return {"", false};
    std::vector<std::string> cjk;
    for (const auto& label : group) {
        if (containsCJK(label)) cjk.push_back(label);
    }
    std::sort(cjk.begin(), cjk.end(), [&](const std::string& a, const std::string& b) {
        int64_t ca = countOf(counts, a), cb = countOf(counts, b);
        if (ca != cb) return ca > cb;
        size_t la = countCodePoints(a), lb = countCodePoints(b);
        if (la != lb) return la > lb;
        std::string xa = lowerBytes(a), xb = lowerBytes(b);
        if (xa != xb) return xa < xb;
        return a < b;
    });
    return {cjk.front(), true};
}

// Without an alias pick, the label with the highest count wins, then the fewer code points, which
// is the opposite of the alias rule. With counts {"Foo": 3, "Foo Bar": 3} it chooses "Foo". An
// empty group gives an empty string.
std::string chooseSemanticCategoryLabel(const std::vector<std::string>& group, const LabelCounts& counts) {
    if (group.empty()) return "";
    if (auto [label, found] = chooseBuiltInTitleAliasCanonical(group, counts); found) return label;
    std::vector<std::string> sorted = group;
    std::sort(sorted.begin(), sorted.end(), [&](const std::string& a, const std::string& b) {
        int64_t ca = countOf(counts, a), cb = countOf(counts, b);
        if (ca != cb) return ca > cb;
        size_t la = countCodePoints(a), lb = countCodePoints(b);
        if (la != lb) return la < lb;
        std::string xa = lowerBytes(a), xb = lowerBytes(b);
        if (xa != xb) return xa < xb;
        return a < b;
    });
    return sorted.front();
}

// A record's key is its trimmed key, else its trimmed label, else the fallback key and label. For
// a key seen before, the first record's label stays and only the count grows.
// sortVideoNameCategories fixes the final order.
std::vector<VideoNameCategoryRecord> buildVideoNameCategories(const std::vector<CategoryVideoRecord>& records) {
    std::vector<VideoNameCategoryRecord> out;
    std::map<std::string, size_t> byKey;
    for (const auto& r : records) {
        std::string key = trim(r.categoryKey);
        std::string label = trim(r.categoryLabel);
        if (key.empty()) key = label;
        if (key.empty()) {
            key = kFallbackCategoryKey;
            label = kFallbackCategoryLabel;
        }
        auto [it, fresh] = byKey.emplace(key, out.size());
        if (fresh) out.push_back({key, label, 0});
        ++out[it->second].count;
    }
    sortVideoNameCategories(out);
    return out;
}

// Counts trimmed labels, skipping empty ones, and keeps them in first-seen order. Fallback labels
// map straight to the fallback pair and are never clustered. Cancellation is checked before
// seeding. Without an embedder only alias seeding groups labels. Each label then maps to its
// group's chosen label as both key and label, so the key becomes the label's text.
Result<SemanticCategoryMap> buildSemanticCategoryMapping(const Context& ctx,
                                                         const std::vector<CategoryVideoRecord>& records,
                                                         ai::TextSemanticEmbedder* embedder, double threshold) {
    LabelCounts counts;
    std::vector<std::string> labels;
    for (const auto& r : records) {
        std::string label = trim(r.categoryLabel);
        if (label.empty()) continue;
        // The post-increment is 0 only on a label's first occurrence, which is when it joins
        // labels.
        if (counts[label]++ == 0) labels.push_back(label);
    }
    SemanticCategoryMap mapping;
    std::vector<std::string> work;
    for (const auto& label : labels) {
        if (label == kFallbackCategoryLabel || label == kFallbackCategoryKey) {
            mapping[label] = {std::string(kFallbackCategoryKey), std::string(kFallbackCategoryLabel)};
        } else {
            work.push_back(label);
        }
    }
    if (work.empty()) return mapping;
    if (auto e = ctx.err()) return fail(*e);
    TitleGroups groups = seedSemanticTitleGroups(work);
    if (embedder) {
        auto embeddings = embedder->EmbedTexts(ctx, work);
        if (!embeddings) return fail(embeddings.error());
        groups = clusterSemanticTitleLabels(std::move(groups), counts, *embeddings, threshold);
    }
    for (const auto& g : groups) {
        std::string chosen = chooseSemanticCategoryLabel(g, counts);
        for (const auto& label : g) mapping[label] = {chosen, chosen};
    }
    return mapping;
}

// Works on a copy of the records. When title readiness reports not ready, or the mapping fails for
// any reason other than cancellation, categories are built from the unchanged keys and labels
// after a log line. Records whose trimmed label is not in the mapping, such as those with empty
// labels, keep their own key and label.
Result<GroupedCategoryVideos> groupVideosBySemanticTitleCategory(const Context& ctx,
                                                                 const std::vector<CategoryVideoRecord>& records,
                                                                 const TitleGroupingServices& services) {
    GroupedCategoryVideos out;
    out.records = records;
    if (records.empty()) return out;
    if (auto e = ctx.err()) return fail(*e);
    if (services.titleReadiness) {
        auto [ready, message] = services.titleReadiness();
        if (!ready) {
            logf("semantic title categories unavailable, falling back to exact title groups: {}", message);
            out.categories = buildVideoNameCategories(out.records);
            return out;
        }
    }
    auto mapping = buildSemanticCategoryMapping(ctx, records, services.embedder, kSemanticTitleThreshold);
    if (!mapping) {
        // Only the cancellation itself ends the rebuild; anything wrapping
        // it came from somewhere else and is a failed embedding like others.
        if (mapping.error().kind() == &kErrCanceled) return fail(mapping.error());
        logf("semantic title categories unavailable, falling back to exact title groups: {}",
             mapping.error().message());
    } else {
        for (auto& r : out.records) {
            auto it = mapping->find(trim(r.categoryLabel));
            if (it == mapping->end()) continue;
            r.categoryKey = it->second.key;
            r.categoryLabel = it->second.label;
        }
    }
    out.categories = buildVideoNameCategories(out.records);
    return out;
}

}  // namespace selvane::tags
