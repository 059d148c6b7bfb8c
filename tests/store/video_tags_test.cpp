/*
 * Tests tag work across libraries and videos: copying a tag group into another library, assigning
 * and clearing a video's tag, listing a video's tags, and telling whether a video is present. The
 * fixture sets up libraries /a and /b with one present video each, plus a missing and a
 * quarantined video in /a that the checks treat as absent. Refused operations are also checked to
 * have written nothing.
 */
#include <gtest/gtest.h>

#include "store/video_store.hpp"
#include "tags/tag_fixture.hpp"
#include "store/tag_store.hpp"
#include "store/video_tags.hpp"

namespace selvane::store {
namespace {

using tags::testing::at;
using testing::q;

class VideoTags : public tags::testing::TagDatabaseTest {
protected:
    // VID-GONE and VID-QUAR keep their video rows, so the tests show that missing and quarantined
    // rows count as not found.
    void SetUp() override {
        TagDatabaseTest::SetUp();
        library("/a", 1);
        library("/b", 1);
        addVideo("VID-A", "a.mp4", "/a");
        addVideo("VID-B", "b.mp4", "/b");
        addVideo("VID-GONE", "gone.mp4", "/a");
        exec("UPDATE videos SET missing = 1 WHERE unique_code = 'VID-GONE'");
        addVideo("VID-QUAR", "q.mp4", "/a");
        quarantine("/a", "/a/q.mp4");
    }
    // Maps success to <ok>, so one table of expected messages covers both outcomes.
    std::string err(const Status& s) { return s ? "<ok>" : s.error().message(); }
    template <class T>
    std::string err(const Result<T>& r) { return r ? "<ok>" : r.error().message(); }
};

// The copy lands in /b after groups with sort indexes 1 and 4, so it takes 5, and ' /b ' is
// trimmed. Its tags are renumbered densely in the source's sort order: green 2, blue 5, red 9 and
// spare 10 become 1 to 4.
TEST_F(VideoTags, CopyRenumbersTagsAndAppendsTheGroupToTheTarget) {
    int64_t src = group("/a", "colour", 1);
    tag(src, "red", 9);
    tag(src, "green", 2);
    tag(src, "blue", 5);
    int64_t srcTag = tag(src, "spare", 10);
    group("/b", "first", 1);
    group("/b", "second", 4);
    assign("VID-A", src, srcTag);

    auto name = copyTagGroupToLibrary(*db, src, " /b ", at(1700000000));
    ASSERT_TRUE(name) << name.error().message();
    EXPECT_EQ(*name, "colour");
    EXPECT_EQ(one("SELECT sort_index || ' ' || created_at FROM tag_groups WHERE library_path = '/b' AND name = 'colour'"),
              "5 2023-11-14T22:13:20Z");
    EXPECT_EQ(store::testing::column(*db, "SELECT t.name || ':' || t.sort_index FROM tags t JOIN tag_groups g ON "
                                          "g.id = t.group_id WHERE g.library_path = '/b' ORDER BY t.sort_index"),
              (std::vector<std::string>{"green:1", "blue:2", "red:3", "spare:4"}));
    // The source stays as it was, and no video gains a tag.
    EXPECT_EQ(store::testing::column(*db, "SELECT sort_index FROM tags WHERE group_id = " + std::to_string(src) +
                                              " ORDER BY id"),
              (std::vector<std::string>{"9", "2", "5", "10"}));
    EXPECT_EQ(count("video_tags"), "1");
}

// Each refusal is tried in turn. A name clash in /b reports the database's UNIQUE error after some
// context, so only the prefix is compared. Afterwards the counts show only the two original groups
// and their two tags.
TEST_F(VideoTags, CopyRefusalsLeaveTheTargetUnchanged) {
    int64_t src = group("/a", "colour", 1);
    tag(src, "red", 1);
    int64_t clash = group("/b", "colour", 1);
    tag(clash, "old", 1);
    library("/c", 1);
    std::string id = std::to_string(src);
    struct Case {
        int64_t group;
        std::string target;
        std::string error;
        bool prefix;
    };
    for (const auto& tc : std::vector<Case>{
             {src, "/a", "tag group " + id + " already belongs to library /a", false},
             {src, " /b ", "copy tag group colour to /b: UNIQUE constraint failed", true},
             {999, "/none", "library not found: /none", false},  // before the source is read
             {999, "/c", "tag group not found: 999", false},
             {0, "/c", "tag group id is required", false},
             {src, "  ", "target library path is required", false},
         }) {
        auto got = copyTagGroupToLibrary(*db, tc.group, tc.target, at(1));
        ASSERT_FALSE(got) << tc.error;
        if (tc.prefix) EXPECT_TRUE(got.error().message().starts_with(tc.error)) << got.error().message();
        else EXPECT_EQ(got.error().message(), tc.error);
    }
    EXPECT_EQ(count("tag_groups"), "2");
    EXPECT_EQ(count("tags"), "2");
}

// A second tag of the same group updates that group's single row. The tag changes, created_at
// keeps the first call's time and updated_at takes the second's.
TEST_F(VideoTags, AssigningASecondTagOfAGroupReplacesTheFirst) {
    int64_t g = group("/a", "g", 1);
    int64_t first = tag(g, "first", 1), second = tag(g, "second", 2);
    ASSERT_TRUE(assignVideoTag(c(), "VID-A", first, at(1000)));
    ASSERT_TRUE(assignVideoTag(c(), "VID-A", second, at(2000)));
    EXPECT_EQ(store::testing::rows(*db, "SELECT tag_id, created_at, updated_at FROM video_tags"),
              (std::vector<std::vector<std::string>>{
                  {std::to_string(second), "1970-01-01T00:16:40Z", "1970-01-01T00:33:20Z"}}));
}

// Each call runs as its case is built, in order, against the same data. Tags and groups of another
// library are refused, unknown ones are not found, and missing or quarantined videos are not
// found. Clearing a group with nothing assigned succeeds. Only VID-B's own assignment survives,
// and clearing it then empties the table.
TEST_F(VideoTags, AssignAndClearRefuseObjectsOutsideTheVideosLibrary) {
    int64_t ga = group("/a", "ga", 1), gb = group("/b", "gb", 1);
    int64_t ta = tag(ga, "ta", 1), tb = tag(gb, "tb", 1);
    assign("VID-B", gb, tb);
    struct Case {
        const char* what;
        Status got;
        std::string error;  // "" for success
    };
    std::vector<Case> cases;
    cases.push_back({"tag of another library", assignVideoTag(c(), "VID-A", tb, at(1)),
                     "tag " + std::to_string(tb) + " does not belong to video library /a"});
    cases.push_back({"unknown tag", assignVideoTag(c(), "VID-A", 999, at(1)), "tag not found: 999"});
    cases.push_back({"missing video", assignVideoTag(c(), "VID-GONE", ta, at(1)), "video not found: VID-GONE"});
    cases.push_back({"quarantined video", assignVideoTag(c(), "VID-QUAR", ta, at(1)), "video not found: VID-QUAR"});
    cases.push_back({"clear: group of another library", clearVideoTag(c(), "VID-A", gb),
                     "tag group " + std::to_string(gb) + " does not belong to video library /a"});
    cases.push_back({"clear: unknown group", clearVideoTag(c(), "VID-A", 999), "tag group not found: 999"});
    cases.push_back({"clear: quarantined video", clearVideoTag(c(), "VID-QUAR", ga), "video not found: VID-QUAR"});
    cases.push_back({"clear: nothing to clear", clearVideoTag(c(), "VID-A", ga), ""});
    for (auto& tc : cases) EXPECT_EQ(err(tc.got), tc.error.empty() ? "<ok>" : tc.error) << tc.what;
    EXPECT_EQ(store::testing::column(*db, "SELECT video_unique_code FROM video_tags"),
              (std::vector<std::string>{"VID-B"}));

    ASSERT_TRUE(clearVideoTag(c(), "VID-B", gb));
    EXPECT_EQ(count("video_tags"), "0");
}

// Tags are assigned in reverse group order yet listed by group sort index. Reordering the groups
// reorders the list, and deleting a tag drops its assignment.
TEST_F(VideoTags, AVideosTagsFollowGroupOrderAndGoWithTheirTag) {
    int64_t g1 = group("/a", "one", 1), g2 = group("/a", "two", 2);
    int64_t t1 = tag(g1, "x", 1), t2 = tag(g2, "y", 1);
    ASSERT_TRUE(assignVideoTag(c(), "VID-A", t2, at(1)));
    ASSERT_TRUE(assignVideoTag(c(), "VID-A", t1, at(1)));
    auto names = [&] {
        std::vector<std::string> out;
        auto list = store::listVideoTagAssignments(c(), "VID-A");
        EXPECT_TRUE(list);
        for (const auto& a : *list) out.push_back(a.groupName + "=" + a.tagName);
        return out;
    };
    EXPECT_EQ(names(), (std::vector<std::string>{"one=x", "two=y"}));
    ASSERT_TRUE(reorderTagGroups(*db, "/a", {g2, g1}, at(2)));
    EXPECT_EQ(names(), (std::vector<std::string>{"two=y", "one=x"}));
    ASSERT_TRUE(deleteTag(*db, t2, at(3)));
    EXPECT_EQ(names(), (std::vector<std::string>{"one=x"}));
}

// The code is trimmed. Missing, quarantined, unknown and empty codes all yield false as a success,
// not an error.
TEST_F(VideoTags, OnlyAPresentVideoExists) {
    struct Case {
        const char* code;
        bool want;
    };
    for (const auto& tc : std::vector<Case>{
             {"VID-A", true}, {" VID-A ", true}, {"VID-GONE", false}, {"VID-QUAR", false}, {"VID-NONE", false}, {"", false}}) {
        auto got = presentVideoExists(c(), tc.code);
        ASSERT_TRUE(got) << got.error().message();
        EXPECT_EQ(*got, tc.want) << tc.code;
    }
}

}  // namespace
}  // namespace selvane::store
