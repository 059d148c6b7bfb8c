// The running view: which job supplies it, the records built from its
// checkpoint, crop paths that moved, and the running person detail.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "persons/checkpoint_store.hpp"
#include "persons/face_dirs.hpp"
#include "persons/running_persons.hpp"
#include "persons_fixture.hpp"

namespace selvane::persons::testing {
namespace {

using store::testing::q;

// Adds helpers that write job rows and checkpoints directly, and that read back which job the
// running lookups choose.
class RunningPersonsTest : public PersonsTest {
protected:
    // started_at and updated_at both get `at`; the new scan_jobs row id is returned.
    int64_t taskJob(const std::string& kind, const std::string& status, const std::string& at) {
        return insert("scan_jobs", {{"library_path", q(lib)},
                                    {"task_kind", q(kind)},
                                    {"status", q(status)},
                                    {"started_at", q(at)},
                                    {"updated_at", q(at)}});
    }

    // A checkpoint with the given persons (and one processed video when asked).
    void checkpoint(int64_t jobID, std::map<std::string, PersonCheckpointPerson> persons, bool processed = true) {
        PersonCheckpointRecord rec;
        rec.jobID = jobID;
        rec.libraryPath = lib;
        // Leaving processedVideos empty makes a checkpoint that, as the job-choice test shows, the
        // view does not use.
        if (processed) rec.processedVideos = {"VID-A"};
        rec.state.persons = std::move(persons);
        // A fixed time with a fractional second, which later comes back unchanged as each record's
        // updatedAt.
        rec.updatedAt = *Time::parse("2024-06-01T12:00:00.25Z");
        // An ASSERT inside a void helper returns only from the helper; the test body carries on.
        ASSERT_TRUE(upsertPersonCheckpoint(*db, rec));
    }

    static PersonCheckpointPerson running(int64_t faces, std::vector<std::string> codes, double quality = 0.6,
                                          std::string name = "", std::string cover = "") {
        PersonCheckpointPerson p;
        p.faceCount = faces;
        p.videoCodes = std::move(codes);
        // The sum is stored so that the average equals `quality`: 30 faces at 0.31 gives a sum of
        // 9.3.
        p.qualitySum = quality * static_cast<double>(faces);
        p.displayName = std::move(name);
        p.coverCropPath = std::move(cover);
        return p;
    }

    void touch(const std::string& rel) {
        auto path = fs::path(thumbs) / rel;
        fs::create_directories(path.parent_path());
        std::ofstream(path) << "jpg";
    }

    // Gives 0 both when no job is found and, after the failed expectation, on an error.
    int64_t chosenJob() {
        auto job = loadLatestRunningPersonsJob(c(), lib);
        EXPECT_TRUE(job) << job.error().message();
        return job && *job ? (*job)->id : 0;
    }

    int64_t chosenCheckpointJob() {
        auto cp = loadLatestRunningPersonsCheckpoint(c(), lib);
        EXPECT_TRUE(cp) << cp.error().message();
        return cp && *cp ? (*cp)->job.id : 0;
    }
};

// " person_4 " maps to the same id as "person_4", so surrounding spaces in the key do not change
// its id. The empty key still has an id.
TEST_F(RunningPersonsTest, TemporaryIdsAreTheComplementOfTheKeyHash) {
    struct Case {
        std::string key;
        int64_t id;
    };
    const Case cases[] = {
        {"", -2166136262},
        {"person_0", -3291803400},
        {"person_4", -3224692924},
        {" person_4 ", -3224692924},
        {"existing_12", -30100383},
    };
    for (const auto& tc : cases) EXPECT_EQ(temporaryPersonID(tc.key), tc.id) << tc.key;
}

// The running persons job started a day before the scan job, yet it still wins the status.
TEST_F(RunningPersonsTest, JobChoicePrefersThePersonsJobAndNeedsAUsableCheckpointForTheView) {
    // The newest persons job is done: a running scan with an incremental checkpoint supplies the view.
    taskJob("persons", "completed", "2024-01-01T00:00:00Z");
    int64_t scanJob = taskJob("scan", "running", "2024-01-02T00:00:00Z");
    checkpoint(scanJob, {{"person_0", running(3, {"VID-A"})}});
    EXPECT_EQ(chosenJob(), scanJob);
    EXPECT_EQ(chosenCheckpointJob(), scanJob);

    // A running persons job wins the status; without a usable checkpoint the view falls to the scan.
    int64_t personsJob = taskJob("persons", "running", "2024-01-01T00:00:00Z");
    checkpoint(personsJob, {}, false);
    EXPECT_EQ(chosenJob(), personsJob);
    EXPECT_EQ(chosenCheckpointJob(), scanJob);

    // A usable one takes the view back.
    checkpoint(personsJob, {}, true);
    EXPECT_EQ(chosenCheckpointJob(), personsJob);
    // The Tx variant must choose the same job as the plain lookup.
    auto tx = loadLatestRunningPersonsCheckpointTx(c(), lib);
    ASSERT_TRUE(tx) << tx.error().message();
    ASSERT_TRUE(*tx);
    EXPECT_EQ((*tx)->job.id, personsJob);
}

// A pending job of another kind still counts for the status, but with no checkpoint the page
// reports found as false and a total of 0.
TEST_F(RunningPersonsTest, JobOfAnotherKindWithoutCheckpointGivesStatusButNoView) {
    int64_t scanJob = taskJob("scan", "pending", "2024-01-02T00:00:00Z");
    EXPECT_EQ(chosenJob(), scanJob);
    EXPECT_EQ(chosenCheckpointJob(), 0);
    auto page = listRunningPersonsPage(c(), thumbs, lib, "videos", "desc", 0, 0, 0);
    ASSERT_TRUE(page);
    EXPECT_FALSE(page->found);
    EXPECT_EQ(page->total, 0);
    // A blank library path gives an empty result rather than an error.
    auto blank = loadLatestRunningPersonsJob(c(), "  ");
    ASSERT_TRUE(blank);
    EXPECT_FALSE(*blank);
}

// person_0 lists VID-A twice and a blank code, so its video count is 2. Its average is 3 / 6 =
// 0.5. Its label is trimmed, and its auto label is "人物 1", while person_x and existing_12 keep
// their keys in theirs. person_9 is the fifth entry and is left out.
TEST_F(RunningPersonsTest, RecordsTakeNamesLabelsAndCountsFromTheCheckpoint) {
    insert("persons", {{"library_path", q(lib)}, {"person_key", q("person_1")}, {"display_name", q(" 阿强 ")}});
    int64_t job = taskJob("persons", "running", "2024-01-01T00:00:00Z");
    checkpoint(job, {
                        {"person_0", running(6, {"VID-A", "VID-B", "VID-A", " "}, 0.5, " 小红 ")},
                        {"person_1", running(4, {"VID-A"})},
                        {"person_x", running(2, {"VID-C"})},
                        {"existing_12", running(1, {"VID-C"})},
                        // 30 faces in 15 videos at 0.31: mixed, never listed.
                        {"person_9", running(30, [] {
                             std::vector<std::string> v;
                             for (int i = 0; i < 15; ++i) v.push_back(fmt::format("VID-{}", i));
                             return v;
                         }(), 0.31)},
                    });
    auto running = loadLatestRunningPersonsCheckpoint(c(), lib);
    ASSERT_TRUE(running && *running);
    auto all = listRunningPersons(c(), thumbs, lib, (*running)->checkpoint, "faces", "desc", 0);
    ASSERT_TRUE(all) << all.error().message();
    ASSERT_EQ(all->size(), 4u);
    const auto& first = (*all)[0];
    EXPECT_EQ(first.id, temporaryPersonID("person_0"));
    EXPECT_EQ(first.label, "小红");
    EXPECT_EQ(first.autoLabel, "人物 1");
    EXPECT_EQ(first.videoCount, 2);
    EXPECT_DOUBLE_EQ(first.avgQuality, 0.5);
    EXPECT_EQ(first.updatedAt.rfc3339Nano(), "2024-06-01T12:00:00.25Z");
    EXPECT_EQ((*all)[1].displayName, "阿强");  // the published name of the same key
    EXPECT_EQ((*all)[2].autoLabel, "人物 person_x");
    EXPECT_EQ((*all)[3].autoLabel, "人物 existing_12");

    // With 3 in place of 0, only 2 of the 4 remain, as many as have 3 or more faces (6 and 4).
    auto filtered = listRunningPersons(c(), thumbs, lib, (*running)->checkpoint, "faces", "desc", 3);
    ASSERT_TRUE(filtered);
    EXPECT_EQ(filtered->size(), 2u);
}

// VID-A was played at 10:00 and VID-B at 09:00, while person_0's VID-X has no history. Descending
// order gives p1, p2, p0 and ascending gives p2, p1, p0, with p0 last both times.
TEST_F(RunningPersonsTest, RecentPlayKeepsNeverPlayedLastInBothDirections) {
    for (const char* code : {"VID-A", "VID-B"}) addVideo(code, std::string(code) + ".mp4");
    insert("video_playback_history", {{"video_unique_code", q("VID-A")}, {"first_played_at", q("2024-05-01T10:00:00Z")},
                                      {"last_played_at", q("2024-05-01T10:00:00Z")}});
    insert("video_playback_history", {{"video_unique_code", q("VID-B")}, {"first_played_at", q("2024-05-01T09:00:00Z")},
                                      {"last_played_at", q("2024-05-01T09:00:00Z")}});
    int64_t job = taskJob("persons", "running", "2024-01-01T00:00:00Z");
    checkpoint(job, {{"person_0", running(9, {"VID-X"})},
                     {"person_1", running(2, {"VID-A"})},
                     {"person_2", running(3, {"VID-B"})}});
    auto idsOf = [&](const char* direction) {
        auto page = listRunningPersonsPage(c(), thumbs, lib, "recent-play", direction, 0, 0, 0);
        EXPECT_TRUE(page);
        std::vector<int64_t> out;
        for (const auto& p : page->persons) out.push_back(p.id);
        return out;
    };
    int64_t p0 = temporaryPersonID("person_0"), p1 = temporaryPersonID("person_1"), p2 = temporaryPersonID("person_2");
    EXPECT_EQ(idsOf("desc"), (std::vector<int64_t>{p1, p2, p0}));
    EXPECT_EQ(idsOf("asc"), (std::vector<int64_t>{p2, p1, p0}));
    // This page holds the single never-played person, while the total still counts all 3.
    auto paged = listRunningPersonsPage(c(), thumbs, lib, "recent-play", "desc", 0, 2, 2);
    ASSERT_TRUE(paged);
    EXPECT_EQ(paged->total, 3);
    ASSERT_EQ(paged->persons.size(), 1u);
    EXPECT_FALSE(paged->persons[0].lastPlayedAt);
}

// Paths under a job folder of the base dir are looked up again under the current dir. Backslashes
// are read as separators.
TEST_F(RunningPersonsTest, CropPathsFollowFilesMovedOutOfTheJobFolder) {
    std::string current = faceLibraryCurrentRelativeDir(lib);
    std::string base = faceLibraryBaseRelativeDir(lib);
    touch(current + "/ABC/x.jpg");
    touch(current + "/DEF/b.jpg");
    touch(current + "/DEF/a.jpg");
    // This directory sorts before a.jpg, so it checks that only files are taken as "first of the
    // folder", which makes gone.jpg become a.jpg.
    fs::create_directories(fs::path(thumbs) / current / "DEF" / "0-dir");
    touch(base + "/job-7/GHI/still.jpg");
    struct Case {
        std::string in, out;
    };
    const Case cases[] = {
        {base + "/job-7/ABC/x.jpg", current + "/ABC/x.jpg"},        // same name under current
        {base + "\\job-7\\DEF\\gone.jpg", current + "/DEF/a.jpg"},  // first file of the folder
        {base + "/job-7/GHI/still.jpg", base + "/job-7/GHI/still.jpg"},  // still there
        {base + "/job-7/NONE/x.jpg", base + "/job-7/NONE/x.jpg"},   // no such folder
        {base + "/elsewhere/x.jpg", base + "/elsewhere/x.jpg"},     // no job folder
        {"", ""},
    };
    for (const auto& tc : cases) EXPECT_EQ(repairRunningFaceCropPath(thumbs, lib, tc.in), tc.out) << tc.in;
}

// person_0 has 25 faces in VID-A at qualities 0.00 to 0.24 and 3 faces in VID-B at 0.5. Keeping
// the best 10 per video leaves VID-A's 0.15 to 0.24 plus VID-B's 3, which is 13. VID-C has no
// cache, so it adds nothing.
TEST_F(RunningPersonsTest, DetailKeepsTheTenBestFacesOfEachVideo) {
    addVideo("VID-A", "a.mp4");
    addVideo("VID-B", "b.mp4");
    int64_t job = taskJob("persons", "running", "2024-01-01T00:00:00Z");
    checkpoint(job, {{"person_0", running(28, {"VID-A", "VID-B", "VID-C"})},
                     {"person_1", running(1, {"VID-A"})}});
    auto faceOf = [](const std::string& code, const std::string& key, int i, double quality) {
        CachedAnalyzedFace f;
        f.videoCode = code;
        f.personKey = key;
        f.faceIndex = i;
        f.sampleTimeSeconds = 12.75 + i;
        f.qualityScore = quality;
        f.detectionScore = 0.9;
        f.cropPath = fmt::format("faces/x/{}/{}.jpg", code, i);
        return f;
    };
    std::vector<CachedAnalyzedFace> a, b;
    for (int i = 0; i < 25; ++i) a.push_back(faceOf("VID-A", "person_0", i, 0.01 * i));
    a.push_back(faceOf("VID-A", "person_1", 99, 0.99));
    for (int i = 0; i < 3; ++i) b.push_back(faceOf("VID-B", "person_0", i, 0.5));
    Time at = *Time::parse("2024-06-02T00:00:00Z");
    ASSERT_TRUE(upsertPersonVideoCache(*db, job, lib, "video", "VID-A", a, at));
    ASSERT_TRUE(upsertPersonVideoCache(*db, job, lib, "video", "VID-B", b, at));

    int64_t id = temporaryPersonID("person_0");
    auto d = loadRunningPersonDetail(*db, thumbs, lib, id);
    ASSERT_TRUE(d) << d.error().message();
    ASSERT_EQ(d->faces.size(), 13u);
    // The best face comes first: VID-B's 0.5, shown with that video's file name.
    EXPECT_DOUBLE_EQ(d->faces.front().qualityScore, 0.5);
    EXPECT_EQ(d->faces.front().videoName, "b.mp4");
    for (const auto& f : d->faces) {
        if (f.videoCode == "VID-A") {
            // The tolerance covers 0.01 * 15 not being exactly 0.15 as a double.
            EXPECT_GE(f.qualityScore, 0.15 - 1e-9);
        }
        // The slot is the whole seconds of the sample time: face 3 at 15.75 s gives slot 15.
        EXPECT_EQ(f.thumbnailSlot, static_cast<int64_t>(f.sampleTimeSeconds));
    }

    // With false the faces list is absent. The one video returned, VID-A, still counts only its 10
    // kept faces.
    auto paged = loadRunningPersonDetailPaged(*db, thumbs, lib, id, 1, 1, false);
    ASSERT_TRUE(paged);
    EXPECT_FALSE(paged->faces);
    EXPECT_EQ(paged->faceTotal, 13);
    EXPECT_EQ(paged->videoTotal, 2);
    ASSERT_EQ(paged->videos.size(), 1u);
    EXPECT_EQ(paged->videos[0].uniqueCode, "VID-A");
    EXPECT_EQ(paged->videos[0].faceCount, 10);

    // With 0 no videos are listed, while true still brings the full list of 13 faces.
    auto noPage = loadRunningPersonDetailPaged(*db, thumbs, lib, id, 1, 0, true);
    ASSERT_TRUE(noPage);
    EXPECT_TRUE(noPage->videos.empty());
    EXPECT_EQ(noPage->videoTotal, 2);
    ASSERT_TRUE(noPage->faces);
    EXPECT_EQ(noPage->faces->size(), 13u);
}

// Before any job exists, lookup fails with the same "person not found" message that is used for
// unknown persons.
TEST_F(RunningPersonsTest, DetailFailsForMixedUnknownOrWithoutJob) {
    int64_t mixed = temporaryPersonID("person_9");
    auto none = loadRunningPersonDetail(*db, thumbs, lib, mixed);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message(), fmt::format("person not found: {}", mixed));

    std::vector<std::string> codes;
    for (int i = 0; i < 15; ++i) codes.push_back(fmt::format("VID-{}", i));
    int64_t job = taskJob("persons", "running", "2024-01-01T00:00:00Z");
    checkpoint(job, {{"person_9", running(30, codes, 0.31)}});
    // Once the job exists, person_9 (30 faces in 15 videos averaging 0.31) is still not found, and
    // -5 matches no key.
    for (int64_t id : {mixed, int64_t{-5}}) {
        auto d = loadRunningPersonDetail(*db, thumbs, lib, id);
        ASSERT_FALSE(d);
        EXPECT_EQ(d.error().message(), fmt::format("person not found: {}", id));
    }
}

// Each published row's key is turned into its temporary id and compared with the one given. Only
// rows of the requested library count, and 0 means no match rather than an error.
TEST_F(RunningPersonsTest, PublishedTwinIsFoundByTheTemporaryIdOfItsKey) {
    insert("persons", {{"library_path", q(lib)}, {"person_key", q("person_3")}});
    int64_t twin = insert("persons", {{"library_path", q(lib)}, {"person_key", q("person_4")}});
    insert("persons", {{"library_path", q("/other")}, {"person_key", q("person_5")}});
    struct Case {
        std::string library;
        int64_t id, want;
    };
    const Case cases[] = {
        {lib, temporaryPersonID("person_4"), twin},
        {lib, temporaryPersonID("person_5"), 0},  // another library's key
        {lib, 7, 0},
        {" ", temporaryPersonID("person_4"), 0},
    };
    for (const auto& tc : cases) {
        auto found = findPublishedPersonIDByTemporaryRunningID(c(), tc.library, tc.id);
        ASSERT_TRUE(found);
        EXPECT_EQ(*found, tc.want) << tc.id;
    }
}

}  // namespace
}  // namespace selvane::persons::testing
