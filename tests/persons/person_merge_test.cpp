// The fold of a video's clusters into the running persons and the vector
// measures it relies on.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>

#include "persons/person_merge.hpp"

namespace selvane::persons {
namespace {

// A 2-value vector at cosine distance d from (1, 0).
std::vector<double> atDistance(double d) { return {1 - d, std::sqrt(1 - (1 - d) * (1 - d))}; }

// A running person of weight 1 with one face and cover quality 0.1, low enough that a joining face
// of quality 0.5 replaces its cover.
PersonCheckpointPerson running(std::vector<double> center) {
    PersonCheckpointPerson p;
    p.embeddingCenter = std::move(center);
    p.centerWeight = 1;
    p.faceCount = 1;
    p.coverQuality = 0.1;
    return p;
}

// One cluster at (1, 0) with one face of quality q.
std::pair<std::vector<FaceClassificationFace>, std::vector<FaceClassificationPerson>> oneCluster(double q = 0.5) {
    FaceClassificationFace f;
    f.videoCode = "v1";
    f.cropPath = "faces/h/job-1/v1/v1_ts_0.00_face_0.jpg";
    f.qualityScore = q;
    f.embedding = {1, 0};
    f.personKey = "person_0";
    FaceClassificationPerson p;
    p.personKey = "person_0";
    p.coverCropPath = f.cropPath;
    p.embeddingCenter = {1, 0};
    p.centerWeight = 1;
    p.faceCount = 1;
    p.averageQuality = q;
    return {{f}, {p}};
}

TEST(PersonMergeTest, ClusterJoinsNearestPersonBelowThresholdWithTiesToTheSmallerKey) {
    struct Case {
        const char* name;
        std::map<std::string, double> distances;  // running key -> distance from the cluster
        int64_t nextIndex;
        std::string want;
        bool thresholdIsTheDistance = false;  // the threshold set to the exact distance found
    };
    // The cluster sits at (1, 0) and the threshold is 0.45. person_10 beats person_2 because '1' <
    // '2' bytewise, and existing_7 beats person_0 because 'e' < 'p'. At exactly the threshold no
    // one is joined, and a new key is made from nextIndex: person_2.
    const Case cases[] = {
        {"nearer wins whatever the key order", {{"person_1", 0.30}, {"person_9", 0.20}}, 10, "person_9"},
        {"tie goes to the smaller key in byte order", {{"person_2", 0.20}, {"person_10", 0.20}}, 11, "person_10"},
        {"existing before person", {{"person_0", 0.10}, {"existing_7", 0.10}}, 1, "existing_7"},
        {"exactly the threshold starts a new person", {{"person_0", 0.45}, {"person_1", 0.45}}, 2, "person_2", true},
    };
    for (const auto& c : cases) {
        PersonCheckpointState state;
        state.nextPersonIndex = c.nextIndex;
        for (const auto& [k, d] : c.distances) state.persons[k] = running(atDistance(d));
        auto [faces, persons] = oneCluster();
        // Taking the threshold from personCosineDistance itself makes it equal the found distance
        // bit for bit.
        double threshold = c.thresholdIsTheDistance ? personCosineDistance(atDistance(0.45), {1, 0}) : 0.45;
        auto out = mergePersonVideoResponse(&state, faces, persons, threshold, "/lib");
        ASSERT_TRUE(out) << c.name;
        ASSERT_EQ(out->size(), 1u) << c.name;
        EXPECT_EQ((*out)[0].personKey, c.want) << c.name;
        // The joined person goes from 1 face to 2, and a newly made person has 1.
        EXPECT_EQ(state.persons[c.want].faceCount, c.distances.count(c.want) ? 2 : 1) << c.name;
    }
}

// person_3's centre (0, 1) is at distance 1, so only the redirect can send the cluster there. The
// redirect applies at exactly the threshold, where a direct join would not.
TEST(PersonMergeTest, RedirectAtExactlyTheThresholdApplies) {
    PersonCheckpointState state;
    state.persons["person_3"] = running({0, 1});
    // This entry matches at distance 0 but is skipped because its key is not a running person.
    state.mergeRedirects.push_back({{1, 0}, "person_gone"});  // no longer running: passed over
    state.mergeRedirects.push_back({atDistance(0.45), "person_3"});
    auto [faces, persons] = oneCluster();
    auto out = mergePersonVideoResponse(&state, faces, persons, personCosineDistance(atDistance(0.45), {1, 0}), "/lib");
    ASSERT_TRUE(out);
    EXPECT_EQ((*out)[0].personKey, "person_3");
}

TEST(PersonMergeTest, ManualCoverSurvivesBetterFacesAndEqualQualityLetsTheLaterClusterWin) {
    PersonCheckpointState state;
    auto p = running({1, 0});
    p.manualCoverPath = "faces/h/current/v0/manual.jpg";
    state.persons["person_0"] = p;
    state.persons["person_1"] = running({0, 1});
    state.persons["person_1"].coverQuality = 0.9;
    state.persons["person_1"].coverCropPath = "old.jpg";

    auto [faces, persons] = oneCluster(0.99);
    ASSERT_TRUE(mergePersonVideoResponse(&state, faces, persons, 0.45, "/lib"));
    // The 0.99 face joins person_0, but the manual path stays the cover. Its quality is set to
    // DBL_MAX, so no later face can outrank it.
    EXPECT_EQ(state.persons["person_0"].coverCropPath, "faces/h/current/v0/manual.jpg");
    EXPECT_EQ(state.persons["person_0"].coverQuality, DBL_MAX);

    FaceClassificationFace f = faces[0];
    f.embedding = {0, 1};
    f.qualityScore = 0.9;
    f.cropPath = "new.jpg";
    FaceClassificationPerson c = persons[0];
    c.embeddingCenter = {0, 1};
    c.coverCropPath = "new.jpg";
    // person_1 already has cover quality 0.9. The new (0, 1) cluster brings a face of equal
    // quality 0.9, and the later one takes the cover.
    ASSERT_TRUE(mergePersonVideoResponse(&state, {f}, {c}, 0.45, "/lib"));
    EXPECT_EQ(state.persons["person_1"].coverCropPath, "new.jpg");
}

TEST(PersonMergeTest, FaceOfAnUnknownClusterFailsTheFold) {
    PersonCheckpointState state;
    auto [faces, persons] = oneCluster();
    // The face points at a cluster missing from the persons list, so the whole merge fails instead
    // of dropping the face.
    faces[0].personKey = "person_7";
    auto out = mergePersonVideoResponse(&state, faces, persons, 0.45, "/lib");
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message(), "missing persons person remap for person_7");
}

TEST(PersonMergeTest, TwoNewClustersNearEachOtherShareOnePerson) {
    PersonCheckpointState state;
    state.nextPersonIndex = 4;
    auto [faces, persons] = oneCluster();
    FaceClassificationFace f2 = faces[0];
    f2.personKey = "person_1";
    f2.faceIndex = 1;
    FaceClassificationPerson p2 = persons[0];
    p2.personKey = "person_1";
    // The second cluster lies 0.1 from the first, inside the 0.45 threshold.
    p2.embeddingCenter = atDistance(0.1);
    faces.push_back(f2);
    persons.push_back(p2);
    auto out = mergePersonVideoResponse(&state, faces, persons, 0.45, "/lib");
    ASSERT_TRUE(out);
    EXPECT_EQ((*out)[0].personKey, "person_4");
    EXPECT_EQ((*out)[1].personKey, "person_4");
    // The first cluster creates person_4 from nextIndex 4. The second joins it instead of creating
    // person_5, so the index moves only once and the centre weight reaches 2.
    EXPECT_EQ(state.nextPersonIndex, 5);
    EXPECT_EQ(state.persons["person_4"].centerWeight, 2);
}

TEST(PersonMergeTest, VectorMeasures) {
    EXPECT_NEAR(personCosineDistance({1, 2}, {1, 2}), 0, 1e-12);
    EXPECT_DOUBLE_EQ(personCosineDistance({1, 0}, {-1, 0}), 2);
    // A zero vector or vectors of different lengths score similarity 0, which is distance 1.
    // Opposite vectors give 2.
    EXPECT_DOUBLE_EQ(personCosineDistance({0, 0}, {1, 0}), 1);
    EXPECT_DOUBLE_EQ(personCosineDistance({1}, {1, 0}), 1);
    EXPECT_DOUBLE_EQ(cosineSimilarity({0, 0}, {1, 0}), 0);

    std::vector<double> a(512, 1.0), b(128, 2.0);
    // With lengths 512 and 128, the centre takes the shape of the heavier side, b (weight 5), and
    // the weight is 5 rather than the sum 8.
    auto [c1, w1] = mergeEmbeddingCenters(a, b, 3, 5);
    EXPECT_EQ(c1.size(), 128u);
    EXPECT_EQ(w1, 5);
    // With equal weights the first vector's length is kept.
    auto [c2, w2] = mergeEmbeddingCenters(a, b, 5, 5);
    EXPECT_EQ(c2.size(), 512u);
    EXPECT_EQ(w2, 5);
    // Equal lengths give a weighted mean: (1*1 + 0*3)/4 = 0.25 and (0*1 + 1*3)/4 = 0.75, weight 1
    // + 3 = 4.
    auto [c3, w3] = mergeEmbeddingCenters({1, 0}, {0, 1}, 1, 3);
    EXPECT_DOUBLE_EQ(c3[0], 0.25);
    EXPECT_DOUBLE_EQ(c3[1], 0.75);
    EXPECT_EQ(w3, 4);
}

TEST(PersonMergeTest, RunningAutoLabels) {
    struct Case {
        const char* key;
        const char* want;
    };
    // A trimmed person_N key shows N+1. Any other key is appended as it is, and an empty key
    // leaves the prefix alone.
    for (const auto& c : {Case{"person_0", "人物 1"}, Case{" person_41 ", "人物 42"}, Case{"existing_7", "人物 existing_7"},
                          Case{"", "人物"}, Case{"person_x", "人物 person_x"}})
        EXPECT_EQ(runningPersonAutoLabel(c.key), c.want) << c.key;
}

}  // namespace
}  // namespace selvane::persons
