// Merging published persons (with the carry into a running checkpoint) and
// merging running persons inside the checkpoint.
#include <gtest/gtest.h>

#include "persons/merging_persons.hpp"
#include "persons/running_checkpoint_lookup.hpp"
#include "published_persons_fixture.hpp"

namespace selvane::persons {
namespace {

using store::testing::q;
using testing::PublishedPersonsTest;

// Checks two kinds of person merge. Merging published persons folds their faces, counts and
// weights into the target row, and the same merge is carried into a running job's checkpoint and
// video cache. Merging running persons works on temporary IDs inside the checkpoint only. The
// stats helper joins a person's face count, video count and both cover paths into one string, so a
// single compare checks all four. Refusal cases check that each error leaves the database
// unchanged.
std::string stats(store::Db& db, int64_t id) {
    return store::testing::one(
        db, fmt::format("SELECT face_count || '|' || video_count || '|' || cover_face_path || '|' || "
                        "manual_cover_face_path FROM persons WHERE id = {}",
                        id));
}

TEST_F(PublishedPersonsTest, PublishedMergeFoldsSourcesIntoTheTargetAndKeepsItsPin) {
    int64_t target = person("person_0", {{"display_name", q("Ann")}, {"embedding_center_json", q("[1,0]")},
                                         {"center_weight", "1"}});
    int64_t a = person("person_1", {{"display_name", q("Other")}, {"embedding_center_json", q("[0,1]")},
                                    {"center_weight", "1"}});
    int64_t b = person("person_2");
    int64_t pin = face(target, "v1", "t1.jpg", 0.3);
    face(target, "v1", "t2.jpg", 0.4);
    face(a, "v2", "a1.jpg", 0.9);
    face(b, "v3", "b1.jpg", 0.8);
    face(b, "v1", "b2.jpg", 0.8);
    exec(fmt::format("UPDATE persons SET cover_face_path = 't1.jpg', manual_cover_face_path = 't1.jpg' WHERE id = {}",
                     target));
    (void)pin;

    // The source list has duplicates, the target itself and a negative ID, and each is dropped.
    // That leaves a and b. Five faces over v1, v2 and v3 give "5|3", and the pinned cover t1.jpg
    // survives.
    ASSERT_TRUE(mergePersons(*db, target, {a, b, a, target, -4}));
    EXPECT_EQ(stats(*db, target), "5|3|t1.jpg|t1.jpg");
    EXPECT_EQ(one("SELECT COUNT(*) FROM persons"), "1");
    // The target keeps its name, even though a had a name of its own.
    EXPECT_EQ(one(fmt::format("SELECT display_name FROM persons WHERE id = {}", target)), "Ann");
    EXPECT_EQ(one(fmt::format("SELECT COUNT(*) FROM faces WHERE person_id = {}", target)), "5");
    // The weights of target and a, 1 each, add up to 2.0. b was made without a weight and adds
    // nothing to the sum.
    EXPECT_EQ(one(fmt::format("SELECT center_weight FROM persons WHERE id = {}", target)), "2.0");
}

TEST_F(PublishedPersonsTest, PublishedMergeRefusals) {
    library("/other", 1);
    int64_t target = person("person_0");
    int64_t source = person("person_1");
    int64_t foreign = person("person_0", {{"library_path", q("/other")}});
    face(target, "v1", "t.jpg", 0.5);
    face(source, "v1", "s.jpg", 0.5);
    face(foreign, "v9", "f.jpg", 0.5, 0.9, true, "/other");
    struct Case {
        int64_t target;
        std::vector<int64_t> sources;
        std::string want;
    };
    // Only the target or only non-positive IDs leave nothing to merge. A source from another
    // library, a missing source and a missing target each have their own message.
    for (const auto& c : std::vector<Case>{
             {target, {target}, "没有可合并的人物"},
             {target, {0, -3}, "没有可合并的人物"},
             {target, {source, foreign}, "只能合并同一视频库中的人物"},
             {target, {source, 999}, "部分待合并人物不存在"},
             {999, {source}, "person not found: 999"},
         }) {
        auto s = mergePersons(*db, c.target, c.sources);
        ASSERT_FALSE(s) << c.want;
        EXPECT_EQ(s.error().message(), c.want);
    }
    // Nothing moved.
    EXPECT_EQ(one("SELECT COUNT(*) FROM persons"), "3");
    EXPECT_EQ(one(fmt::format("SELECT COUNT(*) FROM faces WHERE person_id = {}", source)), "1");
}

TEST_F(PublishedPersonsTest, PublishedMergeIsCarriedIntoTheRunningCheckpoint) {
    int64_t target = person("person_0", {{"display_name", q("Ann")}, {"embedding_center_json", q("[1,0]")},
                                         {"center_weight", "2"}, {"cover_face_path", q("t.jpg")}});
    int64_t source = person("person_1", {{"embedding_center_json", q("[0,1]")}, {"center_weight", "1"}});
    face(target, "v1", "t.jpg", 0.5);
    face(source, "v2", "s.jpg", 0.5);
    PersonCheckpointState state;
    // The running copies of the two published persons are stored under the same keys, so the merge
    // can find them by key.
    state.persons["person_0"] = runningPerson({1, 0}, 2, {"v1"}, 1);
    state.persons["person_1"] = runningPerson({0, 1}, 1, {"v2"}, 0.5);
    int64_t jobID = runningCheckpoint(state);
    CachedAnalyzedFace cached;
    cached.videoCode = "v2";
    cached.cropPath = "s.jpg";
    cached.personKey = "person_1";
    ASSERT_TRUE(upsertPersonVideoCache(*db, jobID, lib, "video", "v2", {cached}, Time::now()));

    ASSERT_TRUE(mergePersons(*db, target, {source}));
    auto stored = storedState(jobID);
    ASSERT_EQ(stored.persons.size(), 1u);
    const auto& p = stored.persons["person_0"];
    // The face counts of the running persons, 2 and 1, add up to 3. The centre weight of 3 matches
    // the published weights, 2 plus 1.
    EXPECT_EQ(p.faceCount, 3);
    EXPECT_EQ(p.videoCodes, (std::vector<std::string>{"v1", "v2"}));
    EXPECT_EQ(p.displayName, "Ann");
    EXPECT_EQ(p.coverCropPath, "t.jpg");
    EXPECT_DOUBLE_EQ(p.centerWeight, 3);
    // The redirect keeps the source's old centre, [0,1], pointed at the target key.
    ASSERT_EQ(stored.mergeRedirects.size(), 1u);
    EXPECT_EQ(stored.mergeRedirects[0].targetKey, "person_0");
    EXPECT_EQ(stored.mergeRedirects[0].sourceCenter, (std::vector<double>{0, 1}));
    auto cache = loadPersonVideoCache(*db, jobID, "v2");
    ASSERT_TRUE(cache && *cache);
    // The cached face of v2 is relabelled from person_1 to the target key.
    EXPECT_EQ((*cache)->faces.at(0).personKey, "person_0");
}

TEST_F(PublishedPersonsTest, RunningMergeSumsCountsUnitesVideosAndKeepsTheTargetsName) {
    PersonCheckpointState state;
    state.persons["person_0"] = runningPerson({1, 0}, 2, {"v1", "v2"}, 1, "");
    state.persons["person_1"] = runningPerson({0, 1}, 3, {"v2", "v3"}, 1.5, "Bea");
    state.persons["person_2"] = runningPerson({0, 1}, 1, {"v4"}, 0.5, "Cid");
    int64_t jobID = runningCheckpoint(state);
    int64_t t = temporaryPersonID("person_0");
    // The ID 7 and the target's own ID are dropped from the list, so only person_1 merges. That
    // gives 2 + 3 = 5 faces and the union of the two video lists.
    ASSERT_TRUE(mergeRunningPersonsByTemporaryIDs(*db, lib, t, {temporaryPersonID("person_1"), 7, t}));
    auto stored = storedState(jobID);
    EXPECT_FALSE(stored.persons.count("person_1"));
    const auto& p = stored.persons["person_0"];
    EXPECT_EQ(p.faceCount, 5);
    EXPECT_EQ(p.videoCodes, (std::vector<std::string>{"v1", "v2", "v3"}));
    EXPECT_EQ(p.displayName, "Bea");  // the target had none

    ASSERT_TRUE(mergeRunningPersonsByTemporaryIDs(*db, lib, t, {temporaryPersonID("person_2")}));
    // The target now has a name, so merging Cid keeps "Bea".
    EXPECT_EQ(storedState(jobID).persons["person_0"].displayName, "Bea");
    // Running merges touch only the checkpoint and never create published person rows.
    EXPECT_EQ(one("SELECT COUNT(*) FROM persons"), "0");
}

TEST_F(PublishedPersonsTest, RunningMergeRefusals) {
    PersonCheckpointState state;
    state.persons["person_0"] = runningPerson({1, 0}, 1, {"v1"}, 1);
    struct Case {
        std::string library;
        int64_t target;
        std::vector<int64_t> sources;
        std::string want;
    };
    int64_t t = temporaryPersonID("person_0");
    // These run before any checkpoint exists. A target that is not a temporary ID, or a blank
    // library, fails first. A list of only 5 and the target leaves nothing to merge. -3 passes
    // that filter and fails only because no running persons exist.
    std::vector<Case> beforeJob = {
        {lib, 7, {-3}, "请选择运行中的目标人物"},
        {" ", t, {-3}, "请选择运行中的目标人物"},
        {lib, t, {5, t}, "没有可合并的人物"},
        {lib, t, {-3}, "没有可合并的运行中人物"},
    };
    for (const auto& c : beforeJob) {
        auto s = mergeRunningPersonsByTemporaryIDs(*db, c.library, c.target, c.sources);
        ASSERT_FALSE(s) << c.want;
        EXPECT_EQ(s.error().message(), c.want);
    }
    runningCheckpoint(state);
    // Once a checkpoint exists, an unknown target key and an unknown source key each give their
    // own message.
    for (const auto& c : std::vector<Case>{
             {lib, temporaryPersonID("person_9"), {t}, "没有找到目标人物"},
             {lib, t, {temporaryPersonID("person_9")}, "合并列表包含不存在的人物"},
         }) {
        auto s = mergeRunningPersonsByTemporaryIDs(*db, c.library, c.target, c.sources);
        ASSERT_FALSE(s) << c.want;
        EXPECT_EQ(s.error().message(), c.want);
    }
}

}  // namespace
}  // namespace selvane::persons
