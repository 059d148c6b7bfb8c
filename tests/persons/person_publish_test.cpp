// Publishing persons and faces rows: the progress publish, the final
// pruning, the incremental replacement and the statistics refresh.
#include <gtest/gtest.h>

#include "persons/face_dirs.hpp"
#include "persons/person_publish.hpp"
#include "persons_fixture.hpp"
#include "store/row_reader.hpp"

namespace selvane::persons {
namespace {

namespace fs = std::filesystem;

using store::testing::q;
using testing::PersonsTest;

AnalyzedFace face(const std::string& code, int idx, const std::string& key, double quality = 0.5) {
    AnalyzedFace f;
    f.libraryPath = "/lib";
    f.videoCode = code;
    f.faceIndex = idx;
    // Crops sit under faces/h/current/<code>/, the form the manual-cover paths below must match.
    f.cropPath = fmt::format("faces/h/current/{0}/{0}_{1}.jpg", code, idx);
    f.qualityScore = quality;
    f.embedding = {1, 0};
    f.personKey = key;
    return f;
}

PersonClusterRecord row(const std::string& key, const std::string& name = "") {
    PersonClusterRecord r;
    r.personKey = key;
    r.displayName = name;
    r.embeddingCenter = {1, 0};
    r.centerWeight = 1;
    return r;
}

TEST_F(PersonsTest, ProgressPublishMovesAVideosFacesAndKeepsStoredNamesAndManualCovers) {
    addVideo("v1", "a.mp4");
    ASSERT_TRUE(publishLibraryPersonsProgress(*db, lib, {face("v1", 0, "person_0"), face("v1", 1, "person_0")},
                                              {row("person_0")}, {"v1"}, Time::now()));
    // Name and manual cover are set straight in the table so the next publish has to keep them.
    exec("UPDATE persons SET display_name = 'Alice', manual_cover_face_path = 'faces/h/current/v1/v1_0.jpg' "
         "WHERE person_key = 'person_0'");
    // Republishing v1 replaces its two faces with one face for person_1. The incoming "Other" name
    // does not override the stored 'Alice'.
    ASSERT_TRUE(publishLibraryPersonsProgress(*db, lib, {face("v1", 0, "person_1")},
                                              {row("person_0", "Other"), row("person_1")}, {"v1"}, Time::now()));
    // person_0 now has 0 faces but keeps its name, and its cover stays the manual path.
    EXPECT_EQ(one("SELECT display_name || '|' || face_count || '|' || cover_face_path FROM persons WHERE person_key = "
                  "'person_0'"),
              "Alice|0|faces/h/current/v1/v1_0.jpg");
    // The label takes index 1 from the key and shows it as 2.
    EXPECT_EQ(one("SELECT face_count || '|' || auto_label FROM persons WHERE person_key = 'person_1'"), "1|人物 2");
    // Only the republished face remains, so v1's old faces were removed.
    EXPECT_EQ(one("SELECT COUNT(*) FROM faces"), "1");
}

TEST_F(PersonsTest, ProgressPublishRefusesAFaceWithoutItsPersonRow) {
    addVideo("v1", "a.mp4");
    // The face's key has no person row, so the publish fails.
    auto s = publishLibraryPersonsProgress(*db, lib, {face("v1", 0, "person_9")}, {row("person_0")}, {"v1"},
                                           Time::now());
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), "missing progress person mapping for person_9");
    // No persons row is left behind by the failed publish.
    EXPECT_EQ(one("SELECT COUNT(*) FROM persons"), "0");
}

TEST_F(PersonsTest, FinalPruningWithoutProcessedVideosEmptiesTheLibrary) {
    addVideo("v1", "a.mp4");
    ASSERT_TRUE(publishLibraryPersonsProgress(*db, lib, {face("v1", 0, "person_0")}, {row("person_0")}, {"v1"},
                                              Time::now()));
    // An empty processed-video list removes every person and face of the library.
    ASSERT_TRUE(finalizePublishedLibraryPersons(*db, lib, "c", "w", {"person_0"}, {}));
    EXPECT_EQ(one("SELECT COUNT(*) FROM persons"), "0");
    EXPECT_EQ(one("SELECT COUNT(*) FROM faces"), "0");
}

TEST_F(PersonsTest, ReplacementKeepsNamesAndValidManualCoversAndMapsJobCoversToCurrent) {
    addVideo("v1", "a.mp4");
    std::string base = faceLibraryBaseRelativeDir(lib);
    ASSERT_TRUE(publishLibraryPersonsProgress(*db, lib, {face("v1", 0, "existing_1")}, {row("existing_1")}, {"v1"},
                                              Time::now()));
    // The manual path names v1_0, which is a face in the rebuild, so it stays valid.
    exec("UPDATE persons SET display_name = 'Bob', manual_cover_face_path = 'faces/h/current/v1/v1_0.jpg'");
    auto r = row("existing_1");
    // A cover under the library's job-12 folder is mapped to the current folder.
    r.coverCropPath = base + "/job-12/v1/x.jpg";
    auto r2 = row("person_5");
    r2.coverCropPath = "elsewhere/./y.jpg";
    ASSERT_TRUE(persistLibraryPersonsRebuild(*db, lib, {face("v1", 0, "existing_1"), face("v1", 1, "person_5", 0.9)},
                                             {r, r2}, Time::now()));
    EXPECT_EQ(one("SELECT display_name || '|' || cover_face_path || '|' || manual_cover_face_path FROM persons "
                  "WHERE person_key = 'existing_1'"),
              "Bob|faces/h/current/v1/v1_0.jpg|faces/h/current/v1/v1_0.jpg");
    // The job-12 segment is replaced by current.
    EXPECT_EQ(normalizeFaceCropPathForCurrentLibrary(lib, base + "/job-12/v1/x.jpg"), base + "/current/v1/x.jpg");
    // Paths outside the library base only have "./" segments removed.
    EXPECT_EQ(normalizeFaceCropPathForCurrentLibrary(lib, "elsewhere/./y.jpg"), "elsewhere/y.jpg");
    // The cover refresh picks the best face once no manual cover applies.
    EXPECT_EQ(one("SELECT cover_face_path FROM persons WHERE person_key = 'person_5'"), "faces/h/current/v1/v1_1.jpg");
}

TEST_F(PersonsTest, StatisticsRefreshFillsAnEmptyAutoLabel) {
    int64_t id = insert("persons", {{"library_path", q(lib)}, {"person_key", q("k")}});
    // The id list has a duplicate and a 0, and the refresh still succeeds.
    auto s = store::withTx(*db, [&](store::Conn& c) { return refreshPersonStatsForPersonIDsWithOptions(c, lib, {id, 0, id}, true, false); });
    ASSERT_TRUE(s);
    // The empty auto_label is filled from the row id.
    EXPECT_EQ(one("SELECT auto_label FROM persons"), fmt::format("人物 #{}", id));
}

TEST_F(PersonsTest, TempStringSetKeepsOneOfEachTrimmedValue) {
    auto s = store::withTx(*db, [&](store::Conn& c) -> Status {
        // "a" and "a " trim to the same value and " " trims to nothing, which leaves a and b.
        if (auto r = replaceTempStringSet(&c, "temp_finalize_person_keys", {"a", " ", "a ", "b"}); !r) return r;
        auto n = store::oneInt64(c, "SELECT COUNT(*) FROM temp_finalize_person_keys", {}, "count");
        EXPECT_EQ(*n, 2);
        return ok();
    });
    ASSERT_TRUE(s);
    // A null connection fails.
    EXPECT_FALSE(replaceTempStringSet(nullptr, "t", {}));
}

TEST(FaceDirsTest, HashAndUrls) {
    // The hash is 12 lowercase hex characters.
    EXPECT_EQ(faceLibraryHash("/lib").size(), 12u);
    EXPECT_EQ(faceLibraryHash("/lib").find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(faceLibraryJobRelativeDir("/lib", 7), "faces/" + faceLibraryHash("/lib") + "/job-7");
    // The path is trimmed, backslashes become slashes and /thumbnails/ is prefixed. A blank path
    // gives an empty URL.
    EXPECT_EQ(thumbnailURLForRelativePath(" faces\\a\\b.jpg "), "/thumbnails/faces/a/b.jpg");
    EXPECT_EQ(thumbnailURLForRelativePath("  "), "");
    EXPECT_EQ(rewriteVideoPrefix("w/v1/x.jpg", "w", "c", "v1"), "c/v1/x.jpg");
    // v10 is not under v1/, so the path is left unchanged.
    EXPECT_EQ(rewriteVideoPrefix("w/v10/x.jpg", "w", "c", "v1"), "w/v10/x.jpg");
}

TEST(FaceDirsTest, CheckpointPathsChangeOnlyForTheNamedPersons) {
    PersonCheckpointState state;
    state.persons["merged"].coverCropPath = "w/v1/a.jpg";
    state.persons["merged_manual"].manualCoverPath = "w/v1/b.jpg";
    state.persons["merged_other_video"].coverCropPath = "c/v2/c.jpg";
    state.persons["not_named"].coverCropPath = "w/v1/d.jpg";
    std::set<std::string> touched;
    // Only named persons whose paths start with w/v1/ change, in both the cover and the manual
    // path.
    rewriteCheckpointPathsForCurrentVideo(state, {"merged", "merged_manual", "merged_other_video", "gone"}, "w", "c",
                                          "v1", &touched);
    EXPECT_EQ(state.persons["merged"].coverCropPath, "c/v1/a.jpg");
    EXPECT_EQ(state.persons["merged_manual"].manualCoverPath, "c/v1/b.jpg");
    EXPECT_EQ(state.persons["merged_other_video"].coverCropPath, "c/v2/c.jpg");
    EXPECT_EQ(state.persons["not_named"].coverCropPath, "w/v1/d.jpg");
    // touched gets only the persons actually rewritten.
    EXPECT_EQ(touched, (std::set<std::string>{"merged", "merged_manual"}));
    // A named key with no person is not created by the rewrite.
    EXPECT_FALSE(state.persons.count("gone"));
}

}  // namespace
}  // namespace selvane::persons
