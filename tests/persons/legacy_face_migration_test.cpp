// The start-up move of "faces2" paths and folders to "faces".
#include <gtest/gtest.h>

#include "persons/legacy_face_migration.hpp"
#include "persons_fixture.hpp"

namespace selvane::persons {
namespace {

namespace fs = std::filesystem;

using store::testing::q;
using testing::PersonsTest;

// Checks the start-up move of legacy "faces2" paths to "faces". The move touches crop and cover
// paths in the database, JSON in checkpoint rows, and folders under the thumbnail root. A file
// already at the current location is kept over its legacy copy, and running the move a second time
// leaves everything as the first run did.
TEST_F(PersonsTest, LegacyPathsAndFoldersMoveOnceAndKeepTheCurrentFileOnConflict) {
    addVideo("v1", "a.mp4");
    int64_t pid = insert("persons", {{"library_path", q(lib)}, {"cover_face_path", q("faces2/abc/x.jpg")},
                                     {"manual_cover_face_path", q("myfaces2/x.jpg")}});
    struct Face {
        const char* path;
        const char* want;
    };
    // Only a leading "faces2" segment is rewritten, in any letter case, and a bare "faces2"
    // becomes "faces". A path such as "myfaces2/…" is left as it is.
    const Face faces[] = {{"faces2/abc/x.jpg", "faces/abc/x.jpg"},
                          {"FACES2/abc/y.jpg", "faces/abc/y.jpg"},
                          {"myfaces2/x.jpg", "myfaces2/x.jpg"},
                          {"faces2", "faces"}};
    int i = 0;
    for (const auto& f : faces)
        insert("faces", {{"person_id", std::to_string(pid)}, {"library_path", q(lib)}, {"video_unique_code", q("v1")},
                         {"face_index", std::to_string(i++)}, {"crop_path", q(f.path)}});
    int64_t jid = job();
    // Doubled braces are fmt escapes. Inside the checkpoint JSON, every "faces2/" is rewritten,
    // including ones in the middle of a path.
    exec(fmt::format("INSERT INTO persons_job_checkpoints (job_id, library_path, persons_state_json, updated_at) "
                     "VALUES ({}, '/lib', '{{\"persons\":{{\"a\":{{\"coverCropPath\":\"x/faces2/y faces2/z\"}}}}}}', 't')",
                     jid));
    exec(fmt::format("INSERT INTO persons_job_checkpoint_persons (job_id, person_key, person_json) "
                     "VALUES ({}, 'b', '{{\"coverCropPath\":\"faces2/b.jpg\"}}')",
                     jid));
    // x.jpg exists in both folders to force a conflict. new.jpg exists only in the legacy folder
    // and so must move. The other folder must stay untouched.
    fs::create_directories(fs::path(thumbs) / "faces2/abc");
    fs::create_directories(fs::path(thumbs) / "faces/abc");
    fs::create_directories(fs::path(thumbs) / "other");
    std::ofstream(fs::path(thumbs) / "faces2/abc/x.jpg") << "old";
    std::ofstream(fs::path(thumbs) / "faces2/abc/new.jpg") << "moved";
    std::ofstream(fs::path(thumbs) / "faces/abc/x.jpg") << "current";
    std::ofstream(fs::path(thumbs) / "other/keep.jpg") << "other";

    // The second pass checks that a repeated run succeeds and finds nothing more to change.
    for (int run = 0; run < 2; ++run) {
        ASSERT_TRUE(migrateLegacyFaceArtifacts(*db, thumbs)) << run;
        i = 0;
        for (const auto& f : faces)
            EXPECT_EQ(one(fmt::format("SELECT crop_path FROM faces WHERE face_index = {}", i++)), f.want) << f.path;
        EXPECT_EQ(one("SELECT cover_face_path || '|' || manual_cover_face_path FROM persons"),
                  "faces/abc/x.jpg|myfaces2/x.jpg");
        EXPECT_EQ(one("SELECT persons_state_json FROM persons_job_checkpoints"),
                  "{\"persons\":{\"a\":{\"coverCropPath\":\"x/faces/y faces/z\"}}}");
        EXPECT_EQ(one("SELECT person_json FROM persons_job_checkpoint_persons"), "{\"coverCropPath\":\"faces/b.jpg\"}");
        EXPECT_FALSE(fs::exists(fs::path(thumbs) / "faces2"));
        std::ifstream in(fs::path(thumbs) / "faces/abc/x.jpg");
        std::string text;
        in >> text;
        EXPECT_EQ(text, "current");
        EXPECT_TRUE(fs::exists(fs::path(thumbs) / "faces/abc/new.jpg"));
        EXPECT_TRUE(fs::exists(fs::path(thumbs) / "other/keep.jpg"));
    }
}

TEST_F(PersonsTest, LegacyFolderIsRenamedWholeWhenNoCurrentFolderExists) {
    // With no current folder at all, the legacy folder is renamed as a whole, nested folders
    // included.
    fs::create_directories(fs::path(thumbs) / "faces2/h/current");
    std::ofstream(fs::path(thumbs) / "faces2/h/current/a.jpg") << "a";
    ASSERT_TRUE(migrateLegacyFaceDirectories(thumbs));
    EXPECT_TRUE(fs::exists(fs::path(thumbs) / "faces/h/current/a.jpg"));
    EXPECT_FALSE(fs::exists(fs::path(thumbs) / "faces2"));
    // A plain file named faces2 then makes the tree merge refuse, with an error that names the
    // source path.
    std::ofstream(fs::path(thumbs) / "faces2") << "file";
    auto s = mergeDirectoryTree(thumbs + "/faces2", thumbs + "/faces");
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), "source is not a directory: " + thumbs + "/faces2");
}

}  // namespace
}  // namespace selvane::persons
