/*
 * Tests the store behind video name categories. It covers the live classification of a library's
 * present videos by name, the all-or-nothing replacement of stored groups, the order in which
 * stored categories read back, and the page readers over stored members. The fixture helpers
 * render results for comparison: stored() gives "key:label:count" in read order and codes() gives
 * unique codes. quarantine() marks a file as quarantined, and replace() stores groups at a fixed
 * time so created_at can be checked exactly.
 */
#include <gtest/gtest.h>

#include "tags/name_category_store.hpp"
#include "tags/tag_fixture.hpp"

namespace selvane::tags {
namespace {

using testing::q;

class NameCategoryStore : public testing::TagDatabaseTest {
protected:
    // "key:label:count" of the stored categories in their order.
    std::vector<std::string> stored(const std::string& lib = "/lib") {
        auto cats = listStoredVideoNameCategories(c(), lib);
        EXPECT_TRUE(cats) << cats.error().message();
        std::vector<std::string> out;
        for (const auto& cat : *cats) out.push_back(cat.key + ":" + cat.label + ":" + std::to_string(cat.count));
        return out;
    }
    std::vector<std::string> codes(const Result<std::vector<CategoryVideoRecord>>& videos) {
        EXPECT_TRUE(videos) << videos.error().message();
        std::vector<std::string> out;
        if (videos) {
            for (const auto& v : *videos) out.push_back(v.uniqueCode);
        }
        return out;
    }
    void quarantine(const std::string& lib, const std::string& name) {
        insert("video_quarantines", {{"library_path", q(lib)}, {"current_path", q(lib + "/" + name)}});
    }
    Status replace(const std::vector<VideoNameCategoryGroup>& groups, const std::string& lib = "/lib") {
        // A fixed Unix time plus half a second, so created_at is predictable and shows its
        // fractional second.
        return replaceLibraryVideoNameCategories(c(), lib, groups, Time::fromUnix(1700000000, 500000000));
    }
};

TEST_F(NameCategoryStore, ClassifiesOnlyPresentVideosInNameOrder) {
    addVideo("VID-B", "b Film.mp4");
    addVideo("VID-A", "A Film.mp4");
    addVideo("VID-GONE", "c Gone.mp4");
    // The missing, quarantined and other-library videos must all be left out of the
    // classification.
    exec("UPDATE videos SET missing = 1 WHERE unique_code = 'VID-GONE'");
    addVideo("VID-Q", "d Quarantined.mp4");
    quarantine("/lib", "d Quarantined.mp4");
    addVideo("VID-OTHER", "e.mp4", "/other");
    // A video in a subfolder takes the folder name as its category, and an unreadable updated_at
    // reads back as a zero time instead of failing the list.
    insert("videos", {{"unique_code", q("VID-SUB")},
                      {"stable_id", q("s-sub")},
                      {"file_name", q("01.mp4")},
                      {"current_path", q("/lib/纸牌屋/01.mp4")},
                      {"library_path", q("/lib")},
                      {"updated_at", q("not a time")}});

    auto videos = listVideosByNameCategory(c(), "/lib");
    // Name order puts "01.mp4" ahead of "A Film" and "b Film".
    EXPECT_EQ(codes(videos), (std::vector<std::string>{"VID-SUB", "VID-A", "VID-B"}));
    ASSERT_EQ(videos->size(), 3u);
    EXPECT_EQ((*videos)[0].categoryLabel, "纸牌屋");
    EXPECT_TRUE((*videos)[0].updatedAt.isZero());
    // A one-letter token is noise: "A Film" is filed under "Film".
    EXPECT_EQ((*videos)[1].categoryKey, "Film");
    // A blank library path yields an empty list, not an error.
    EXPECT_TRUE(listVideosByNameCategory(c(), "  ")->empty());
}

TEST_F(NameCategoryStore, ReplaceIsAllOrNothing) {
    addVideo("VID-1", "one.mp4");
    addVideo("VID-2", "two.mp4");
    // A group with no members is stored with a count of 0.
    ASSERT_TRUE(replace({{"Up", "Up", {"VID-1", "VID-2"}}, {"#", "其他", {}}}));
    EXPECT_EQ(stored(), (std::vector<std::string>{"Up:Up:2", "#:其他:0"}));
    EXPECT_EQ(one("SELECT created_at FROM video_name_categories WHERE category_key = 'Up'"),
              "2023-11-14T22:13:20.5Z");

    struct Case {
        std::string name;
        std::vector<VideoNameCategoryGroup> groups;
    };
    const Case broken[] = {
        {"repeated key", {{"A", "A", {"VID-1"}}, {"A", "A", {"VID-2"}}}},
        {"repeated code", {{"A", "A", {"VID-1", "VID-1"}}}},
        {"code without a video", {{"A", "A", {"VID-NONE"}}}},
    };
    // Each broken input is refused and leaves the earlier two categories and their two member rows
    // untouched.
    for (const auto& b : broken) {
        EXPECT_FALSE(replace(b.groups)) << b.name;
        EXPECT_EQ(stored(), (std::vector<std::string>{"Up:Up:2", "#:其他:0"})) << b.name;
        EXPECT_EQ(count("video_name_category_members"), "2") << b.name;
    }
    // An empty group list clears both the categories and their members.
    ASSERT_TRUE(replace({}));
    EXPECT_TRUE(stored().empty());
    EXPECT_EQ(count("video_name_category_members"), "0");
}

TEST_F(NameCategoryStore, StoredOrderFoldsOnlyASCIIAndBreaksTiesByKey) {
    ASSERT_TRUE(replace({{"k2", "abc", {}}, {"k1", "ABC", {}}, {"k0", "Émile", {}}, {"k3", "émile", {}}}));
    // Equal counts: "abc"/"ABC" tie under NOCASE and go by key; "É" and "é"
    // are not folded, so their bytes decide and both sort after ASCII.
    EXPECT_EQ(stored(), (std::vector<std::string>{"k1:ABC:0", "k2:abc:0", "k0:Émile:0", "k3:émile:0"}));
}

TEST_F(NameCategoryStore, PageReadersShowPresentMembersWithThumbnails) {
    int64_t a = addVideo("VID-A", "a.mp4");
    addVideo("VID-B", "b.mp4");
    addVideo("VID-C", "c.mp4");
    // The backslash path is served with forward slashes, and cover slot 2 picks the cover among
    // the two thumbnails.
    insert("thumbnails", {{"video_id", std::to_string(a)}, {"slot", "1"}, {"relative_path", q("t\\a\\1.jpg")}});
    insert("thumbnails", {{"video_id", std::to_string(a)}, {"slot", "2"}, {"relative_path", q("t/a/2.jpg")}});
    exec("UPDATE videos SET cover_thumbnail_slot = 2 WHERE id = " + std::to_string(a));
    ASSERT_TRUE(replace({{"Film", "Film", {"VID-A", "VID-B", "VID-C"}}, {"Gone", "Gone", {}}}));
    // VID-B goes missing after the replace, so its member row stays stored but the readers below
    // skip it.
    exec("UPDATE videos SET missing = 1 WHERE unique_code = 'VID-B'");

    // Only present members are counted, and a blank key counts none.
    EXPECT_EQ(*countStoredVideosByNameCategory(c(), "/lib", "Film"), 2);
    EXPECT_EQ(*countStoredVideosByNameCategory(c(), "/lib", " "), 0);
    // With both numbers 0 every present member comes back; with both 1, only the second.
    EXPECT_EQ(codes(listVideosByStoredNameCategoryPage(c(), "/lib", "Film", 0, 0)),
              (std::vector<std::string>{"VID-A", "VID-C"}));
    EXPECT_EQ(codes(listVideosByStoredNameCategoryPage(c(), "/lib", "Film", 1, 1)),
              (std::vector<std::string>{"VID-C"}));
    // An empty key is not refused; here it yields the same two videos.
    EXPECT_EQ(codes(listVideosByStoredNameCategoryPage(c(), "/lib", "", 0, 0)),
              (std::vector<std::string>{"VID-A", "VID-C"}));

    auto first = loadFirstStoredNameCategoryVideo(c(), "/lib", "Film");
    ASSERT_TRUE(first && first->found);
    // The first member carries its cover and every thumbnail, in slot order, as "/thumbnails/"
    // URLs.
    EXPECT_EQ(first->video.coverThumbnailUrl, "/thumbnails/t/a/2.jpg");
    EXPECT_EQ(first->video.thumbnailUrls, (std::vector<std::string>{"/thumbnails/t/a/1.jpg", "/thumbnails/t/a/2.jpg"}));
    EXPECT_EQ(first->video.categoryLabel, "Film");

    // "Gone" has no members and "Nope" is not stored, so only Film's first video comes back.
    auto firsts = listFirstVideosByStoredNameCategories(
        c(), "/lib", {{"Gone", "Gone", 0}, {"Film", "Film", 3}, {"Nope", "Nope", 1}});
    EXPECT_EQ(codes(firsts), (std::vector<std::string>{"VID-A"}));
}

}  // namespace
}  // namespace selvane::tags
