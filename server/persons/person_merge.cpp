// The fold of one response into the running persons; see person_merge.hpp.
#include "persons/person_merge.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <map>
#include <set>

#include <fmt/format.h>

#include "core/fs_paths.hpp"
#include "core/text.hpp"
#include "persons/checkpoint_store.hpp"

namespace selvane::persons {

namespace {

// Fills sim with the cosine of a and b and reports whether that cosine is defined. Empty vectors,
// vectors of different lengths and a zero-length vector all give false. The clamp keeps rounding
// from pushing the cosine past ±1.
bool normAndDot(const std::vector<double>& a, const std::vector<double>& b, double* sim) {
    if (a.empty() || b.empty() || a.size() != b.size()) return false;
    double dot = 0, na = 0, nb = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        dot += a[i] * b[i];
        na += a[i] * a[i];
        nb += b[i] * b[i];
    }
    if (na == 0 || nb == 0) return false;
    *sim = std::clamp(dot / (std::sqrt(na) * std::sqrt(nb)), -1.0, 1.0);
    return true;
}

// Codes are trimmed before the sort, so codes that differ only in outer spaces sort next to each
// other for compactSortedStrings.
std::vector<std::string> sortedCodes(std::vector<std::string> codes) {
    for (auto& c : codes) c = trim(c);
    std::sort(codes.begin(), codes.end());
    return compactSortedStrings(codes);
}

}  // namespace

// Backslashes become "/" both before and after cleanPath, so the result uses "/" whatever
// cleanPath emits: "a\\b\\..\\c" gives "a/c".
std::string cleanSlashPath(std::string_view path) {
    if (path.empty()) return "";
    return replaceAll(cleanPath(replaceAll(path, "\\", "/")), "\\", "/");
}

double cosineSimilarity(const std::vector<double>& a, const std::vector<double>& b) {
    double s = 0;
    return normAndDot(a, b, &s) ? s : 0;
}

// The distance ranges from 0 to 2: (1,0) against (1,0) is 0, against (0,1) is 1, and against
// (-1,0) is 2. An undefined pair counts as 1, so with a threshold below 1 it never matches.
double personCosineDistance(const std::vector<double>& a, const std::vector<double>& b) {
    double s = 0;
    return normAndDot(a, b, &s) ? 1 - s : 1;
}

// Weighted mean of two centres: a=(1,0) with weight 1 and b=(0,1) with weight 3 give (0.25,0.75)
// with weight 4. An unusable a returns b as given, even when b is empty too. When the lengths
// differ, the heavier centre is kept, and a wins a tie.
std::pair<std::vector<double>, double> mergeEmbeddingCenters(const std::vector<double>& a,
                                                             const std::vector<double>& b, double weightA,
                                                             double weightB) {
    if (a.empty() || weightA <= 0) return {b, weightB};
    if (!b.empty() && weightB > 0) {
        if (a.size() == b.size()) {
            std::vector<double> out(a.size());
            double total = weightA + weightB;
            for (size_t i = 0; i < a.size(); ++i) out[i] = (a[i] * weightA + b[i] * weightB) / total;
            return {out, total};
        }
        if (weightB > weightA) return {b, weightB};
        return {a, weightA};
    }
    return {a, weightA};
}

Result<std::vector<AnalyzedFace>> mergePersonVideoResponse(PersonCheckpointState* state,
                                                           const std::vector<FaceClassificationFace>& faces,
                                                           const std::vector<FaceClassificationPerson>& persons,
                                                           double threshold, std::string_view libraryPath,
                                                           std::set<std::string>* touched, RunningCentres* centres) {
    if (!state) return fail("missing persons checkpoint state");
    // Only the redirects are read here; the rest is normalised by whoever
    // stores the state, and checking the target list costs a pass over it
    // per video.
    state->mergeRedirects = normalizePersonMergeRedirects(state->mergeRedirects);
    RunningCentres own;
    // Without a job's index, a fresh one serves this call only.
    RunningCentres& index = centres ? *centres : own;

    std::map<std::string, double> bestQuality;
    std::map<std::string, std::vector<std::string>> clusterCodes;
    // Each cluster starts at -1, so any real face quality replaces it. Faces whose key is not
    // among persons are skipped here and then fail the remap below.
    for (const auto& p : persons) bestQuality[p.personKey] = -1;
    for (const auto& f : faces) {
        auto it = bestQuality.find(f.personKey);
        if (it == bestQuality.end()) continue;
        it->second = std::max(it->second, f.qualityScore);
        std::string code = trim(f.videoCode);
        if (!code.empty()) clusterCodes[f.personKey].push_back(code);
    }

    std::map<std::string, std::string> remap;
    for (const auto& cluster : persons) {
        std::string target;
        // Redirects are tried first. The first redirect in list order wins when its target still
        // exists and its source centre lies within threshold, the bound itself included.
        for (const auto& r : state->mergeRedirects) {
            if (isBlank(r.targetKey) || r.sourceCenter.empty() || !state->persons.count(r.targetKey)) continue;
            if (personCosineDistance(r.sourceCenter, cluster.embeddingCenter) <= threshold) {
                target = r.targetKey;
                break;
            }
        }
        if (target.empty()) {
            if (auto found = index.nearest(*state, cluster.embeddingCenter, threshold)) target = found->key;
        }
        if (target.empty()) {
            // A new key takes the counter and advances it: with nextPersonIndex 4, the cluster
            // becomes person_4 and the counter becomes 5.
            target = fmt::format("person_{}", state->nextPersonIndex++);
            state->persons[target] = PersonCheckpointPerson{};
        }
        auto& p = state->persons[target];
        double w = cluster.centerWeight, h = p.centerWeight;
        // Centres fold by weight: running (1,0) with weight 2 and cluster (0,1) with weight 1 give
        // (2/3,1/3). When the lengths differ, or the cluster weight is 0, the centre stays as it
        // was but the weights are still added.
        if (p.embeddingCenter.empty() || h <= 0) {
            p.embeddingCenter = cluster.embeddingCenter;
        } else if (p.embeddingCenter.size() == cluster.embeddingCenter.size() && w > 0) {
            for (size_t i = 0; i < p.embeddingCenter.size(); ++i)
                p.embeddingCenter[i] = (p.embeddingCenter[i] * h + cluster.embeddingCenter[i] * w) / (w + h);
        }
        p.centerWeight = w + h;
        p.faceCount += cluster.faceCount;
        // The sum carries count times average, so checkpointPersonRecord can divide it back by
        // faceCount.
        p.qualitySum += static_cast<double>(cluster.faceCount) * cluster.averageQuality;
        std::vector<std::string> codes = p.videoCodes;
        for (const auto& c : clusterCodes[cluster.personKey]) codes.push_back(c);
        p.videoCodes = sortedCodes(std::move(codes));
        // A manual cover always wins and is given the largest double, so no cluster quality in the
        // next branch can replace it.
        if (!isBlank(p.manualCoverPath)) {
            p.coverCropPath = p.manualCoverPath;
            p.coverQuality = DBL_MAX;
        } else if (bestQuality[cluster.personKey] >= p.coverQuality) {
            p.coverCropPath = cluster.coverCropPath;
            p.coverQuality = bestQuality[cluster.personKey];
        }
        // The index follows each change before the next cluster is placed, so a later cluster of
        // the same response can match this updated person.
        index.follow(*state, {target});
        remap[cluster.personKey] = target;
        if (touched) touched->insert(target);
    }

    std::vector<AnalyzedFace> out;
    out.reserve(faces.size());
    for (const auto& f : faces) {
        auto it = remap.find(f.personKey);
        // A face whose cluster key was absent from persons has no remap and fails the whole call.
        // By then the state has already been changed in place.
        if (it == remap.end()) return fail(fmt::format("missing persons person remap for {}", f.personKey));
        AnalyzedFace a;
        a.libraryPath = std::string(libraryPath);
        a.videoCode = f.videoCode;
        a.sampleTimeSeconds = f.sampleTimeSeconds;
        a.faceIndex = f.faceIndex;
        // Crop paths are stored in the cleaned "/" form.
        a.cropPath = cleanSlashPath(f.cropPath);
        a.detectionScore = f.detectionScore;
        a.qualityScore = f.qualityScore;
        a.boundingBoxX = f.boundingBoxX;
        a.boundingBoxY = f.boundingBoxY;
        a.boundingBoxSize = f.boundingBoxSize;
        a.embedding = f.embedding;
        a.personKey = it->second;
        out.push_back(std::move(a));
    }
    return out;
}

std::string runningPersonAutoLabel(std::string_view key) {
    std::string k = trim(key);
    // Labels count from 1: person_0 gets number 1 and person_4 gets number 5. A key without a
    // non-negative number after the prefix is put after the label word as it stands.
    if (k.empty()) return "人物";
    if (startsWith(k, "person_")) {
        auto n = parseInt64(trim(std::string_view(k).substr(7)));
        if (n && *n >= 0) return fmt::format("人物 {}", *n + 1);
    }
    return "人物 " + k;
}

int64_t runningPersonNumber(std::string_view key) {
    // Unlike runningPersonAutoLabel, this does not trim the number before parsing it.
    if (!startsWith(key, "person_")) return -1;
    auto n = parseInt64(key.substr(7));
    return n && *n >= 0 ? *n : -1;
}

void raiseNextPersonIndex(PersonCheckpointState& state, int64_t floor) {
    int64_t next = std::max(state.nextPersonIndex, floor);
    // With person_2 and person_7 present and floor 3, next becomes 8. Keys that are not person_N
    // give -1+1 = 0, which never raises it.
    for (const auto& [k, _] : state.persons) next = std::max(next, runningPersonNumber(k) + 1);
    state.nextPersonIndex = next;
}

PersonClusterRecord checkpointPersonRecord(const std::string& key, const PersonCheckpointPerson& p) {
    PersonClusterRecord r;
    r.personKey = key;
    r.embeddingCenter = p.embeddingCenter;
    r.centerWeight = p.centerWeight;
    r.displayName = p.displayName;
    r.autoLabel = runningPersonAutoLabel(key);
    r.coverCropPath = p.coverCropPath;
    r.manualCoverCropPath = p.manualCoverPath;
    r.faceCount = p.faceCount;
    r.videoCount = static_cast<int64_t>(p.videoCodes.size());
    // A person with no faces averages 0 instead of dividing by zero.
    r.averageQuality = p.faceCount < 1 ? 0 : p.qualitySum / static_cast<double>(p.faceCount);
    return r;
}

std::vector<PersonClusterRecord> buildPersonRecordsFromCheckpoint(const PersonCheckpointState& state0) {
    // Records are built from a normalised copy, so the caller's state is left as it is.
    PersonCheckpointState state = normalizePersonCheckpointState(state0);
    std::vector<PersonClusterRecord> out;
    for (const auto& [k, p] : state.persons) out.push_back(checkpointPersonRecord(k, p));
    // Most faces come first, then the higher average quality; stable_sort keeps the map's key
    // order among full ties.
    std::stable_sort(out.begin(), out.end(), [](const PersonClusterRecord& a, const PersonClusterRecord& b) {
        if (a.faceCount != b.faceCount) return a.faceCount > b.faceCount;
        return a.averageQuality > b.averageQuality;
    });
    return out;
}

std::vector<PersonClusterRecord> buildPersonRecordsFromCheckpointKeys(const std::vector<std::string>& keys,
                                                                      const PersonCheckpointState& state0) {
    std::vector<PersonClusterRecord> out;
    if (keys.empty()) return out;
    // Normalising leaves the persons as they are, so they are read in place
    // rather than from a copy of every running person.
    for (const auto& k : compactSortedStrings(keys)) {
        // Keys missing from the state are skipped. The output follows the compacted key order, not
        // face count.
        auto it = state0.persons.find(k);
        if (it != state0.persons.end()) out.push_back(checkpointPersonRecord(k, it->second));
    }
    return out;
}

std::vector<std::string> personKeysFromFaces(const std::vector<AnalyzedFace>& faces) {
    std::set<std::string> keys;
    for (const auto& f : faces) {
        // Keys are trimmed and blanks dropped; the set returns them unique and in byte order.
        std::string k = trim(f.personKey);
        if (!k.empty()) keys.insert(k);
    }
    return {keys.begin(), keys.end()};
}

std::vector<AnalyzedFace> convertCachedFaces2ToAnalyzed(std::string_view libraryPath,
                                                        const std::vector<CachedAnalyzedFace>& faces) {
    std::vector<AnalyzedFace> out;
    out.reserve(faces.size());
    for (const auto& f : faces) {
        AnalyzedFace a;
        // Cached faces carry no library, so the caller's path is set on each one.
        a.libraryPath = std::string(libraryPath);
        a.videoCode = f.videoCode;
        a.sampleTimeSeconds = f.sampleTimeSeconds;
        a.faceIndex = f.faceIndex;
        // Paths are cleaned on the way in; analyzedToCachedFaces copies them back unchanged.
        a.cropPath = cleanSlashPath(f.cropPath);
        a.detectionScore = f.detectionScore;
        a.qualityScore = f.qualityScore;
        a.boundingBoxX = f.boundingBoxX;
        a.boundingBoxY = f.boundingBoxY;
        a.boundingBoxSize = f.boundingBoxSize;
        a.embedding = f.embedding;
        a.personKey = f.personKey;
        out.push_back(std::move(a));
    }
    return out;
}

std::vector<CachedAnalyzedFace> analyzedToCachedFaces(const std::vector<AnalyzedFace>& faces) {
    std::vector<CachedAnalyzedFace> out;
    out.reserve(faces.size());
    for (const auto& a : faces) {
        CachedAnalyzedFace f;
        f.videoCode = a.videoCode;
        f.sampleTimeSeconds = a.sampleTimeSeconds;
        f.faceIndex = a.faceIndex;
        f.cropPath = a.cropPath;
        f.detectionScore = a.detectionScore;
        f.qualityScore = a.qualityScore;
        f.boundingBoxX = a.boundingBoxX;
        f.boundingBoxY = a.boundingBoxY;
        f.boundingBoxSize = a.boundingBoxSize;
        f.embedding = a.embedding;
        f.personKey = a.personKey;
        out.push_back(std::move(f));
    }
    return out;
}

}  // namespace selvane::persons
