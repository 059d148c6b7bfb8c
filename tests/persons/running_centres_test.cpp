// The job's copy of the running centres: its nearest person and distance are
// those of a plain scan of the state in key order, to the last bit, and stay
// so while persons are added, changed, renamed and removed.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>

#include <fmt/format.h>

#include "core/text.hpp"
#include "persons/person_merge.hpp"
#include "persons/running_centres.hpp"

namespace selvane::persons {
namespace {

// The search as the merge made it before the copy: every non-blank key in
// order, strictly nearer replaces.
std::optional<NearestPerson> scan(const PersonCheckpointState& state, const std::vector<double>& b, double threshold) {
    // The search starts at the threshold and replaces only on a strictly smaller distance, so a
    // distance equal to the threshold is never returned. Because std::map walks keys in string
    // order, the first of several equal distances stays.
    std::optional<NearestPerson> out;
    double best = threshold;
    for (const auto& [k, p] : state.persons) {
        if (isBlank(k)) continue;
        double d = personCosineDistance(p.embeddingCenter, b);
        if (d < best) {
            best = d;
            out = NearestPerson{k, d};
        }
    }
    return out;
}

// Compares the raw bytes rather than using ==, so 0.0 and -0.0 count as different and any rounding
// difference fails. Two NaNs match only when their bit patterns are identical.
bool sameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Runs the reference scan and the copy's nearest on the same inputs. Both must agree on whether
// anyone is found, on the key, and on the exact bits of the distance; `what` labels the failure.
void expectSame(RunningCentres& centres, const PersonCheckpointState& state, const std::vector<double>& b,
                double threshold, const std::string& what) {
    auto want = scan(state, b, threshold);
    auto got = centres.nearest(state, b, threshold);
    ASSERT_EQ(got.has_value(), want.has_value()) << what;
    // When neither found anyone, there is nothing more to compare. A mismatch in presence has
    // already stopped the check at the ASSERT above.
    if (!want) return;
    EXPECT_EQ(got->key, want->key) << what;
    EXPECT_TRUE(sameBits(got->distance, want->distance)) << what << ": " << got->distance << " vs " << want->distance;
}

// Builds a state in which each person has only its centre set and every other field keeps its
// default.
PersonCheckpointState stateOf(std::map<std::string, std::vector<double>> centres) {
    PersonCheckpointState s;
    for (auto& [k, c] : centres) s.persons[k].embeddingCenter = std::move(c);
    return s;
}

// In "tie goes to the smaller key", person_10 sorts before person_2 as a string, so it is met
// first and the equal centre of person_2 cannot replace it. In the 1.5 case, the three centres at
// 1 tie and a_zero comes first, while d_far lies near 2.
TEST(RunningCentresTest, NearestIsThePlainScansChoiceAndDistance) {
    struct Case {
        const char* name;
        std::map<std::string, std::vector<double>> persons;
        std::vector<double> b;
        double threshold;
    };
    // Orthogonal unit axes: y sits at distance 1 from x, as the "exactly the threshold" case
    // relies on.
    const std::vector<double> x{1, 0, 0}, y{0, 1, 0};
    const Case cases[] = {
        {"nearer wins", {{"person_1", {1, 0.3, 0}}, {"person_2", {1, 0.1, 0}}}, x, 0.45},
        {"tie goes to the smaller key", {{"person_2", {2, 1, 0}}, {"person_10", {2, 1, 0}}}, x, 0.45},
        {"exactly the threshold is not below it", {{"person_0", y}}, x, 1.0},
        {"nothing below the threshold", {{"person_0", y}, {"person_1", {-1, 0, 0}}}, x, 0.45},
        {"zero, empty and other lengths are at 1, which a threshold above 1 takes",
         {{"a_zero", {0, 0, 0}}, {"b_empty", {}}, {"c_short", {1, 0}}, {"d_far", {-1, 0.01, 0}}},
         x,
         1.5},
        {"a blank key is never found", {{" ", x}, {"person_3", {1, 1, 0}}}, x, 0.45},
        {"a query of another length is read from the state", {{"person_0", x}, {"short", {3, 1}}, {"short2", {1, 3}}},
         {1, 0},
         0.45},
        {"a zero query finds nothing below 1", {{"person_0", x}}, {0, 0, 0}, 1.0},
        {"an empty query finds nothing below 1", {{"person_0", x}}, {}, 1.0},
        {"an empty query takes the smallest key above 1", {{"b", x}, {"a", y}}, {}, 1.5},
    };
    // Each case gets a new, empty copy, so nearest has to build it from the state on its first
    // call.
    for (const auto& c : cases) {
        auto state = stateOf(c.persons);
        RunningCentres centres;
        expectSame(centres, state, c.b, c.threshold, c.name);
    }
}

// A fixed seed makes the 203 centres of 512 values, and the queries, the same on every run.
TEST(RunningCentresTest, LongCentresInManyBlocksGiveTheScansBits) {
    std::mt19937 rng(5);
    std::normal_distribution<double> n;
    auto random = [&](size_t dim) {
        std::vector<double> v(dim);
        for (auto& x : v) x = n(rng);
        return v;
    };
    PersonCheckpointState state;
    // Keys sort as strings, so person_10 comes before person_2 in both the scan and the copy.
    for (int i = 0; i < 203; ++i) state.persons[fmt::format("person_{}", i)].embeddingCenter = random(512);
    RunningCentres centres;
    for (int q = 0; q < 3; ++q) {
        // Every person's distance in turn: the nearest is taken out of the
        // state and the copy, which moves the last lane into its place.
        auto b = random(512);
        // Working on a copy keeps the full state for the next query. Clearing the running centres
        // makes them rebuild from that fresh copy.
        PersonCheckpointState left = state;
        centres.clear();
        while (!left.persons.empty()) {
            // The threshold of 3 is high enough that someone is found for as long as any person is
            // left, so every person's distance is compared once.
            auto want = scan(left, b, 3);
            auto got = centres.nearest(left, b, 3);
            ASSERT_TRUE(want && got);
            ASSERT_EQ(got->key, want->key);
            ASSERT_TRUE(sameBits(got->distance, want->distance)) << got->key;
            left.persons.erase(got->key);
            // Only the removed key is named, so the copy must drop that one entry and keep all the
            // others matching the shrunken state.
            centres.follow(left, {got->key});
        }
    }
}

// The edit chosen at each step is pick % 5: values 0 and 1 add a person (about 40%), 2 changes
// one, 3 renames one and 4 removes one.
TEST(RunningCentresTest, FollowsAdditionsChangesRenamesAndRemovals) {
    std::mt19937 rng(9);
    std::normal_distribution<double> n;
    std::uniform_int_distribution<int> pick(0, 99);
    auto random = [&](size_t dim) {
        std::vector<double> v(dim);
        for (auto& x : v) x = n(rng);
        return v;
    };
    PersonCheckpointState state;
    // The first person has no centre yet, so the laid-out length comes later.
    state.persons["person_0"];
    RunningCentres centres;
    expectSame(centres, state, random(16), 1.5, "before any centre");
    int next = 1;
    for (int step = 0; step < 400; ++step) {
        std::set<std::string> named;
        int op = pick(rng) % 5;
        // The change, rename and remove branches run only with at least 3 persons, so they never
        // get the empty string back.
        auto any = [&]() -> std::string {
            if (state.persons.empty()) return "";
            auto it = state.persons.begin();
            std::advance(it, pick(rng) % static_cast<int>(state.persons.size()));
            return it->first;
        };
        // Adding is also forced when fewer than 3 persons are left, so later edits always have
        // persons to work on.
        if (op <= 1 || state.persons.size() < 3) {
            std::string k = fmt::format("person_{}", next++);
            // About one new person in twenty gets a 7-long centre, which keeps mismatched lengths
            // in the state.
            state.persons[k].embeddingCenter = pick(rng) < 5 ? random(7) : random(16);
            named.insert(k);
        } else if (op == 2) {
            std::string k = any();
            auto& c = state.persons[k].embeddingCenter;
            // Nudges one value of a 16-long centre. An empty or 7-long centre, such as person_0's,
            // is replaced with a 16-long one instead.
            if (c.size() == 16) c[static_cast<size_t>(pick(rng) % 16)] += 0.5;
            else c = random(16);
            named.insert(k);
        } else if (op == 3) {
            std::string k = any();
            // The person is copied before erase, because erasing destroys the element that a
            // reference would point to.
            auto p = state.persons[k];
            state.persons.erase(k);
            std::string renamed = fmt::format("moved_{}", next++);
            state.persons[renamed] = p;
            // Both the old and the new key are named, so follow removes one entry and adds the
            // other.
            named.insert(k);
            named.insert(renamed);
        } else {
            std::string k = any();
            state.persons.erase(k);
            named.insert(k);
        }
        // follow is told only the keys touched in this step; the copy must find every other change
        // unchanged.
        centres.follow(state, named);
        std::string what = fmt::format("step {}", step);
        // Thresholds of 0.9 and 1.2 lie on either side of 1, where the zero, empty and mismatched
        // centres sit.
        expectSame(centres, state, random(16), 0.9, what);
        expectSame(centres, state, random(16), 1.2, what);
        expectSame(centres, state, random(7), 0.9, what);
        // A person's own centre is at distance 0 from it (or nearly): it or its twin is found.
        if (auto k = any(); !k.empty()) expectSame(centres, state, state.persons[k].embeddingCenter, 0.5, what);
    }
}

TEST(RunningCentresTest, SinglePrecisionNeverDecidesTheChoiceOrTheDistance) {
    // Many blocks of long centres, some of them twins of the query or of each
    // other down to the last bits single precision drops, some at the
    // threshold to the last bit, some single precision cannot hold at all.
    std::mt19937 rng(13);
    std::normal_distribution<double> n;
    const size_t dim = 64;
    std::vector<double> b(dim);
    for (auto& x : b) x = n(rng);
    // Moves element i by |ulps| adjacent doubles, upward when ulps is positive and downward when
    // it is negative.
    auto nudged = [&](std::vector<double> v, size_t i, int ulps) {
        for (int k = 0; k < std::abs(ulps); ++k) v[i] = std::nextafter(v[i], ulps > 0 ? 1e300 : -1e300);
        return v;
    };
    // Keeps the query's direction but changes its size, so only the magnitude of the values
    // changes.
    auto scaled = [&](double f) {
        auto v = b;
        for (auto& x : v) x *= f;
        return v;
    };
    PersonCheckpointState state;
    for (int i = 0; i < 40; ++i) {
        std::vector<double> far(dim);
        for (auto& x : far) x = n(rng);
        state.persons[fmt::format("far_{:02}", i)].embeddingCenter = far;
    }
    for (int i = 0; i < 12; ++i)
        state.persons[fmt::format("twin_{:02}", i)].embeddingCenter = nudged(b, i % dim, i - 6);
    // Squared, 1e200 overflows a double, 1e-200 underflows to zero and 1e-160 lands among the
    // subnormals. None of the three fits in a float.
    state.persons["huge"].embeddingCenter = scaled(1e200);
    state.persons["tiny"].embeddingCenter = scaled(1e-200);
    state.persons["small"].embeddingCenter = scaled(1e-160);
    auto withNan = b;
    withNan[3] = std::nan("");
    state.persons["nan"].embeddingCenter = withNan;
    auto withInf = b;
    withInf[5] = INFINITY;
    state.persons["inf"].embeddingCenter = withInf;

    // The queries are b itself, b three ulps off, two scaled copies of b, and an exact copy of
    // far_07's centre.
    const std::vector<double> queries[] = {b, nudged(b, 0, 3), scaled(1e-150), scaled(1e150),
                                           state.persons["far_07"].embeddingCenter};
    for (size_t qi = 0; qi < std::size(queries); ++qi) {
        const auto& query = queries[qi];
        std::vector<double> thresholds{1e-15, 0.5, 1.0, 2.5};
        // Exactly some twin's distance, which is then not below it.
        thresholds.push_back(personCosineDistance(state.persons["twin_09"].embeddingCenter, query));
        for (double t : thresholds) {
            RunningCentres centres;
            expectSame(centres, state, query, t, fmt::format("query {} threshold {}", qi, t));
        }
    }
}

TEST(RunningCentresTest, AThresholdJustAboveTheNearestFindsItWhateverSinglePrecisionMakesOfIt) {
    // Only the exact distance is below such a threshold; single precision
    // puts it on either side.
    std::mt19937 rng(17);
    std::normal_distribution<double> n;
    auto random = [&] {
        std::vector<double> v(512);
        for (auto& x : v) x = n(rng);
        return v;
    };
    PersonCheckpointState state;
    for (int i = 0; i < 100; ++i) state.persons[fmt::format("person_{}", i)].embeddingCenter = random();
    // A single copy is built once and reused for all 30 queries, since the state does not change
    // between them.
    RunningCentres centres;
    for (int q = 0; q < 30; ++q) {
        auto b = random();
        auto nearest = scan(state, b, 3);
        ASSERT_TRUE(nearest);
        // nextafter toward 3.0 gives the next double above the exact nearest distance, so only
        // that exact value lies below it.
        double t = std::nextafter(nearest->distance, 3.0);
        expectSame(centres, state, b, t, fmt::format("query {}", q));
    }
}

TEST(RunningCentresTest, ClearedCopyIsReadAgainFromTheState) {
    auto state = stateOf({{"person_0", {1, 0}}, {"person_1", {0, 1}}});
    RunningCentres centres;
    ASSERT_EQ(centres.nearest(state, {1, 0}, 0.45)->key, "person_0");
    // Someone else's save replaced the state wholesale.
    state = stateOf({{"person_1", {1, 0.1}}});
    centres.clear();
    EXPECT_FALSE(centres.filled());
    auto found = centres.nearest(state, {1, 0}, 0.45);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->key, "person_1");
}

TEST(RunningCentresTest, TheMergeKeepsAGivenCopyMatchingItsState) {
    PersonCheckpointState state;
    // Numbering starts at zero, so the first two new persons become person_0 and person_1.
    state.nextPersonIndex = 0;
    RunningCentres centres;
    // Sends one face of video "v" under the video-local key "c" with a weight of 1. The function
    // returns the key the merge gave that face, or "" when the merge failed.
    auto fold = [&](std::vector<double> e) {
        FaceClassificationFace f;
        f.videoCode = "v";
        f.personKey = "c";
        f.embedding = e;
        FaceClassificationPerson p;
        p.personKey = "c";
        p.embeddingCenter = e;
        p.centerWeight = 1;
        p.faceCount = 1;
        auto out = mergePersonVideoResponse(&state, {f}, {p}, 0.45, "/lib", nullptr, &centres);
        EXPECT_TRUE(out);
        return out ? (*out)[0].personKey : "";
    };
    EXPECT_EQ(fold({1, 0, 0}), "person_0");
    // {0,1,0} is orthogonal to person_0, at distance 1, which is above 0.45, so the merge makes a
    // new person.
    EXPECT_EQ(fold({0, 1, 0}), "person_1");
    // The distance to person_0 is 1 - 1/sqrt(1.04) ≈ 0.019, which is below 0.45. The face joins
    // person_0, and the copy has to follow that person's new centre.
    EXPECT_EQ(fold({1, 0.2, 0}), "person_0");  // moves person_0's centre
    for (auto b : {std::vector<double>{1, 0, 0}, {1, 0.5, 0}, {0.2, 1, 0}, {0, 0, 1}})
        expectSame(centres, state, b, 0.45, "after the folds");
}

}  // namespace
}  // namespace selvane::persons
