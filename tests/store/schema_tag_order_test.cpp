/*
 * Checks the start-up renumbering of tag and tag group sort indexes. Rows inserted with repeated,
 * zero or negative indexes come back numbered 1..n within each group for tags and within each
 * library for groups. A second run over already numbered or empty tables still succeeds. A failing
 * update returns an error naming the tag and leaves every row as it was.
 */
#include "store/database_fixture.hpp"
#include "store/tag_order.hpp"

using namespace selvane;
using namespace selvane::store::testing;

TEST(TagOrder, RenumbersTagsPerGroupAndGroupsPerLibrary) {
    TempDir dir;
    std::string path = dir.file("library.db");
    // Builds the current schema and closes it, so the raw inserts go into existing tables and the
    // next open is the one that renumbers them.
    createCurrent(path);
    rawExec(path, libraryRow(1, "/a") + libraryRow(2, "/b") + R"(
INSERT INTO tag_groups (id, library_path, name, sort_index, created_at, updated_at) VALUES
  (1, '/a', 'zeta', 0, 'c', 'u'), (2, '/a', 'Beta', 5, 'c', 'u'), (3, '/a', 'alpha', 5, 'c', 'u'),
  (4, '/a', 'gamma', 2, 'c', 'u'), (5, '/b', 'only', 9, 'c', 'u');
INSERT INTO tags (id, group_id, name, sort_index, created_at, updated_at) VALUES
  (1, 1, 'b', -1, 'c', 'u'), (2, 1, 'a', -1, 'c', 'u'), (3, 1, 'c', 3, 'c', 'u'),
  (4, 2, 'x', 1, 'c', 'u'), (5, 2, 'X2', 1, 'c', 'u');
)");
    auto db = mustOpen(path);
    ASSERT_TRUE(db);
    // Positive indexes first, then index, then name ignoring case, then id.
    EXPECT_EQ(rows(*db, "SELECT id, sort_index FROM tags ORDER BY id"),
              (std::vector<std::vector<std::string>>{{"1", "3"}, {"2", "2"}, {"3", "1"}, {"4", "1"}, {"5", "2"}}));
    // In /a, gamma(2)→1, then the tie at 5 gives alpha→2 and Beta→3, and zeta at index 0 is not
    // positive so it goes last →4. Group 5 is alone in /b →1.
    EXPECT_EQ(rows(*db, "SELECT id, sort_index FROM tag_groups ORDER BY id"),
              (std::vector<std::vector<std::string>>{{"1", "4"}, {"2", "3"}, {"3", "2"}, {"4", "1"}, {"5", "1"}}));

    // Already numbered: nothing to write, and an empty table is fine too.
    EXPECT_TRUE(normalizeTagSortOrder(*db));
    // rows is used here only to run the DELETE; it returns no rows.
    rows(*db, "DELETE FROM tags");
    EXPECT_TRUE(normalizeTagSortOrder(*db));
    EXPECT_TRUE(normalizeTagGroupSortOrder(*db));
}

TEST(TagOrder, FailureIsWrappedAndRolledBack) {
    TempDir dir;
    std::string path = dir.file("library.db");
    createCurrent(path);
    rawExec(path, libraryRow(1, "/a") + R"(
INSERT INTO tag_groups (id, library_path, name, sort_index, created_at, updated_at) VALUES (1, '/a', 'g', 1, 'c', 'u');
INSERT INTO tags (id, group_id, name, sort_index, created_at, updated_at) VALUES (1, 1, 'a', 7, 'c', 'u'), (2, 1, 'b', 9, 'c', 'u');
CREATE TRIGGER no_second BEFORE UPDATE ON tags WHEN OLD.id = 2 BEGIN SELECT RAISE(ABORT, 'refused'); END;
)");
    auto db = store::Db::openPool(path);
    ASSERT_TRUE(db);
    auto r = normalizeTagSortOrder(**db);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "normalize sort index for tag 2: refused");
    // Tag 1 would have moved from 7 to 1 before tag 2 failed; both original values remain, so the
    // renumbering runs as one transaction.
    EXPECT_EQ(column(**db, "SELECT sort_index FROM tags ORDER BY id"), (std::vector<std::string>{"7", "9"}));
}
