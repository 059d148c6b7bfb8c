// Checkpoint and video cache rows: their stored shape, normalisation, the
// save rule and the chunked preview reads.
#include <gtest/gtest.h>

#include "persons_fixture.hpp"

namespace selvane::persons {
namespace {

namespace fs = std::filesystem;

using store::testing::q;
using testing::PersonsTest;

TEST_F(PersonsTest, CheckpointStoresSortedDistinctProcessedVideosAndOmitsEmptyLists) {
    int64_t id = job();
    PersonCheckpointRecord rec;
    rec.jobID = id;
    rec.libraryPath = lib;
    rec.workRelativeDir = "faces/x/job-1";
    rec.processedVideos = {"b", "a", "b", " "};
    rec.state.persons["person_0"] = PersonCheckpointPerson{};
    ASSERT_TRUE(upsertPersonCheckpoint(*db, rec));
    EXPECT_EQ(one(fmt::format("SELECT processed_video_count || ' ' || processed_videos_json FROM "
                              "persons_job_checkpoints WHERE job_id = {}", id)),
              "2 [\"a\",\"b\"]");
    std::string state = one(fmt::format("SELECT persons_state_json FROM persons_job_checkpoints WHERE job_id = {}", id));
    EXPECT_EQ(state.find("mergeRedirects"), std::string::npos);
    EXPECT_EQ(state.find("targetVideos"), std::string::npos);
    auto back = loadPersonCheckpoint(*db, id);
    ASSERT_TRUE(back && *back);
    EXPECT_EQ((*back)->processedVideos, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ((*back)->state.persons.count("person_0"), 1u);
    EXPECT_EQ((*back)->state.persons["person_0"].coverQuality, -1);
}

// Face counts of the running persons a load gives, by key.
std::map<std::string, int64_t> faceCounts(const PersonCheckpointRecord& rec) {
    std::map<std::string, int64_t> out;
    for (const auto& [k, p] : rec.state.persons) out[k] = p.faceCount;
    return out;
}

TEST_F(PersonsTest, ProgressSavesWriteOnlyTheNamedPersonsAndAWholeSaveTakesThemBackIntoTheText) {
    int64_t id = job();
    PersonCheckpointRecord rec;
    rec.jobID = id;
    rec.libraryPath = lib;
    rec.updatedAt = Time::now();
    for (auto k : {"person_0", "person_1", "person_2"}) rec.state.persons[k].faceCount = 1;
    ASSERT_TRUE(savePersonCheckpointProgress(*db, rec, {}));
    std::string apart = fmt::format("SELECT COUNT(*) FROM persons_job_checkpoint_persons WHERE job_id = {}", id);
    std::string text = fmt::format("SELECT persons_state_json FROM persons_job_checkpoints WHERE job_id = {}", id);
    EXPECT_EQ(one(apart), "3");
    EXPECT_EQ(one(text).find("person_0"), std::string::npos);

    // person_2 changes without being named, so that save leaves it alone.
    rec.state.persons.erase("person_0");
    rec.state.persons["person_1"].faceCount = 5;
    rec.state.persons["person_2"].faceCount = 9;
    rec.state.persons["person_3"].faceCount = 2;
    ASSERT_TRUE(savePersonCheckpointProgress(*db, rec, {"person_0", "person_1", "person_3"}));
    auto back = loadPersonCheckpoint(*db, id);
    ASSERT_TRUE(back && *back);
    EXPECT_EQ(faceCounts(**back), (std::map<std::string, int64_t>{{"person_1", 5}, {"person_2", 1}, {"person_3", 2}}));

    // The persons API's whole save: every person in the text, no rows apart.
    (*back)->state.persons["person_1"].displayName = "Ann";
    ASSERT_TRUE(upsertPersonCheckpoint(*db, **back));
    EXPECT_EQ(one(apart), "0");
    EXPECT_NE(one(text).find("\"displayName\":\"Ann\""), std::string::npos);
    auto whole = loadPersonCheckpoint(*db, id);
    ASSERT_TRUE(whole && *whole);
    EXPECT_EQ((*whole)->state.persons["person_1"].displayName, "Ann");

    // The job's record no longer matches the row: its next save writes every person.
    ASSERT_TRUE(savePersonCheckpointProgress(*db, rec, {}));
    auto after = loadPersonCheckpoint(*db, id);
    ASSERT_TRUE(after && *after);
    EXPECT_EQ(faceCounts(**after), (std::map<std::string, int64_t>{{"person_1", 5}, {"person_2", 9}, {"person_3", 2}}));
    EXPECT_EQ(one(apart), "3");

    ASSERT_TRUE(deletePersonCheckpoint(*db, id));
    EXPECT_EQ(one(apart), "0");
}

TEST_F(PersonsTest, TheJobsReReadKeepsItsRecordUntilSomeoneElseWritesTheRow) {
    int64_t id = job();
    PersonCheckpointRecord rec;
    rec.jobID = id;
    rec.libraryPath = lib;
    rec.state.persons["person_0"].faceCount = 1;
    ASSERT_TRUE(savePersonCheckpointProgress(*db, rec, {}));
    rec.state.persons["person_0"].faceCount = 2;  // the job's own, not saved yet
    ASSERT_TRUE(refreshRunningPersonCheckpoint(*db, rec));
    EXPECT_EQ(rec.state.persons["person_0"].faceCount, 2);

    auto theirs = loadPersonCheckpoint(*db, id);
    ASSERT_TRUE(theirs && *theirs);
    (*theirs)->state.persons["person_0"].displayName = "Bea";
    ASSERT_TRUE(upsertPersonCheckpoint(*db, **theirs));
    ASSERT_TRUE(refreshRunningPersonCheckpoint(*db, rec));
    EXPECT_EQ(rec.state.persons["person_0"].displayName, "Bea");
    EXPECT_EQ(rec.state.persons["person_0"].faceCount, 1);
}

TEST_F(PersonsTest, TheJobsCopyOfTheCentresFollowsWhatItsSavesTakeBack) {
    // A centre the text cannot hold (an infinity is stored as 0) comes back
    // changed from a save; the copy must search what the job now holds.
    int64_t id = job();
    PersonCheckpointRecord rec;
    rec.jobID = id;
    rec.libraryPath = lib;
    rec.state.persons["person_0"].embeddingCenter = {1, 0};
    RunningCentres centres;
    for (const char* save : {"every person (the first save)", "only the named person"}) {
        rec.state.persons["person_1"].embeddingCenter = {INFINITY, 1};
        centres.follow(rec.state, {"person_1"});
        ASSERT_TRUE(savePersonCheckpointProgress(*db, rec, {"person_1"}, &centres)) << save;
        ASSERT_EQ(rec.state.persons["person_1"].embeddingCenter, (std::vector<double>{0, 1})) << save;
        auto found = centres.nearest(rec.state, {0, 1}, 0.45);
        ASSERT_TRUE(found) << save;
        EXPECT_EQ(found->key, "person_1") << save;
        EXPECT_EQ(found->distance, 0) << save;
    }
}

TEST(CheckpointStateTest, MarkingAVideoProcessedKeepsTheListDistinctAndASortedListSorted) {
    struct Case {
        std::vector<std::string> before;
        std::string code;
        std::vector<std::string> after;
    };
    const Case cases[] = {
        {{}, "b", {"b"}},
        {{"a", "c"}, "b", {"a", "b", "c"}},
        {{"a", "c"}, "0", {"0", "a", "c"}},
        {{"a", "c"}, "c", {"a", "c"}},
        {{"c", "a"}, "b", {"c", "a", "b"}},  // an unsorted list only grows at its end
        {{"c", "a"}, "a", {"c", "a"}},
    };
    for (const auto& c : cases) {
        PersonCheckpointRecord rec;
        rec.processedVideos = c.before;
        addProcessedVideo(rec, c.code);
        EXPECT_EQ(rec.processedVideos, c.after) << c.code;
    }
}

TEST_F(PersonsTest, MissingCheckpointsAreNoneAndDeletesOfThemDoNothing) {
    for (int64_t id : {0, 999}) {
        auto r = loadPersonCheckpoint(*db, id);
        ASSERT_TRUE(r);
        EXPECT_FALSE(*r);
        EXPECT_TRUE(deletePersonCheckpoint(*db, id));
        EXPECT_TRUE(deletePersonVideoCachesByJob(*db, id));
    }
}

TEST_F(PersonsTest, MalformedStateFailsTheLoad) {
    int64_t id = job();
    exec(fmt::format("INSERT INTO persons_job_checkpoints (job_id, library_path, persons_state_json, updated_at) "
                     "VALUES ({}, '/lib', '{{broken', '2024-01-01T00:00:00Z')", id));
    auto r = loadPersonCheckpoint(*db, id);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with(fmt::format("decode persons checkpoint state {}: ", id)));
}

TEST(CheckpointStateTest, RedirectsCollapseByKeyAndCenterToEightDecimals) {
    PersonCheckpointState s;
    s.mergeRedirects = {{{0.123456781, 1}, " person_1 "},
                        {{0.123456784, 1}, "person_1"},
                        {{0.5}, "person_1"},
                        {{0.5}, " "},
                        {{}, "person_2"}};
    s.removedVideoCodes = {" a", "a", "", "b"};
    auto n = normalizePersonCheckpointState(s);
    ASSERT_EQ(n.mergeRedirects.size(), 2u);
    EXPECT_EQ(n.mergeRedirects[0].targetKey, "person_1");
    EXPECT_EQ(n.mergeRedirects[0].sourceCenter[0], 0.123456781);
    EXPECT_EQ(n.removedVideoCodes, (std::vector<std::string>{"a", "b"}));
}

TEST(CheckpointStateTest, SaveRule) {
    Time t0 = Time::fromUnix(1'700'000'000);
    struct Case {
        int64_t processed;
        Time last;
        int64_t secondsLater;
        bool pause;
        bool want;
    };
    const Case cases[] = {
        {50, t0, 1, false, true},   {100, t0, 1, false, true}, {49, t0, 1, false, false},
        {49, t0, 120, false, true}, {49, t0, 1, true, true},   {49, Time(), 1, false, true},
        {0, t0, 1, false, true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(shouldPersistPersonCheckpoint(c.processed, c.last, t0.add(std::chrono::seconds(c.secondsLater)), c.pause),
                  c.want)
            << c.processed << " after " << c.secondsLater << "s";
}

TEST_F(PersonsTest, PreviewCachesReadInChunks) {
    int64_t id = job();
    std::vector<std::string> codes;
    for (int i = 0; i < 900; ++i) {
        std::string code = fmt::format("C{:04}", i);
        addVideo(code, code + ".mp4");
        codes.push_back(code);
    }
    for (int i = 0; i < 900; i += 3)
        ASSERT_TRUE(upsertPersonVideoCache(*db, id, lib, "video", codes[i], {}, Time::now()));
    auto r = listPersonVideoPreviewCachesByVideoCodes(*db, id, codes);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->size(), 300u);
    auto one = loadPersonVideoCache(*db, id, " C0003 ");
    ASSERT_TRUE(one && *one);
    EXPECT_EQ((*one)->videoCode, "C0003");
}

}  // namespace
}  // namespace selvane::persons
