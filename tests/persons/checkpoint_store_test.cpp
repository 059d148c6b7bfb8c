// Checkpoint and video cache rows: their stored shape, normalisation, the
// save rule and the chunked preview reads.
#include <gtest/gtest.h>

#include "persons_fixture.hpp"

namespace selvane::persons {
namespace {

namespace fs = std::filesystem;

using store::testing::q;
using testing::PersonsTest;

// The role-ordered video rows of a checkpoint, one "role:code,code" line per role.
std::vector<std::string> videoRows(store::Db& db, int64_t id) {
    // The inner query orders by role, position and code, so each line lists a role's codes in
    // stored position order; an empty result means the job has no video rows.
    return store::testing::column(
        db, fmt::format("SELECT role || ':' || group_concat(video_code, ',') FROM (SELECT role, video_code FROM "
                        "persons_job_checkpoint_videos WHERE job_id = {} ORDER BY role, position, video_code) "
                        "GROUP BY role ORDER BY role",
                        id));
}

// The checkpoint a process killed now would leave: the database files
// copied as they are on disk (no close, no checkpoint of the log), read by a
// fresh pool.
std::optional<PersonCheckpointRecord> loadFromCopiedFiles(const std::string& dbFile, const std::string& copy,
                                                          int64_t id) {
    for (const char* suffix : {"", "-wal"})
        fs::copy_file(dbFile + suffix, copy + suffix, fs::copy_options::overwrite_existing);
    // A failed open gives nullopt without loading.
    auto db = store::testing::mustOpen(copy);
    if (!db) return std::nullopt;
    auto rec = loadPersonCheckpoint(*db, id);
    db->close();
    // A missing checkpoint or a load error fails the test, and the caller gets nullopt.
    EXPECT_TRUE(rec && *rec) << (rec ? "no checkpoint" : rec.error().message());
    if (!rec) return std::nullopt;
    return *rec;
}

// Processed codes are trimmed, sorted and de-duplicated, with blanks dropped, so {b, a, b, " "}
// stores count 2 and ["a","b"]; empty redirect and target lists are left out of the state text.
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

// The first progress save with no names writes each person as its own row and keeps them out of
// the state text.
TEST_F(PersonsTest, ProgressSavesWriteOnlyTheNamedPersonsAndAWholeSaveTakesThemBackIntoTheText) {
    int64_t id = job();
    PersonCheckpointRecord rec;
    rec.jobID = id;
    rec.libraryPath = lib;
    rec.updatedAt = Time::now();
    for (auto k : {"person_0", "person_1", "person_2"}) rec.state.persons[k].faceCount = 1;
    rec.state.targetVideos = {{"v1", "", "", 0}, {"v2", "", "", 0}};
    addProcessedVideo(rec, "v1");
    // An empty name list on a first save writes every person.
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
    // Named keys are made to match the record: person_0, gone from it, is deleted, person_1
    // updated and person_3 added, while unnamed person_2 keeps its stored count of 1.
    ASSERT_TRUE(savePersonCheckpointProgress(*db, rec, {"person_0", "person_1", "person_3"}));
    auto back = loadPersonCheckpoint(*db, id);
    ASSERT_TRUE(back && *back);
    EXPECT_EQ(faceCounts(**back), (std::map<std::string, int64_t>{{"person_1", 5}, {"person_2", 1}, {"person_3", 2}}));

    // The persons API's whole save: every person and both lists in the texts, no rows apart.
    (*back)->state.persons["person_1"].displayName = "Ann";
    // The whole save folds the person rows and both video lists back into the JSON texts and
    // deletes those rows.
    ASSERT_TRUE(upsertPersonCheckpoint(*db, **back));
    EXPECT_EQ(one(apart), "0");
    EXPECT_EQ(videoRows(*db, id), std::vector<std::string>{});
    EXPECT_NE(one(text).find("\"displayName\":\"Ann\""), std::string::npos);
    EXPECT_NE(one(text).find("\"targetVideos\""), std::string::npos);
    auto whole = loadPersonCheckpoint(*db, id);
    ASSERT_TRUE(whole && *whole);
    EXPECT_EQ((*whole)->state.persons["person_1"].displayName, "Ann");
    EXPECT_EQ((*whole)->processedVideos, (std::vector<std::string>{"v1"}));
    EXPECT_EQ((*whole)->state.targetVideos.size(), 2u);

    // The job's record no longer matches the row: its next save writes every person and video.
    addProcessedVideo(rec, "v2");
    // After another writer's whole save, even an empty name list rewrites every person, so
    // person_2 now stores 9, and both lists go back into rows.
    ASSERT_TRUE(savePersonCheckpointProgress(*db, rec, {}));
    auto after = loadPersonCheckpoint(*db, id);
    ASSERT_TRUE(after && *after);
    EXPECT_EQ(faceCounts(**after), (std::map<std::string, int64_t>{{"person_1", 5}, {"person_2", 9}, {"person_3", 2}}));
    EXPECT_EQ(one(apart), "3");
    // Processed codes come back sorted and targets in list order.
    EXPECT_EQ(videoRows(*db, id), (std::vector<std::string>{"processed:v1,v2", "target:v1,v2"}));

    // Deleting the checkpoint removes its person and video rows with it.
    ASSERT_TRUE(deletePersonCheckpoint(*db, id));
    EXPECT_EQ(one(apart), "0");
    EXPECT_EQ(videoRows(*db, id), std::vector<std::string>{});
}

TEST_F(PersonsTest, ProgressSavesAddOnlyTheNewVideoRowsAndTheFilesAsLeftMidRunReadTheSameLists) {
    // A job of the current mode, which the start-up keeps.
    int64_t id = insert("scan_jobs", {{"library_path", q(lib)}, {"task_kind", q("persons")},
                                      {"task_mode", q("video")}, {"status", q("running")}});
    PersonCheckpointRecord rec;
    rec.jobID = id;
    rec.libraryPath = lib;
    rec.updatedAt = Time::now();
    // Targets keep their given order, not sorted, and a duration like 1/3 must survive storage
    // exactly.
    rec.state.targetVideos = {{"c", "c.mp4", "/lib/c.mp4", 12.25}, {"a", "a.mp4", "/lib/a.mp4", 0},
                              {"b", "b.mp4", "/lib/b.mp4", 1.0 / 3}};
    addProcessedVideo(rec, "c");
    ASSERT_TRUE(savePersonCheckpointProgress(*db, rec, {}));
    EXPECT_EQ(videoRows(*db, id), (std::vector<std::string>{"processed:c", "target:c,a,b"}));
    // With the lists in rows the text keeps an empty processed array and no targetVideos key
    // (instr gives 0), while the count column still reads 1.
    EXPECT_EQ(one(fmt::format("SELECT processed_video_count || ' ' || processed_videos_json || ' ' || "
                              "instr(persons_state_json, 'targetVideos') FROM persons_job_checkpoints WHERE job_id = {}",
                              id)),
              "1 [] 0");

    // An unchanged target list is not written again.
    std::string targetRowIDs = "SELECT group_concat(rowid) FROM persons_job_checkpoint_videos WHERE role = 'target'";
    // The rowids of the target rows before the save; an unchanged list must keep the very same
    // rows.
    std::string before = one(targetRowIDs);
    addProcessedVideo(rec, "a");
    ASSERT_TRUE(savePersonCheckpointProgress(*db, rec, {}));
    EXPECT_EQ(videoRows(*db, id), (std::vector<std::string>{"processed:a,c", "target:c,a,b"}));
    EXPECT_EQ(one(targetRowIDs), before);

    // A changed target list is written again, and a processed list grown
    // other than by marking videos is written whole.
    rec.state.targetVideos.push_back({"d", "d.mp4", "/lib/d.mp4", 4});
    // Appending b directly bypasses addProcessedVideo; the save also sorts rec.processedVideos in
    // place, as the next check shows.
    rec.processedVideos.push_back("b");
    ASSERT_TRUE(savePersonCheckpointProgress(*db, rec, {}));
    EXPECT_EQ(videoRows(*db, id), (std::vector<std::string>{"processed:a,b,c", "target:c,a,b,d"}));
    EXPECT_EQ(rec.processedVideos, (std::vector<std::string>{"a", "b", "c"}));
    addProcessedVideo(rec, "d");  // not saved: gone with the process

    // d must not show up here: the copied files hold only what the last progress save committed.
    auto back = loadFromCopiedFiles(dir.file("library.db"), dir.file("copy.db"), id);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->processedVideos, (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_TRUE(back->state.targetVideos == rec.state.targetVideos);
    // Exact equality: the duration is stored without loss.
    EXPECT_EQ(back->state.targetVideos[2].durationSeconds, 1.0 / 3);
}

TEST_F(PersonsTest, ListsInTheTextsAsEarlierVersionsStoredThemAreReadAndTheFirstProgressSaveMovesThemIntoRows) {
    // An earlier version's progress save: persons one row each, both lists in the texts.
    int64_t id = job();
    exec(fmt::format(
        "INSERT INTO persons_job_checkpoints (job_id, library_path, processed_video_count, processed_videos_json, "
        "persons_state_json, updated_at, revision) VALUES ({}, '/lib', 2, '[\"a\",\"b\"]', "
        "'{{\"nextPersonIndex\":1,\"targetVideos\":[{{\"videoCode\":\"a\",\"videoName\":\"a.mp4\","
        "\"currentPath\":\"/lib/a.mp4\",\"durationSeconds\":5}},{{\"videoCode\":\"b\"}},"
        "{{\"videoCode\":\"c\"}}]}}', '2024-01-01T00:00:00Z', 4)",
        id));
    exec(fmt::format("INSERT INTO persons_job_checkpoint_persons (job_id, person_key, person_json) VALUES ({}, "
                     "'person_0', '{{\"faceCount\":2}}')",
                     id));
    // The load merges the earlier layout: lists from the text, persons from their rows.
    auto loaded = loadPersonCheckpoint(*db, id);
    ASSERT_TRUE(loaded && *loaded) << (loaded ? "none" : loaded.error().message());
    PersonCheckpointRecord rec = std::move(**loaded);
    EXPECT_EQ(rec.processedVideos, (std::vector<std::string>{"a", "b"}));
    ASSERT_EQ(rec.state.targetVideos.size(), 3u);
    EXPECT_TRUE(rec.state.targetVideos[0] == (FaceClassificationVideoInput{"a", "a.mp4", "/lib/a.mp4", 5}));
    EXPECT_EQ(rec.state.persons.at("person_0").faceCount, 2);

    // The first progress save moves both lists into rows and empties them in the text, keeping the
    // targets in their loaded order a, b, c.
    addProcessedVideo(rec, "c");
    ASSERT_TRUE(savePersonCheckpointProgress(*db, rec, {}));
    EXPECT_EQ(videoRows(*db, id), (std::vector<std::string>{"processed:a,b,c", "target:a,b,c"}));
    EXPECT_EQ(one(fmt::format("SELECT processed_videos_json || ' ' || instr(persons_state_json, 'targetVideos') FROM "
                              "persons_job_checkpoints WHERE job_id = {}",
                              id)),
              "[] 0");
    auto back = loadPersonCheckpoint(*db, id);
    ASSERT_TRUE(back && *back);
    EXPECT_EQ((*back)->processedVideos, (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_TRUE((*back)->state.targetVideos == rec.state.targetVideos);
    EXPECT_EQ(faceCounts(**back), (std::map<std::string, int64_t>{{"person_0", 2}}));
}

// The refresh keeps the job's unsaved changes while the row is still the one the job wrote, and
// takes the row once another writer has replaced it.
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
    // A whole save by another caller changes the row under the running job.
    ASSERT_TRUE(upsertPersonCheckpoint(*db, **theirs));
    ASSERT_TRUE(refreshRunningPersonCheckpoint(*db, rec));
    EXPECT_EQ(rec.state.persons["person_0"].displayName, "Bea");
    // The refresh dropped the job's unsaved count of 2 for the stored 1.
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
    // Two rounds: the first progress save writes every person, the second only person_1, and both
    // must hand back the stored centre.
    for (const char* save : {"every person (the first save)", "only the named person"}) {
        rec.state.persons["person_1"].embeddingCenter = {INFINITY, 1};
        // follow marks person_1 as changed in the copy; the save given &centres then refreshes it
        // from what was stored.
        centres.follow(rec.state, {"person_1"});
        ASSERT_TRUE(savePersonCheckpointProgress(*db, rec, {"person_1"}, &centres)) << save;
        // The infinity is saved as 0, and the record is updated to match.
        ASSERT_EQ(rec.state.persons["person_1"].embeddingCenter, (std::vector<double>{0, 1})) << save;
        // Searching {0, 1} within 0.45 finds person_1 at distance 0 only if the copy holds the
        // stored centre rather than the infinite one.
        auto found = centres.nearest(rec.state, {0, 1}, 0.45);
        ASSERT_TRUE(found) << save;
        EXPECT_EQ(found->key, "person_1") << save;
        EXPECT_EQ(found->distance, 0) << save;
    }
}

// A code is inserted in order into a sorted list and appended to an unsorted one; a code already
// present is ignored either way.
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

// Ids with no row, 0 included, load as an empty optional, and both deletes succeed without doing
// anything.
TEST_F(PersonsTest, MissingCheckpointsAreNoneAndDeletesOfThemDoNothing) {
    for (int64_t id : {0, 999}) {
        auto r = loadPersonCheckpoint(*db, id);
        ASSERT_TRUE(r);
        EXPECT_FALSE(*r);
        EXPECT_TRUE(deletePersonCheckpoint(*db, id));
        EXPECT_TRUE(deletePersonVideoCachesByJob(*db, id));
    }
}

// The error names the job id and carries the decoder's error after the colon.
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

// A save is due at 50 or more processed videos, once 120 s have passed, on a pause, when no save
// has happened yet (a zero Time), or at a processed count of 0; 49 after 1 s is the only case that
// waits.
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

// 900 codes with every third one cached, so a lookup of all 900 is read in chunks and must still
// return exactly 300 rows.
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
    // The lookup trims the code, so " C0003 " finds C0003; this local one hides the fixture's
    // one() until the test ends.
    auto one = loadPersonVideoCache(*db, id, " C0003 ");
    ASSERT_TRUE(one && *one);
    EXPECT_EQ((*one)->videoCode, "C0003");
}

}  // namespace
}  // namespace selvane::persons
