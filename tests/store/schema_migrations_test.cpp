/*
 * Drives the store's startup migrations by creating a current database, rewriting parts of it into
 * older layouts with raw SQL, and then opening it so the migrations run. The tag tests cover
 * fanning global tag groups out into per-library copies, a rebuild that fails as a whole on an
 * assignment with no target library, and scoped tables that need only their constraint changed.
 * The face tests cover rebuilds keyed by thumbnail or by video, moving intermediate _v2 tables,
 * and removing retired tables, settings and jobs at every start. The failure cases check that the
 * file is left as it was and that a later start completes once the bad row is gone.
 */
#include "store/database_fixture.hpp"

using namespace selvane;
using namespace selvane::store::testing;

namespace {

using Rows = std::vector<std::vector<std::string>>;

// Replaces the current tag tables with the global layout. Group names are unique across the whole
// database and there is no library_path column. Each library stores its visible groups as a text
// list of ids together with a customised flag.
const char* kOldTagTables = R"(
DROP TABLE video_tags; DROP TABLE tags; DROP TABLE tag_groups;
CREATE TABLE tag_groups (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL UNIQUE,
  sort_index INTEGER, created_at TEXT NOT NULL, updated_at TEXT NOT NULL);
CREATE TABLE tags (id INTEGER PRIMARY KEY AUTOINCREMENT, group_id INTEGER NOT NULL REFERENCES tag_groups(id) ON DELETE CASCADE,
  name TEXT NOT NULL, sort_index INTEGER NOT NULL DEFAULT 0, created_at TEXT NOT NULL, updated_at TEXT NOT NULL,
  UNIQUE(group_id, name));
CREATE TABLE video_tags (id INTEGER PRIMARY KEY AUTOINCREMENT,
  video_unique_code TEXT NOT NULL REFERENCES videos(unique_code) ON DELETE CASCADE,
  group_id INTEGER NOT NULL REFERENCES tag_groups(id) ON DELETE CASCADE,
  tag_id INTEGER NOT NULL REFERENCES tags(id) ON DELETE CASCADE,
  created_at TEXT NOT NULL, updated_at TEXT NOT NULL, UNIQUE(video_unique_code, group_id));
ALTER TABLE libraries ADD COLUMN visible_tag_group_ids TEXT NOT NULL DEFAULT '';
ALTER TABLE libraries ADD COLUMN tag_group_visibility_customized INTEGER NOT NULL DEFAULT 0;
)";

// Global groups G1 (tags T1, T2) and G2 (no tags); libraries L1 and L2 show
// everything, L3 chose G2 only (with a repeat and a piece that is no number).
std::string globalTagFixture() {
    // VID-1 in /l1 holds T2 and VID-2 in /l2 holds T1, both in group G1, so each assignment has to
    // follow its video's library to a different copy of G1.
    return std::string(kOldTagTables) + libraryRow(1, "/l1") + libraryRow(2, "/l2") + libraryRow(3, "/l3") + R"(
UPDATE libraries SET visible_tag_group_ids = '2, 2,abc', tag_group_visibility_customized = 1 WHERE id = 3;
INSERT INTO tag_groups (id, name, sort_index, created_at, updated_at) VALUES (1, 'G1', 7, 'gc1', 'gu1'), (2, 'G2', NULL, 'gc2', 'gu2');
INSERT INTO tags (id, group_id, name, sort_index, created_at, updated_at) VALUES (1, 1, 'T1', 5, 'tc1', 'tu1'), (2, 1, 'T2', 9, 'tc2', 'tu2');
)" + videoRow(1, "VID-1", "/l1", "/l1/a.mp4") +
           videoRow(2, "VID-2", "/l2", "/l2/b.mp4") + R"(
INSERT INTO video_tags (video_unique_code, group_id, tag_id, created_at, updated_at) VALUES
  ('VID-1', 1, 2, 'vc1', 'vu1'), ('VID-2', 1, 1, 'vc2', 'vu2');
)";
}

}  // namespace

TEST(TagGroupMigration, GlobalGroupsFanOutPerLibrary) {
    TempDir dir;
    std::string path = dir.file("library.db");
    createCurrent(path);
    rawExec(path, globalTagFixture());
    {
        auto db = mustOpen(path);
        ASSERT_TRUE(db);
        // Copies are numbered library by library, then group by group in the old order. sort_index
        // is renumbered from one within each library, so G1's 7 and G2's NULL become 1 and 2. L3,
        // which chose only G2, gets a single copy with index 1: the repeated 2 and the 'abc' piece
        // produce no extra groups. created_at is carried over from the global group.
        EXPECT_EQ(rows(*db, "SELECT id, library_path, name, sort_index, created_at FROM tag_groups ORDER BY id"),
                  (Rows{{"1", "/l1", "G1", "1", "gc1"},
                        {"2", "/l1", "G2", "2", "gc2"},
                        {"3", "/l2", "G1", "1", "gc1"},
                        {"4", "/l2", "G2", "2", "gc2"},
                        {"5", "/l3", "G2", "1", "gc2"}}));
        // Tags are copied only into the copies of G1 (ids 1 and 3), since L3 has no G1 copy.
        // Within each group they are renumbered in the old order, so T1's 5 and T2's 9 become 1
        // and 2.
        EXPECT_EQ(rows(*db, "SELECT id, group_id, name, sort_index FROM tags ORDER BY id"),
                  (Rows{{"1", "1", "T1", "1"}, {"2", "1", "T2", "2"}, {"3", "3", "T1", "1"}, {"4", "3", "T2", "2"}}));
        // Assignments move to the copy in the video's library. VID-2 in /l2 had group 1 and tag 1
        // (T1) and now points at group 3 and tag 3, the /l2 copies. VID-1 keeps group 1 and tag 2
        // because the /l1 copies took the first ids.
        EXPECT_EQ(rows(*db, "SELECT video_unique_code, group_id, tag_id, created_at FROM video_tags ORDER BY video_unique_code"),
                  (Rows{{"VID-1", "1", "2", "vc1"}, {"VID-2", "3", "3", "vc2"}}));
        auto sql = store::tableSQL(*db, "tag_groups");
        ASSERT_TRUE(sql);
        EXPECT_NE(sql->find("UNIQUE(library_path, name)"), std::string::npos);
        // References between the renamed tables point at the final names.
        EXPECT_EQ(sqliteCLI(path, "\"SELECT COUNT(*) FROM sqlite_master WHERE sql LIKE '%_v2%'\""), "0\n");
        // These indexes were lost when the tables were dropped and rebuilt, and must exist again
        // under the same names.
        auto idx = names(*db, "index");
        for (auto n : {"idx_tag_groups_library_path", "idx_tag_groups_library_sort", "idx_tags_group_id",
                       "idx_tags_group_sort", "idx_video_tags_video_code"}) {
            EXPECT_TRUE(idx.contains(n)) << n;
        }
        // The copies belong to their library now.
        rows(*db, "DELETE FROM libraries WHERE id = 1");
        // Deleting library 1 takes the /l1 copies of G1 and G2 and their two tags, leaving the two
        // tags under the /l2 copy of G1.
        EXPECT_EQ(one(*db, "SELECT COUNT(*) FROM tags"), "2");
        db->close();
    }
    // The next start takes the fast path: nothing in the file changes.
    std::string before = sqliteCLI(path, ".schema") + sqliteCLI(path, "\"SELECT * FROM tag_groups\"");
    // Comparing the schema text and the tag_groups rows after another start shows that the
    // migration recognised its finished state and did not run again.
    createCurrent(path);
    EXPECT_EQ(sqliteCLI(path, ".schema") + sqliteCLI(path, "\"SELECT * FROM tag_groups\""), before);
}

TEST(TagGroupMigration, FailureLeavesOldTablesAndNextStartCompletes) {
    TempDir dir;
    std::string path = dir.file("library.db");
    createCurrent(path);
    // A video of a library that has no row: its assignment has no copy to go to.
    rawExec(path, globalTagFixture() + videoRow(3, "VID-3", "/gone", "/gone/c.mp4") +
                      "INSERT INTO video_tags (video_unique_code, group_id, tag_id, created_at, updated_at) "
                      "VALUES ('VID-3', 1, 1, 'c', 'u');");
    // Earlier steps may add the group's library column and renumber tags; the
    // rebuild itself is all or nothing.
    const std::string oldQuery =
        "\"SELECT id, name, created_at FROM tag_groups; SELECT id, group_id, name FROM tags; SELECT * FROM video_tags\"";
    // Snapshot taken through the command-line tool straight from the file, so the comparison after
    // the failed start sees only what was committed.
    std::string oldRows = sqliteCLI(path, oldQuery);

    // The open fails because VID-3's library /gone has no libraries row, so no copy of group 1
    // exists for it. The message names the old group id and the library path.
    auto failed = store::openDatabase(path);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "missing migrated tag group 1 for library /gone");
    // The old rows are unchanged and no _v2 table is left, so all of the rebuild's work was rolled
    // back.
    EXPECT_EQ(sqliteCLI(path, oldQuery), oldRows);
    EXPECT_EQ(sqliteCLI(path, "\"SELECT name FROM sqlite_master WHERE name LIKE '%_v2'\""), "");
    // No table has the per-library name constraint yet, so the next start still sees the old
    // layout and runs the rebuild again.
    EXPECT_EQ(sqliteCLI(path, "\"SELECT COUNT(*) FROM sqlite_master WHERE sql LIKE '%UNIQUE(library_path, name)%'\""),
              "0\n");

    // Removing only the orphaned assignment is enough for the next start to finish, and it yields
    // the same five groups as the success test.
    rawExec(path, "DELETE FROM video_tags WHERE video_unique_code = 'VID-3'");
    auto db = mustOpen(path);
    ASSERT_TRUE(db);
    EXPECT_EQ(one(*db, "SELECT COUNT(*) FROM tag_groups"), "5");
}

TEST(TagGroupMigration, ScopedGroupsWithOldConstraintKeepTheirIds) {
    TempDir dir;
    std::string path = dir.file("library.db");
    createCurrent(path);
    // These tables already have library_path and per-library rows, but keep UNIQUE on name alone
    // and have no foreign keys. So only the constraint rebuild is needed, not the fan-out.
    rawExec(path, libraryRow(1, "/l1") + videoRow(1, "VID-1", "/l1", "/l1/a.mp4") + R"(
DROP TABLE video_tags; DROP TABLE tags; DROP TABLE tag_groups;
CREATE TABLE tag_groups (id INTEGER PRIMARY KEY AUTOINCREMENT, library_path TEXT NOT NULL DEFAULT '', name TEXT NOT NULL UNIQUE,
  sort_index INTEGER NOT NULL DEFAULT 0, created_at TEXT NOT NULL, updated_at TEXT NOT NULL);
CREATE TABLE tags (id INTEGER PRIMARY KEY AUTOINCREMENT, group_id INTEGER NOT NULL, name TEXT NOT NULL,
  sort_index INTEGER NOT NULL DEFAULT 0, created_at TEXT NOT NULL, updated_at TEXT NOT NULL);
CREATE TABLE video_tags (id INTEGER PRIMARY KEY AUTOINCREMENT, video_unique_code TEXT NOT NULL, group_id INTEGER NOT NULL,
  tag_id INTEGER NOT NULL, created_at TEXT NOT NULL, updated_at TEXT NOT NULL);
ALTER TABLE libraries ADD COLUMN visible_tag_group_ids TEXT;
ALTER TABLE libraries ADD COLUMN tag_group_visibility_customized INTEGER;
INSERT INTO tag_groups VALUES (7, '/l1', 'G', 1, 'c', 'u');
INSERT INTO tags VALUES (11, 7, 'T', 1, 'c', 'u');
INSERT INTO video_tags VALUES (21, 'VID-1', 7, 11, 'c', 'u');
)");
    auto db = mustOpen(path);
    ASSERT_TRUE(db);
    // Ids 7, 11 and 21 survive, so rows were copied with their ids rather than renumbered as the
    // fan-out does. The links between the three tables still join.
    EXPECT_EQ(rows(*db, "SELECT g.id, t.id, vt.id FROM video_tags vt JOIN tags t ON t.id = vt.tag_id "
                        "JOIN tag_groups g ON g.id = vt.group_id"),
              (Rows{{"7", "11", "21"}}));
    EXPECT_NE(store::tableSQL(*db, "tag_groups")->find("UNIQUE(library_path, name)"), std::string::npos);
}

TEST(FaceMigrations, ThumbnailKeyedFacesAreRebuilt) {
    TempDir dir;
    std::string path = dir.file("library.db");
    createCurrent(path);
    // Rewrites faces in the thumbnail-keyed layout. Face 3 points at thumbnail 4, captured at 12.5
    // seconds, and face 8 at thumbnail 999, which has no row.
    rawExec(path, videoRow(1, "VID-1", "/l", "/l/a.mp4") + R"(
INSERT INTO thumbnails (id, video_id, slot, capture_second, relative_path, created_at, updated_at) VALUES (4, 1, 1, 12.5, 'p', 'c', 'u');
DROP TABLE faces;
CREATE TABLE faces (id INTEGER PRIMARY KEY AUTOINCREMENT, person_id INTEGER, library_path TEXT NOT NULL,
  video_unique_code TEXT NOT NULL, thumbnail_id INTEGER NOT NULL, face_index INTEGER NOT NULL, crop_path TEXT NOT NULL,
  detection_score REAL NOT NULL DEFAULT 0, quality_score REAL NOT NULL DEFAULT 0, embedding_json TEXT,
  bbox_x INTEGER NOT NULL DEFAULT 0, bbox_y INTEGER NOT NULL DEFAULT 0, bbox_size INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL, updated_at TEXT NOT NULL, UNIQUE(thumbnail_id, face_index));
INSERT INTO faces (id, library_path, video_unique_code, thumbnail_id, face_index, crop_path, embedding_json, bbox_x, created_at, updated_at)
  VALUES (3, '/l', 'VID-1', 4, 0, 'c3', '[1]', 9, 'fc', 'fu'), (8, '/l', 'VID-1', 999, 1, 'c8', '[2]', 0, 'fc', 'fu');
)");
    auto db = mustOpen(path);
    ASSERT_TRUE(db);
    // The sample time comes from the referenced thumbnail's capture_second, and a face whose
    // thumbnail is missing gets 0.0 instead of being dropped. The embeddings '[1]' and '[2]' come
    // out empty, while crop path and bbox_x are kept.
    EXPECT_EQ(rows(*db, "SELECT id, sample_time_seconds, embedding_json, crop_path, bbox_x FROM faces ORDER BY id"),
              (Rows{{"3", "12.5", "", "c3", "9"}, {"8", "0.0", "", "c8", "0"}}));
    // The table used during the rebuild is gone afterwards.
    EXPECT_FALSE(*store::tableExists(*db, "faces_legacy_thumbnail"));
    EXPECT_NE(store::tableSQL(*db, "faces")->find(
                  "UNIQUE(library_path, video_unique_code, sample_time_seconds, face_index)"),
              std::string::npos);
    EXPECT_TRUE(names(*db, "index").contains("idx_faces_person_sort"));
}

TEST(FaceMigrations, VideoScopedUniqueRebuildKeepsRowsAndFailureLeavesTable) {
    TempDir dir;
    std::string path = dir.file("library.db");
    createCurrent(path);
    // Rewrites faces with sample times but with a UNIQUE key that leaves out library_path.
    const std::string oldFaces = R"(
DROP TABLE faces;
CREATE TABLE faces (id INTEGER PRIMARY KEY AUTOINCREMENT, person_id INTEGER, library_path TEXT NOT NULL,
  video_unique_code TEXT NOT NULL, sample_time_seconds REAL NOT NULL DEFAULT 0, face_index INTEGER NOT NULL,
  crop_path TEXT NOT NULL, detection_score REAL NOT NULL DEFAULT 0, quality_score REAL NOT NULL DEFAULT 0,
  embedding_json TEXT, bbox_x INTEGER NOT NULL DEFAULT 0, bbox_y INTEGER NOT NULL DEFAULT 0,
  bbox_size INTEGER NOT NULL DEFAULT 0, created_at TEXT NOT NULL, updated_at TEXT NOT NULL,
  UNIQUE(video_unique_code, sample_time_seconds, face_index));
)";
    // Faces of a video that no longer exists cannot enter the new table.
    rawExec(path, videoRow(1, "VID-1", "/l", "/l/a.mp4") + oldFaces + R"(
INSERT INTO faces (id, library_path, video_unique_code, sample_time_seconds, face_index, crop_path, embedding_json, created_at, updated_at)
  VALUES (5, '/l', 'VID-1', 1.5, 0, 'c5', NULL, 'c', 'u'), (6, '/l', 'VID-GONE', 2, 0, 'c6', '[3]', 'c', 'u');
)");
    std::string oldDef = sqliteCLI(path, "\"SELECT sql FROM sqlite_master WHERE name = 'faces'\"");
    // The copy into the new table fails on the foreign key of face 6, whose video VID-GONE has no
    // row.
    auto failed = store::openDatabase(path);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "copy faces rows during unique constraint upgrade: FOREIGN KEY constraint failed");
    // The old definition, both rows and the absence of faces_library_scope_legacy together show
    // that the failed rebuild was undone as a whole.
    EXPECT_EQ(sqliteCLI(path, "\"SELECT sql FROM sqlite_master WHERE name = 'faces'\""), oldDef);
    EXPECT_EQ(sqliteCLI(path, "\"SELECT id FROM faces ORDER BY id\""), "5\n6\n");
    EXPECT_EQ(sqliteCLI(path, "\"SELECT COUNT(*) FROM sqlite_master WHERE name = 'faces_library_scope_legacy'\""), "0\n");

    // With the orphan removed the rebuild completes: face 5 keeps its id and sample time, and its
    // NULL embedding reads empty.
    rawExec(path, "DELETE FROM faces WHERE id = 6");
    auto db = mustOpen(path);
    ASSERT_TRUE(db);
    EXPECT_EQ(rows(*db, "SELECT id, sample_time_seconds, embedding_json FROM faces"), (Rows{{"5", "1.5", ""}}));
    EXPECT_NE(store::tableSQL(*db, "faces")->find(
                  "UNIQUE(library_path, video_unique_code, sample_time_seconds, face_index)"),
              std::string::npos);
}

TEST(FaceMigrations, FirstGenerationTablesDroppedAndIntermediateTablesMoved) {
    TempDir dir;
    std::string path = dir.file("library.db");
    createCurrent(path);
    // Shrinks faces to three columns and replaces persons with persons_v2, which holds person 4.
    // faces_v2 holds one face of person 4 and has no embedding column.
    rawExec(path, videoRow(1, "VID-1", "/l", "/l/a.mp4") + R"(
DROP TABLE faces; DROP TABLE persons;
CREATE TABLE faces (id INTEGER PRIMARY KEY, person_id INTEGER, video_unique_code TEXT);
INSERT INTO faces VALUES (1, 1, 'VID-1');
CREATE TABLE persons_v2 (id INTEGER PRIMARY KEY AUTOINCREMENT, library_path TEXT NOT NULL, display_name TEXT NOT NULL DEFAULT '',
  auto_label TEXT NOT NULL DEFAULT '', cover_face_path TEXT NOT NULL DEFAULT '', embedding_center_json TEXT NOT NULL DEFAULT '',
  center_weight REAL NOT NULL DEFAULT 0, face_count INTEGER NOT NULL DEFAULT 0, video_count INTEGER NOT NULL DEFAULT 0,
  avg_quality REAL NOT NULL DEFAULT 0, created_at TEXT NOT NULL, updated_at TEXT NOT NULL);
INSERT INTO persons_v2 (id, library_path, display_name, created_at, updated_at) VALUES (4, '/l', 'Ann', 'c', 'u');
CREATE TABLE faces_v2 (id INTEGER PRIMARY KEY AUTOINCREMENT, person_id INTEGER, library_path TEXT NOT NULL,
  video_unique_code TEXT NOT NULL, sample_time_seconds REAL NOT NULL DEFAULT 0, face_index INTEGER NOT NULL,
  crop_path TEXT NOT NULL, detection_score REAL NOT NULL DEFAULT 0, quality_score REAL NOT NULL DEFAULT 0,
  bbox_x INTEGER NOT NULL DEFAULT 0, bbox_y INTEGER NOT NULL DEFAULT 0, bbox_size INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL, updated_at TEXT NOT NULL);
INSERT INTO faces_v2 (id, person_id, library_path, video_unique_code, sample_time_seconds, face_index, crop_path, created_at, updated_at)
  VALUES (9, 4, '/l', 'VID-1', 2.5, 0, 'c9', 'c', 'u');
)");
    auto db = mustOpen(path);
    ASSERT_TRUE(db);
    // The first-generation faces table went; persons_v2 became persons; faces_v2 was copied into the new faces.
    EXPECT_EQ(rows(*db, "SELECT id, display_name, person_key, manual_cover_face_path FROM persons"),
              (Rows{{"4", "Ann", "", ""}}));
    // Face 9 keeps its id, person and sample time, and embedding_json, which faces_v2 lacked,
    // reads empty. Face 1 from the three-column table does not appear. Before this, the persons
    // row showed that person_key and manual_cover_face_path exist on the renamed table and read
    // empty.
    EXPECT_EQ(rows(*db, "SELECT id, person_id, sample_time_seconds, crop_path, embedding_json FROM faces"),
              (Rows{{"9", "4", "2.5", "c9", ""}}));
    auto tables = names(*db, "table");
    EXPECT_FALSE(tables.contains("persons_v2"));
    EXPECT_FALSE(tables.contains("faces_v2"));
    // The index on the person key is built on the table renamed from persons_v2.
    EXPECT_TRUE(names(*db, "index").contains("idx_persons_library_person_key"));
}

TEST(FaceMigrations, RetiredArtifactsRemovedAtEveryStart) {
    TempDir dir;
    std::string path = dir.file("library.db");
    createCurrent(path);
    // Seeds the retired tables and indexes, two retired settings next to one to keep, and persons
    // jobs in three modes (empty, video, frames) plus a scan job. Checkpoint and cache rows point
    // at each of these jobs.
    rawExec(path, videoRow(1, "VID-1", "/l", "/l/a.mp4") + R"(
CREATE TABLE video_collections (id INTEGER PRIMARY KEY, library_path TEXT, collection_type TEXT);
CREATE INDEX idx_video_collections_library_type ON video_collections(library_path, collection_type);
CREATE TABLE video_collection_members (id INTEGER PRIMARY KEY, video_unique_code TEXT);
CREATE INDEX idx_video_collection_members_video_code ON video_collection_members(video_unique_code);
CREATE TABLE visual_collection_video_states (id INTEGER PRIMARY KEY, scope TEXT);
CREATE INDEX idx_visual_collection_video_states_scope ON visual_collection_video_states(scope);
CREATE TABLE face_analysis_runs (id INTEGER PRIMARY KEY);
CREATE TABLE face_video_cache (id INTEGER PRIMARY KEY);
INSERT INTO app_settings (key, value, created_at, updated_at) VALUES
  ('face_backend_mode', 'x', 'c', 'u'), ('temporary_login_credential_v1', 'x', 'c', 'u'), ('keep_me', 'x', 'c', 'u');
INSERT INTO scan_jobs (id, task_kind, task_mode, library_path, status, created_at, started_at, updated_at, message) VALUES
  (1, 'persons', '', '/l', 'done', 'c', 's', 'u', 'm'), (2, 'persons', 'video', '/l', 'done', 'c', 's', 'u', 'm'),
  (3, 'persons', 'frames', '/l', 'done', 'c', 's', 'u', 'm'), (4, 'scan', '', '/l', 'done', 'c', 's', 'u', 'm');
INSERT INTO persons_job_checkpoints (job_id, library_path, task_mode, updated_at) VALUES (1, '/l', '', 'u'), (2, '/l', 'video', 'u'), (4, '/l', 'legacy', 'u');
INSERT INTO persons_video_cache (job_id, library_path, task_mode, video_unique_code, updated_at) VALUES
  (3, '/l', 'video', 'VID-1', 'u'), (2, '/l', 'video', 'VID-1', 'u'), (4, '/l', 'old', 'VID-1', 'u');
)");
    auto db = mustOpen(path);
    ASSERT_TRUE(db);
    auto tables = names(*db, "table");
    for (auto t : {"video_collections", "video_collection_members", "visual_collection_video_states",
                   "face_analysis_runs", "face_video_cache"}) {
        EXPECT_FALSE(tables.contains(t)) << t;
    }
    auto idx = names(*db, "index");
    EXPECT_FALSE(idx.contains("idx_video_collections_library_type"));
    // Only keep_me survives. The two retired setting keys are deleted, whatever their value.
    EXPECT_EQ(column(*db, "SELECT key FROM app_settings"), (std::vector<std::string>{"keep_me"}));
    // Persons jobs survive only in mode 'video', so job 1 (empty mode) and job 3 ('frames') go.
    // Job 4 stays because its kind is 'scan'.
    EXPECT_EQ(column(*db, "SELECT id FROM scan_jobs ORDER BY id"), (std::vector<std::string>{"2", "4"}));
    // Only job 2's checkpoint is left. Job 4's row, whose mode is 'legacy', is removed even though
    // job 4 itself stays.
    EXPECT_EQ(column(*db, "SELECT job_id FROM persons_job_checkpoints"), (std::vector<std::string>{"2"}));
    // Job 3's cache row goes although its mode is 'video', because its job was removed. Job 4's
    // row with mode 'old' goes as well.
    EXPECT_EQ(column(*db, "SELECT job_id FROM persons_video_cache"), (std::vector<std::string>{"2"}));
}
