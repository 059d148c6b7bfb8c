/*
 * Exercises the tag group and tag store against a real database through the fixture's helpers.
 * group(path, name, sortIndex[, id]) and tag(groupId, name, sortIndex[, id]) insert rows, and
 * indexes() returns "id:sort_index" strings. The tests cover creation appending after the highest
 * index, refusals writing nothing, deletes compacting siblings and clearing assignments, reorders
 * that must name exactly the current set, renames kept unique among siblings, listing order, and
 * many threads writing at once. Successful writes stamp the parent group's updated_at with the
 * given time.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "tags/tag_fixture.hpp"
#include "store/tag_store.hpp"

namespace selvane::store {
namespace {

using tags::testing::at;
using testing::q;

// Drops the value so Result-returning calls fit the Status field of the case tables.
template <class T>
Status statusOf(const Result<T>& r) {
    if (!r) return fail(r.error());
    return ok();
}

class TagStore : public tags::testing::TagDatabaseTest {
protected:
    void SetUp() override {
        TagDatabaseTest::SetUp();
        library("/lib", 1);
        library("/other", 1);
    }
};

TEST_F(TagStore, CreationAppendsAfterTheHighestIndexNotTheCount) {
    int64_t a = group("/lib", "a", 1);
    group("/lib", "b", 2);
    group("/lib", "c", 5);
    // The path is trimmed. The highest index is 5, so the new group gets 6; counting the 3 rows
    // would have given 4. at(1700000000) renders as 2023-11-14T22:13:20Z.
    ASSERT_TRUE(createTagGroup(*db, " /lib ", "d", at(1700000000)));
    EXPECT_EQ(one("SELECT sort_index || ' ' || created_at || ' ' || updated_at FROM tag_groups WHERE name = 'd'"),
              "6 2023-11-14T22:13:20Z 2023-11-14T22:13:20Z");
    // A library with no groups yet starts at 1.
    ASSERT_TRUE(createTagGroup(*db, "/other", "first", at(1)));
    EXPECT_EQ(one("SELECT sort_index FROM tag_groups WHERE name = 'first'"), "1");

    tag(a, "x", 1);
    tag(a, "y", 2);
    tag(a, "z", 5);
    auto created = createTag(*db, a, "w", at(2));
    ASSERT_TRUE(created) << created.error().message();
    // Tags follow the same rule: existing indexes 1, 2 and 5 give 6.
    EXPECT_EQ(created->sortIndex, 6);
    EXPECT_EQ(one("SELECT name || ' ' || sort_index FROM tags WHERE id = " + std::to_string(created->id)), "w 6");
}

TEST_F(TagStore, CreationRefusalsWriteNothing) {
    int64_t g = group("/lib", "taken", 1);
    tag(g, "dup", 1);
    struct Case {
        const char* what;
        Status got;
        std::string prefix;  // of the error text
        bool exact;
    };
    std::vector<Case> cases;
    // Each call runs as it is pushed, in order, against the same database.
    cases.push_back({"blank path", createTagGroup(*db, "  ", "n", at(1)), "library path is required", true});
    cases.push_back({"unknown library", createTagGroup(*db, " /none ", "n", at(1)), "library not found: /none", true});
    // Matched by prefix because SQLite's message goes on to name the columns.
    cases.push_back({"name used in library", createTagGroup(*db, "/lib", "taken", at(1)),
                     "create tag group taken for /lib: UNIQUE constraint failed", false});
    cases.push_back({"unknown group", statusOf(createTag(*db, 999, "n", at(1))),
                     "tag group not found: 999", true});
    cases.push_back({"name used in group", statusOf(createTag(*db, g, "dup", at(1))),
                     "create tag dup in group " + std::to_string(g) + ": UNIQUE constraint failed", false});
    for (auto& c : cases) {
        ASSERT_FALSE(c.got) << c.what;
        if (c.exact) EXPECT_EQ(c.got.error().message(), c.prefix) << c.what;
        else EXPECT_TRUE(c.got.error().message().starts_with(c.prefix)) << c.what << ": " << c.got.error().message();
    }
    // After five refusals the only rows are the two inserted by the fixture.
    EXPECT_EQ(count("tag_groups"), "1");
    EXPECT_EQ(count("tags"), "1");
    // The same name in another library is its own group.
    EXPECT_TRUE(createTagGroup(*db, "/other", "taken", at(1)));
}

TEST_F(TagStore, DeletingAGroupRenumbersTheRestAndDropsItsTagsAndAssignments) {
    addVideo("VID-1", "a.mp4", "/lib");
    int64_t g1 = group("/lib", "one", 1), g2 = group("/lib", "two", 2), g3 = group("/lib", "three", 3);
    int64_t keep = tag(g1, "k", 1), gone = tag(g2, "g", 1);
    assign("VID-1", g1, keep);
    assign("VID-1", g2, gone);

    auto name = deleteTagGroup(*db, g2, at(1700000000));
    ASSERT_TRUE(name) << name.error().message();
    EXPECT_EQ(*name, "two");
    // g3 moves from 3 to 2 to close the gap left by g2.
    EXPECT_EQ(indexes("tag_groups", "library_path = '/lib'"),
              (std::vector<std::string>{std::to_string(g1) + ":1", std::to_string(g3) + ":2"}));
    // The delete stamps both surviving groups it renumbered with the delete time.
    EXPECT_EQ(count("tag_groups", "updated_at = '2023-11-14T22:13:20Z'"), "2");
    EXPECT_EQ(count("tags", "group_id = " + std::to_string(g2)), "0");
    // Only the assignment to the deleted group's tag is removed.
    EXPECT_EQ(store::testing::column(*db, "SELECT tag_id FROM video_tags"),
              (std::vector<std::string>{std::to_string(keep)}));

    auto again = deleteTagGroup(*db, g2, at(1));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), "tag group not found: " + std::to_string(g2));
}

TEST_F(TagStore, DeletingATagRenumbersItsGroupStampsItAndClearsVideos) {
    addVideo("VID-1", "a.mp4", "/lib");
    int64_t g = group("/lib", "g", 1);
    int64_t a = tag(g, "a", 2), b = tag(g, "b", 4), c = tag(g, "c", 9);
    assign("VID-1", g, b);

    auto name = deleteTag(*db, b, at(1700000000));
    ASSERT_TRUE(name) << name.error().message();
    EXPECT_EQ(*name, "b");
    // Indexes 2, 4 and 9 minus tag b become 1 and 2, so gaps that existed before the delete are
    // compacted too. The where clause "1" selects every row.
    EXPECT_EQ(indexes("tags", "1"), (std::vector<std::string>{std::to_string(a) + ":1", std::to_string(c) + ":2"}));
    EXPECT_EQ(one("SELECT updated_at FROM tag_groups"), "2023-11-14T22:13:20Z");
    EXPECT_EQ(count("video_tags"), "0");
    EXPECT_EQ(deleteTag(*db, b, at(1)).error().message(), "tag not found: " + std::to_string(b));
}

TEST_F(TagStore, GroupReorderAcceptsExactlyOneOrderingOfTheWholeSet) {
    group("/lib", "three", 5, 3);
    group("/lib", "seven", 9, 7);
    group("/other", "eight", 1, 8);
    group("/other", "nine", 2, 9);
    library("/empty", 1);
    struct Case {
        std::string path;
        std::vector<int64_t> ids;
        std::string error;  // "" for success
    };
    // A foreign id (8 from /other), a subset and a superset are all refused. Trimmed paths work,
    // and repeats and non-positive ids are dropped, keeping first occurrences: {7,3,7,0,-1}
    // becomes {7,3}, giving 7:1 and 3:2. {3,3,0,-1,7} becomes {3,7}, the final state.
    for (const auto& tc : std::vector<Case>{
             {"/lib", {3, 8}, "tag group 8 does not belong to library /lib"},
             {"/lib", {3}, "tag group reorder mismatch for /lib"},
             {"/lib", {3, 7, 8}, "tag group reorder mismatch for /lib"},
             {"/empty", {}, "library /empty has no tag groups"},
             {"  ", {3, 7}, "library path is required"},
             {" /lib ", {7, 3, 7, 0, -1}, ""},
             {"/lib", {3, 3, 0, -1, 7}, ""},
         }) {
        auto s = reorderTagGroups(*db, tc.path, tc.ids, at(1700000000));
        if (!tc.error.empty()) {
            ASSERT_FALSE(s) << tc.error;
            EXPECT_EQ(s.error().message(), tc.error);
            // Every refusal must leave /lib at its original indexes.
            EXPECT_EQ(indexes("tag_groups", "library_path = '/lib'"), (std::vector<std::string>{"3:5", "7:9"}))
                << "a refused reorder changed rows: " << tc.error;
        } else {
            ASSERT_TRUE(s) << s.error().message();
        }
        // Picks out the first success case so its result can be checked and undone.
        if (tc.ids.size() == 5 && tc.ids[0] == 7) {
            EXPECT_EQ(indexes("tag_groups", "library_path = '/lib'"), (std::vector<std::string>{"3:2", "7:1"}));
            // The next case starts from the original indexes again.
            exec("UPDATE tag_groups SET sort_index = 5 WHERE id = 3; UPDATE tag_groups SET sort_index = 9 WHERE id = 7");
        }
    }
    EXPECT_EQ(indexes("tag_groups", "library_path = '/lib'"), (std::vector<std::string>{"3:1", "7:2"}));
    // /other was already 1 and 2, and no /lib reorder touches it.
    EXPECT_EQ(indexes("tag_groups", "library_path = '/other'"), (std::vector<std::string>{"8:1", "9:2"}));
}

TEST_F(TagStore, TagReorderRefusesRepeatsAndForeignIds) {
    int64_t g = group("/lib", "g", 1, 1);
    int64_t other = group("/lib", "h", 2, 2);
    int64_t empty = group("/lib", "empty", 3, 3);
    tag(g, "five", 7, 5);
    tag(g, "six", 8, 6);
    tag(other, "nine", 1, 9);
    struct Case {
        int64_t group;
        std::vector<int64_t> ids;
        std::string error;
    };
    // Unlike group reorders, tag reorders refuse repeats. The length is checked before repeats:
    // {5,5} matches the 2 tags and reports the duplicate, while {5,6,6} reports a mismatch. Id 0
    // counts as foreign, and an empty group and an unknown group give the same error.
    for (const auto& tc : std::vector<Case>{
             {g, {5, 5}, "duplicate tag id in reorder request: 5"},
             {g, {5}, "tag reorder mismatch for group 1"},
             {g, {5, 6, 6}, "tag reorder mismatch for group 1"},
             {g, {5, 9}, "tag 9 does not belong to group 1"},
             {g, {0, 5}, "tag 0 does not belong to group 1"},
             {empty, {5}, "tag group 3 has no tags"},
             {404, {5}, "tag group 404 has no tags"},
         }) {
        auto s = reorderTags(*db, tc.group, tc.ids, at(1));
        ASSERT_FALSE(s) << tc.error;
        EXPECT_EQ(s.error().message(), tc.error);
    }
    // None of the refused calls changed a row.
    EXPECT_EQ(indexes("tags", "group_id = 1"), (std::vector<std::string>{"5:7", "6:8"}));

    ASSERT_TRUE(reorderTags(*db, g, {6, 5}, at(1700000000)));
    // {6,5} gives 6:1 and 5:2. Only group 1 is stamped; group 2 keeps its earlier stamp.
    EXPECT_EQ(indexes("tags", "group_id = 1"), (std::vector<std::string>{"5:2", "6:1"}));
    EXPECT_EQ(one("SELECT updated_at FROM tag_groups WHERE id = 1"), "2023-11-14T22:13:20Z");
    EXPECT_EQ(one("SELECT updated_at FROM tag_groups WHERE id = 2"), "2024-01-01T00:00:00Z");
}

TEST_F(TagStore, RenamingFindsTheRowAndKeepsNamesUniqueAmongSiblings) {
    int64_t g = group("/lib", "g", 1), h = group("/lib", "h", 2);
    int64_t t = tag(g, "t", 1);
    tag(g, "u", 2);
    // Renames take a leased connection rather than the Db.
    auto c_ = db->conn();
    ASSERT_TRUE(c_);
    struct Case {
        const char* what;
        Status got;
        std::string prefix;  // "" for success
    };
    std::vector<Case> cases;
    // Renaming to the row's own name does not trip the unique constraint.
    cases.push_back({"group to its own name", renameTagGroup(*c_, g, "g", at(1)), ""});
    cases.push_back({"group to a sibling's", renameTagGroup(*c_, g, "h", at(1)),
                     "rename tag group " + std::to_string(g) + ": UNIQUE constraint failed"});
    cases.push_back({"missing group", renameTagGroup(*c_, 999, "x", at(1)), "tag group not found: 999"});
    cases.push_back({"tag", renameTag(*c_, t, "renamed", at(1700000000)), ""});
    cases.push_back({"tag to a sibling's", renameTag(*c_, t, "u", at(1)),
                     "rename tag " + std::to_string(t) + ": UNIQUE constraint failed"});
    cases.push_back({"missing tag", renameTag(*c_, 999, "x", at(1)), "tag not found: 999"});
    for (auto& c : cases) {
        if (c.prefix.empty()) {
            EXPECT_TRUE(c.got) << c.what << ": " << c.got.error().message();
        } else {
            ASSERT_FALSE(c.got) << c.what;
            EXPECT_TRUE(c.got.error().message().starts_with(c.prefix)) << c.what << ": " << c.got.error().message();
        }
    }
    EXPECT_EQ(one("SELECT name || ' ' || updated_at FROM tags WHERE id = " + std::to_string(t)),
              "renamed 2023-11-14T22:13:20Z");
    // The refused rename of g left its sibling h untouched.
    EXPECT_EQ(one("SELECT name FROM tag_groups WHERE id = " + std::to_string(h)), "h");
    // Renaming a tag leaves its group's stamp alone.
    EXPECT_EQ(one("SELECT updated_at FROM tag_groups WHERE id = " + std::to_string(g)), "1970-01-01T00:00:01Z");
}

TEST_F(TagStore, ListingFollowsDisplayOrderWithTagsInsideTheirGroups) {
    int64_t late = group("/lib", "late", 3, 10);
    int64_t tieLow = group("/lib", "tie-low-id", 1, 4);
    int64_t tieHigh = group("/lib", "tie-high-id", 1, 20);
    group("/other", "elsewhere", 0);
    tag(late, "b", 2, 31);
    tag(late, "a", 2, 30);
    tag(late, "first", 1, 40);
    tag(tieHigh, "only", 1, 50);

    // Groups sort by index and then by id: tie-low-id (id 4) comes before tie-high-id (id 20),
    // although "tie-high-id" sorts first by name. The path is trimmed, /other is excluded, and a
    // group without tags gets an empty array.
    auto groups = listTagGroups(c(), " /lib ");
    ASSERT_TRUE(groups) << groups.error().message();
    json::array got;
    for (const auto& g : *groups) got.push_back(g.toJSON());
    EXPECT_EQ(json::serialize(got),
              R"([{"id":4,"name":"tie-low-id","sortIndex":1,"tags":[]},)"
              R"({"id":20,"name":"tie-high-id","sortIndex":1,"tags":[{"id":50,"groupId":20,"name":"only","sortIndex":1}]},)"
              R"({"id":10,"name":"late","sortIndex":3,"tags":[{"id":40,"groupId":10,"name":"first","sortIndex":1},)"
              R"({"id":30,"groupId":10,"name":"a","sortIndex":2},{"id":31,"groupId":10,"name":"b","sortIndex":2}]}])");
    (void)tieLow;

    // A blank or unknown path returns an empty list, not an error.
    auto blank = listTagGroups(c(), "  ");
    ASSERT_TRUE(blank);
    EXPECT_TRUE(blank->empty());
    auto unknown = listTagGroups(c(), "/none");
    ASSERT_TRUE(unknown);
    EXPECT_TRUE(unknown->empty());
}

// Many writers on one library at once: creates wait for each other instead
// of reading the same highest index, and a reorder never interleaves with a
// create, so the indexes stay exactly 1..n.
TEST_F(TagStore, ConcurrentCreatesAndReordersKeepIndexesDense) {
    // Created up front so every tag create in the threads targets this one group.
    int64_t g = group("/lib", "g", 1);
    conn.reset();  // the writers lease their own connections
    constexpr int kWriters = 50;
    std::atomic<int> failedCreates{0};
    std::vector<std::string> unexpected;
    std::mutex mu;
    std::vector<std::thread> threads;
    for (int i = 0; i < kWriters; ++i) {
        threads.emplace_back([&, i] {
            // 40 threads (i%5 != 4) each create one group and one tag. The other 10 (i = 4, 9, …,
            // 49) reorder the groups.
            if (i % 5 != 4) {
                Status s = createTagGroup(*db, "/lib", "group-" + std::to_string(i), at(i));
                if (!s) ++failedCreates;
                auto t = createTag(*db, g, "tag-" + std::to_string(i), at(i));
                if (!t) ++failedCreates;
                return;
            }
            // Starts as a failure so a thread that gets no lease skips the reorder.
            Result<std::vector<tagGroupRecord>> groups = fail("no lease");
            if (auto lease = db->conn()) groups = listTagGroups(*lease, "/lib");
            if (!groups) return;
            std::vector<int64_t> ids;
            // Reverses the listed order, so a successful reorder really changes the indexes.
            for (auto it = groups->rbegin(); it != groups->rend(); ++it) ids.push_back(it->id);
            Status s = reorderTagGroups(*db, "/lib", ids, at(i));
            // A create that landed after the list makes the set stale; anything
            // else (busy, locked) is a fault.
            if (!s && s.error().message() != "tag group reorder mismatch for /lib") {
                std::lock_guard lock(mu);
                unexpected.push_back(s.error().message());
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(failedCreates.load(), 0);
    // gtest evaluates the streamed message only on failure, so front() is called only when the
    // vector is non-empty.
    EXPECT_TRUE(unexpected.empty()) << unexpected.front();
    auto sorted = [&](const std::string& sql) { return store::testing::column(*db, sql); };
    std::vector<std::string> want;
    // 40 created groups plus g gives 41 groups in /lib, which must be exactly 1..41 with no gap or
    // repeat.
    for (int i = 1; i <= 41; ++i) want.push_back(std::to_string(i));
    EXPECT_EQ(sorted("SELECT sort_index FROM tag_groups WHERE library_path = '/lib' ORDER BY sort_index"), want);
    // The 40 tags in g must be exactly 1..40.
    want.resize(40);
    EXPECT_EQ(sorted("SELECT sort_index FROM tags ORDER BY sort_index"), want);
}

}  // namespace
}  // namespace selvane::store
