// Naming published persons and carrying the name into a running job.
#include <gtest/gtest.h>

#include <cmath>

#include "persons/person_names.hpp"
#include "persons/running_checkpoint_lookup.hpp"
#include "published_persons_fixture.hpp"

namespace selvane::persons {
namespace {

using store::testing::q;
using testing::PublishedPersonsTest;

// A 2-value vector at cosine distance d from (1, 0), on either side.
std::vector<double> atDistance(double d, double side = 1) {
    // side -1 mirrors the point below the axis at the same cosine distance.
    return {1 - d, side * std::sqrt(1 - (1 - d) * (1 - d))};
}

TEST_F(PublishedPersonsTest, RenamingToEmptyClearsTheStoredNameAndMissingRowsFail) {
    int64_t id = person("person_0", {{"display_name", q("Alice")}});
    // An empty name is stored as empty text.
    ASSERT_TRUE(setPersonDisplayName(*db, id, ""));
    EXPECT_EQ(one(fmt::format("SELECT display_name FROM persons WHERE id = {}", id)), "");
    // A missing row fails with its id, as "person not found: 999".
    auto missing = setPersonDisplayName(*db, 999, "Bob");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "person not found: 999");
}

TEST_F(PublishedPersonsTest, RenameReachesTheRunningTwinFoundByCentreWithTiesToTheSmallerKey) {
    int64_t id = person("person_3", {{"embedding_center_json", q("[1,0]")}});
    PersonCheckpointState state;
    // Two running persons at the same distance 0.2 on either side of (1, 0),
    // and one beyond the 0.45 threshold.
    state.persons["person_7"] = runningPerson(atDistance(0.2, -1), 2, {"v1"}, 1);
    // person_5 and person_7 tie at 0.2 from the published centre [1,0], and the smaller key,
    // person_5, takes the name. person_1 at 0.6 is past the 0.45 threshold.
    state.persons["person_5"] = runningPerson(atDistance(0.2), 2, {"v1"}, 1);
    state.persons["person_1"] = runningPerson(atDistance(0.6), 2, {"v1"}, 1);
    int64_t jobID = runningCheckpoint(state);

    ASSERT_TRUE(setPersonDisplayName(*db, id, "Carol"));
    // The name is written into the running job's stored checkpoint, not only the persons row.
    auto stored = storedState(jobID);
    EXPECT_EQ(stored.persons["person_5"].displayName, "Carol");
    EXPECT_EQ(stored.persons["person_7"].displayName, "");
    EXPECT_EQ(stored.persons["person_1"].displayName, "");
}

TEST_F(PublishedPersonsTest, ResolvingACheckpointKeyPrefersTheSameKeyThenTheSameTemporaryId) {
    PersonCheckpointState state;
    state.persons["person_2"] = runningPerson({1, 0}, 1, {"v1"}, 1);
    state.persons["person_9"] = runningPerson({0, 1}, 1, {"v1"}, 1);
    struct Case {
        std::string key;
        std::vector<double> center;
        std::string want;
    };
    // A trimmed key equal to a running key wins even when another centre is nearer: person_2 sits
    // at distance 0 from (1, 0). Otherwise the nearest centre within 0.45 is used. An empty
    // centre, a centre of another length or an empty key resolves to "".
    for (const Case& c : std::vector<Case>{
             {"person_9", {1, 0}, "person_9"},    // own key beats a nearer centre
             {" person_9 ", {}, "person_9"},      // blanks around the key
             {"existing_4", {0.99, 0.1}, "person_2"},
             {"existing_4", {}, ""},
             {"existing_4", {1, 0, 0}, ""},      // centres of another length never match
             {"", {1, 0}, ""},
         }) {
        EXPECT_EQ(resolveCheckpointPersonKeyByPublishedPerson(c.key, c.center, 0.45, state), c.want) << c.key;
    }
}

TEST_F(PublishedPersonsTest, RenameWithoutARunningJobOnlyChangesTheRow) {
    int64_t id = person("person_0", {{"embedding_center_json", q("[1,0]")}});
    PersonCheckpointState state;
    state.persons["person_0"] = runningPerson({1, 0}, 1, {"v1"}, 1);
    int64_t jobID = runningCheckpoint(state);
    // Marking the job completed leaves no running checkpoint, so the rename reaches only the row.
    exec(fmt::format("UPDATE scan_jobs SET status = 'completed' WHERE id = {}", jobID));
    ASSERT_TRUE(setPersonDisplayName(*db, id, "Dora"));
    EXPECT_EQ(storedState(jobID).persons["person_0"].displayName, "");
    EXPECT_EQ(one(fmt::format("SELECT display_name FROM persons WHERE id = {}", id)), "Dora");
}

}  // namespace
}  // namespace selvane::persons
