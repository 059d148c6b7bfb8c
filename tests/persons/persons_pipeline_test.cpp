// The full rebuild and the incremental refresh against a scripted
// classifier: where crops end up, what rows and files are left, pause and
// resume, edits made while a job runs, and the numbering of new persons.
#include <gtest/gtest.h>

#include "persons/face_dirs.hpp"
#include "persons/merging_persons.hpp"
#include "persons/person_publish.hpp"
#include "persons_fixture.hpp"

namespace selvane::persons {
namespace {

namespace fs = std::filesystem;

using store::testing::q;
using testing::axis;
using testing::PersonsTest;

// The fixture's pipeline has no task runtime, so these tests call the rebuild and refresh
// functions directly with their own job ids.
class RebuildTest : public PersonsTest {
protected:
    // Videos v01..vNN, each with one face along axis i % 4.
    void videos(int n) {
        // With axis(i % 4), videos 1 to 3 land on axes 1, 2 and 3, and v04 on axis 0, so the first
        // four videos give four separate persons.
        for (int i = 1; i <= n; ++i) {
            std::string code = fmt::format("v{:02}", i);
            addVideo(code, code + ".mp4");
            classifier->faces[code] = {axis(i % 4)};
        }
    }
    // pause is polled by the pipeline; returning true stops the run with kErrTaskPaused.
    Result<PersonsRunCounts> rebuild(int64_t jobID, std::function<bool()> pause = nullptr) {
        return pipeline->rebuildLibraryPersonsWithContext(Context::background(), jobID, lib, nullptr, pause);
    }
    // Before v03's faces come back, another writer (as the persons API does:
    // under the library's lock) edits job id's checkpoint and saves it whole.
    void editCheckpointAtV03(int64_t id, std::function<void(PersonCheckpointRecord&)> edit) {
        // The edit is made under the same per-library lock the pipeline uses for its checkpoint,
        // then saved whole. The running job must merge it rather than overwrite it.
        classifier->beforeAnswer = [this, id, edit](const std::string& code) {
            if (code != "v03") return;
            auto lock = pipeline->checkpointLock(lib);
            std::lock_guard g(*lock);
            auto cp = loadPersonCheckpoint(*db, id);
            ASSERT_TRUE(cp && *cp);
            edit(**cp);
            ASSERT_TRUE(upsertPersonCheckpoint(*db, **cp));
        };
    }
    std::string base() { return faceLibraryBaseRelativeDir(lib); }
};

// Three videos on three axes give 3 faces and 3 persons. Afterwards every crop sits under the
// library's current folder and exists on disk. The job's own folder, the checkpoint and the video
// cache rows are gone.
TEST_F(RebuildTest, FullRebuildPutsCropsUnderCurrentAndLeavesNoJobState) {
    videos(3);
    int64_t id = job();
    auto r = rebuild(id);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->videos, 3);
    EXPECT_EQ(r->faces, 3);
    EXPECT_EQ(r->persons, 3);
    for (const auto& crop : store::testing::column(*db, "SELECT crop_path FROM faces ORDER BY crop_path")) {
        EXPECT_TRUE(crop.starts_with(base() + "/current/")) << crop;
        EXPECT_TRUE(fs::exists(fs::path(thumbs) / crop)) << crop;
    }
    EXPECT_FALSE(fs::exists(fs::path(thumbs) / faceLibraryJobRelativeDir(lib, id)));
    EXPECT_EQ(one("SELECT COUNT(*) FROM persons_job_checkpoints"), "0");
    EXPECT_EQ(one("SELECT COUNT(*) FROM persons_video_cache"), "0");
    EXPECT_EQ(one("SELECT COUNT(*) FROM persons WHERE cover_face_path NOT LIKE '" + base() + "/current/%'"), "0");
}

TEST_F(RebuildTest, PauseKeepsProcessedVideosAndResumeDoesTheRestPlusANewVideo) {
    videos(10);
    int64_t id = job();
    int seen = 0;
    classifier->beforeAnswer = [&](const std::string&) { ++seen; };
    // The pause fires once three videos have been answered.
    auto r = rebuild(id, [&] { return seen == 3; });
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(scan::kErrTaskPaused));
    auto cp = loadPersonCheckpoint(*db, id);
    ASSERT_TRUE(cp && *cp);
    // The three answered videos are both in the checkpoint and already published as faces before
    // the pause.
    EXPECT_EQ((*cp)->processedVideos.size(), 3u);
    EXPECT_EQ(one("SELECT COUNT(DISTINCT video_unique_code) FROM faces"), "3");

    addVideo("v11", "v11.mp4");
    classifier->faces["v11"] = {axis(3)};
    seen = 0;
    auto resumed = rebuild(id);
    ASSERT_TRUE(resumed) << resumed.error().message();
    // 8 classifier answers: the 7 videos left of the first ten plus the new v11. The 3 already
    // processed are not asked again.
    EXPECT_EQ(seen, 8);
    EXPECT_EQ(resumed->videos, 11);
    EXPECT_EQ(one("SELECT COUNT(DISTINCT video_unique_code) FROM faces"), "11");
}

TEST_F(RebuildTest, RenameThroughTheCheckpointDuringARebuildSurvivesIt) {
    videos(3);
    int64_t id = job();
    // A rename of the running person and of the published row.
    editCheckpointAtV03(id, [&](PersonCheckpointRecord& cp) {
        cp.state.persons["person_0"].displayName = "Alice";
        exec("UPDATE persons SET display_name = 'Alice' WHERE person_key = 'person_0'");
    });
    auto r = rebuild(id);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(one("SELECT display_name FROM persons WHERE person_key = 'person_0'"), "Alice");
}

TEST_F(RebuildTest, LaterVideosMeetThePersonsAsAnotherWriterLeftThem) {
    // v01 and v03 share axis 0, v02 is on axis 1 and v04 on axis 2.
    for (auto [code, dir] : {std::pair{"v01", 0}, {"v02", 1}, {"v03", 0}, {"v04", 2}}) {
        addVideo(code, std::string(code) + ".mp4");
        classifier->faces[code] = {axis(dir)};
    }
    int64_t id = job();
    // person_0 gone (its faces handed to person_1), person_1 moved and renamed.
    editCheckpointAtV03(id, [&](PersonCheckpointRecord& cp) {
        auto c = db->conn();
        ASSERT_TRUE(c);
        ASSERT_TRUE(rewritePersonVideoCacheKeysTx(*c, id, "person_0", "person_1"));
        cp.state.persons.erase("person_0");
        cp.state.persons["person_1"].embeddingCenter = axis(2);
        cp.state.persons["person_1"].displayName = "Bob";
    });
    auto r = rebuild(id);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(store::testing::rows(*db, "SELECT f.video_unique_code, p.person_key, p.display_name FROM faces f JOIN "
                                        "persons p ON p.id = f.person_id WHERE f.video_unique_code IN ('v03', 'v04') "
                                        "ORDER BY 1"),
              (std::vector<std::vector<std::string>>{{"v03", "person_2", ""}, {"v04", "person_1", "Bob"}}));
}

// videos(5) gives axes 1, 2, 3, 0 and 1.
TEST_F(RebuildTest, AStateAnotherWriterSavedGetsTheTargetsAndNewKeysAboveItsPersons) {
    videos(5);
    int64_t id = job();
    // A writer whose copy lacks the targets and holds a person numbered past
    // the job's next key.
    editCheckpointAtV03(id, [&](PersonCheckpointRecord& cp) {
        cp.state.targetVideos.clear();
        cp.state.persons["person_7"].embeddingCenter = {0, -1, 0, 0};
        cp.state.persons["person_7"].centerWeight = 1;
    });
    // The edit hook is copied into the new hook, which runs the edit first and then reads the
    // checkpoint when v05 comes up.
    auto edit = classifier->beforeAnswer;
    size_t targetsAtV05 = 0;
    classifier->beforeAnswer = [&, edit](const std::string& code) {
        edit(code);
        if (code != "v05") return;
        auto cp = loadPersonCheckpoint(*db, id);
        ASSERT_TRUE(cp && *cp);
        targetsAtV05 = (*cp)->state.targetVideos.size();
    };
    auto r = rebuild(id);
    ASSERT_TRUE(r) << r.error().message();
    // The job put back all 5 targets the writer's save had cleared.
    EXPECT_EQ(targetsAtV05, 5u);
    // New keys continue above person_7: v03 becomes person_8 and v04 person_9. v05 on axis 1
    // matches person_0 from v01.
    EXPECT_EQ(
        store::testing::rows(*db,
                             "SELECT f.video_unique_code, p.person_key FROM faces f JOIN persons p ON "
                             "p.id = f.person_id ORDER BY 1"),
        (std::vector<std::vector<std::string>>{
            {"v01", "person_0"}, {"v02", "person_1"}, {"v03", "person_8"}, {"v04", "person_9"}, {"v05", "person_0"}}));
}

TEST_F(RebuildTest, FinishRepublishesAVideoWhosePublishWasLost) {
    videos(2);
    int64_t id = job();
    // v01's published faces are deleted after its answer is checkpointed. Only the finish step can
    // bring them back.
    classifier->beforeAnswer = [&](const std::string& code) {
        // Simulate a crash after v01 was checkpointed but before its publish.
        if (code == "v02") exec("DELETE FROM faces WHERE video_unique_code = 'v01'");
    };
    ASSERT_TRUE(rebuild(id));
    EXPECT_EQ(one("SELECT COUNT(*) FROM faces WHERE video_unique_code = 'v01'"), "1");
}

TEST_F(RebuildTest, ARunStoppedMidwayAndResumedEndsExactlyAsAnUninterruptedOne) {
    // Faces near four directions, so later videos move earlier persons' centres.
    for (int i = 1; i <= 12; ++i) {
        std::string code = fmt::format("v{:02}", i);
        addVideo(code, code + ".mp4");
        auto e = axis(i % 4);
        // A small pull toward the next axis that varies by video. For example v05 is axis 1 with
        // 0.05 × 2 = 0.1 on axis 2, while v03 gets 0.
        e[static_cast<size_t>((i + 1) % 4)] = 0.05 * (i % 3);
        classifier->faces[code] = {e};
    }
    auto outcome = [&] {
        return std::pair{
            store::testing::rows(*db, "SELECT person_key, face_count, video_count, avg_quality, cover_face_path, "
                                      "embedding_center_json, center_weight FROM persons ORDER BY person_key"),
            store::testing::rows(*db, "SELECT f.video_unique_code, p.person_key, f.crop_path FROM faces f JOIN persons p "
                                      "ON p.id = f.person_id ORDER BY f.video_unique_code")};
    };
    ASSERT_TRUE(rebuild(job()));
    auto uninterrupted = outcome();
    ASSERT_EQ(uninterrupted.second.size(), 12u);

    // The checkpoint as this version leaves it, and as earlier versions did:
    // persons one row each, both video lists in the row's texts.
    const struct {
        const char* name;
        bool listsInTheTexts;
    } cases[] = {{"as saved", false}, {"lists in the texts", true}};
    for (const auto& c : cases) {
        // Each case starts from a library with no rebuild state, so both runs begin like the
        // uninterrupted one.
        ASSERT_TRUE(resetLibraryPersonsRebuildState(*db, thumbs, lib));
        int64_t id = job();
        // The run dies after v07: what it kept in memory is gone with it.
        auto [ctx, stop] = Context::withCancel(Context::background());
        // Cancelling does not stop v07, because the classifier checks the context only on entry.
        // v07 is answered and checkpointed, which leaves 7 processed videos.
        classifier->beforeAnswer = [&, stop = stop](const std::string& code) {
            if (code == "v07") stop();
        };
        ASSERT_FALSE(pipeline->rebuildLibraryPersonsWithContext(ctx, id, lib, nullptr, nullptr)) << c.name;
        auto cp = loadPersonCheckpoint(*db, id);
        ASSERT_TRUE(cp && *cp) << c.name;
        EXPECT_EQ((*cp)->processedVideos.size(), 7u) << c.name;
        if (c.listsInTheTexts) {
            // The persons are cleared from the state written to persons_state_json, and the
            // per-video checkpoint rows are deleted. The processed list then exists only in
            // processed_videos_json.
            PersonCheckpointState rest = (*cp)->state;
            rest.persons.clear();
            exec(fmt::format("UPDATE persons_job_checkpoints SET processed_videos_json = {}, persons_state_json = {} "
                             "WHERE job_id = {}",
                             q(encodeStringList((*cp)->processedVideos)), q(jsonText(stateJSON(rest))), id));
            exec(fmt::format("DELETE FROM persons_job_checkpoint_videos WHERE job_id = {}", id));
        }

        classifier->beforeAnswer = nullptr;
        int before = classifier->calls;
        PersonsDeps deps;
        deps.db = db.get();
        deps.thumbsDir = thumbs;
        deps.classifier = classifier;
        // A new pipeline object holds nothing in memory from the cancelled run, so everything it
        // resumes with must come from the database.
        PersonsPipeline restarted(deps);
        ASSERT_TRUE(restarted.rebuildLibraryPersonsWithContext(Context::background(), id, lib, nullptr, nullptr))
            << c.name;
        // 5 calls, one each for v08 to v12.
        EXPECT_EQ(classifier->calls - before, 5) << c.name;
        // Keys, counts, centres, weights, covers and each face's person and crop must all equal
        // the uninterrupted run's.
        EXPECT_EQ(outcome(), uninterrupted) << c.name;
    }
}

TEST_F(RebuildTest, LibraryWithoutVideosEndsWithNothing) {
    // The only video is marked missing, so the library has nothing to classify.
    addVideo("gone", "gone.mp4");
    exec("UPDATE videos SET missing = 1");
    // Earlier published state and a stale person row exist before the rebuild. Both must be
    // cleared even though the classifier is never called.
    ASSERT_TRUE(publishLibraryPersonsProgress(*db, lib, {}, {}, {"x"}, Time::now()));
    exec("INSERT INTO persons (library_path, person_key, created_at, updated_at) VALUES ('/lib', 'old', 't', 't')");
    auto r = rebuild(job());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->videos + r->faces + r->persons, 0);
    EXPECT_EQ(classifier->calls, 0);
    EXPECT_EQ(one("SELECT COUNT(*) FROM persons"), "0");
}

class IncrementalTest : public RebuildTest {
protected:
    // Publishes person_0..person_5 through a full rebuild of six videos, each
    // with its own face direction, except that 4 axes repeat: so videos get
    // distinct keys we give 6-value embeddings.
    void publishSix() {
        // Each video gets its own axis of an 8-value embedding, so no two faces share a person.
        for (int i = 0; i < 6; ++i) {
            std::string code = fmt::format("p{}", i);
            addVideo(code, code + ".mp4");
            std::vector<double> e(8, 0.0);
            e[static_cast<size_t>(i)] = 1;
            classifier->faces[code] = {e};
        }
        ASSERT_TRUE(rebuild(job()));
        ASSERT_EQ(personKeys(), (std::vector<std::string>{"person_0", "person_1", "person_2", "person_3", "person_4",
                                                          "person_5"}));
    }
};

TEST_F(IncrementalTest, NewPersonsStartAboveThePublishedKeysAndNamesSurvive) {
    publishSix();
    exec("UPDATE persons SET display_name = 'Zoe' WHERE person_key = 'person_2'");
    addVideo("n1", "n1.mp4");
    std::vector<double> e(8, 0.0);
    e[7] = 1;
    classifier->faces["n1"] = {e};
    int64_t scan = job("scan");
    // The new face on axis 7 matches none of the six published persons. It becomes person_6, one
    // above the highest published key, and the total rises to 7.
    auto r = pipeline->refreshLibraryPersonsIncrementalWithContext(Context::background(), scan, lib,
                                                                   {{"n1", "n1.mp4", "/lib/n1.mp4", 10}}, {}, nullptr);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->persons, 7);
    EXPECT_EQ(one("SELECT person_key FROM faces f JOIN persons p ON p.id = f.person_id WHERE f.video_unique_code = 'n1'"),
              "person_6");
    // The published name on person_2 survives the incremental run.
    EXPECT_EQ(one("SELECT COUNT(*) FROM persons WHERE display_name = 'Zoe'"), "1");
    EXPECT_EQ(one("SELECT COUNT(*) FROM persons_job_checkpoints"), "0");
}

TEST_F(IncrementalTest, RemovalsOnlyNeedNoClassifierAndDropFacesCropsAndFacelessPersons) {
    publishSix();
    int before = classifier->calls;
    std::string crop = one("SELECT crop_path FROM faces WHERE video_unique_code = 'p1'");
    ASSERT_TRUE(fs::exists(fs::path(thumbs) / crop));
    exec("UPDATE persons SET manual_cover_face_path = cover_face_path, display_name = 'Kept' WHERE person_key = "
         "'person_0'");
    // Only p1 is removed and nothing is added, so the classifier is not called. p1's face row and
    // crop file are deleted. person_1, whose only face that was, is dropped, which leaves 5.
    auto r = pipeline->refreshLibraryPersonsIncrementalWithContext(Context::background(), job("scan"), lib, {},
                                                                   {"p1"}, nullptr);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(classifier->calls, before);
    EXPECT_EQ(one("SELECT COUNT(*) FROM faces WHERE video_unique_code = 'p1'"), "0");
    EXPECT_FALSE(fs::exists(fs::path(thumbs) / crop));
    EXPECT_EQ(r->persons, 5);
    EXPECT_EQ(one("SELECT COUNT(*) FROM persons"), "5");
    // The query is expected to find the renamed person_0, still named Kept and with its manual
    // cover set.
    EXPECT_EQ(one("SELECT display_name || '|' || (manual_cover_face_path <> '') FROM persons WHERE "
                  "person_key = 'existing_' || id OR display_name = 'Kept'"),
              "Kept|1");
}

TEST_F(IncrementalTest, OldCropOutsideTheThumbnailsFolderIsNeverRemoved) {
    publishSix();
    fs::path outside = fs::path(dir.path()) / "outside.jpg";
    std::ofstream(outside) << "keep";
    // The relative path ../outside.jpg points one level above the thumbnails folder. Removing p2
    // must leave that file in place.
    exec("UPDATE faces SET crop_path = '../outside.jpg' WHERE video_unique_code = 'p2'");
    ASSERT_TRUE(pipeline->refreshLibraryPersonsIncrementalWithContext(Context::background(), job("scan"), lib, {},
                                                                      {"p2"}, nullptr));
    EXPECT_TRUE(fs::exists(outside));
}

}  // namespace
}  // namespace selvane::persons
