/*
 * Exercises the video grid and thumbnail wall queries against a test database: paging, sort keys
 * and directions, search, size and resolution thresholds, tag filters, hiding of quarantined and
 * missing videos, the seeded random order, and the SQL the builders emit. The fixture fills a
 * library with a fixed grid of videos whose codes, names, sizes and timestamps rise together, so
 * each order is checked by which code comes first. Most tests read listVideos through a helper
 * that turns a null page into an empty list. The first and random tests read the raw result,
 * because a null page and an empty one mean different things there.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <set>

#include "core/json.hpp"
#include "store/video_store.hpp"
#include "store/database_fixture.hpp"

namespace selvane::store {
namespace {

class VideoListTest : public testing::DatabaseTest {
protected:
    // 25 videos VID-00..VID-24 in /lib, names v00..v24, sizes 100..2500.
    void addGrid() {
        // Index i gives code VID-i, name vi.mp4, size 100*(i+1) and a timestamp on day i+1, so
        // i=24 yields VID-24 with size 2500 and the latest timestamp. Name, size and added order
        // all agree: descending puts VID-24 first and ascending puts VID-00 first.
        for (int i = 0; i < 25; ++i) {
            int64_t id = addVideo(fmt::format("VID-{:02d}", i), fmt::format("v{:02d}.mp4", i), "/lib", 100 * (i + 1),
                                  60 + i, 720, fmt::format("2024-01-{:02d}T00:00:00Z", i + 1));
            // The relative path uses backslash separators, and the first test expects it served as
            // /thumbnails/t/24/1.jpg, so separators become forward slashes in the URL.
            addThumbnail(id, 1, 1.5, fmt::format("t\\{:02d}\\1.jpg", i));
        }
    }
    std::vector<std::string> codes(const std::vector<videoRecord>& v) {
        std::vector<std::string> out;
        for (const auto& r : v) out.push_back(r.uniqueCode);
        return out;
    }
    // A limit of 0 adds no LIMIT clause, as the builder test at the end shows, so by default this
    // returns every matching code in sort order. A failed query is reported and, like a null page,
    // yields an empty list.
    std::vector<std::string> gridCodes(videoListFilter f, int64_t limit = 0, int64_t offset = 0) {
        auto r = listVideos(c(), f, limit, offset);
        EXPECT_TRUE(r) << r.error().message();
        return r && *r ? codes(**r) : std::vector<std::string>{};
    }
};

// 25 videos at 20 per page give 20, then 5, then a null page past the end rather than an empty
// one. The count uses the same filter as the pages.
TEST_F(VideoListTest, GridPagesByTwentyAndEmptyPageIsNull) {
    addGrid();
    videoListFilter f;
    f.libraryPath = "/lib";
    auto count = countVideos(c(), f);
    ASSERT_TRUE(count);
    EXPECT_EQ(*count, 25);
    auto p1 = listVideos(c(), f, 20, 0);
    auto p2 = listVideos(c(), f, 20, 20);
    auto p3 = listVideos(c(), f, 20, 40);
    ASSERT_TRUE(p1 && p2 && p3);
    ASSERT_TRUE(*p1 && *p2);
    EXPECT_EQ((*p1)->size(), 20u);
    EXPECT_EQ((*p2)->size(), 5u);
    EXPECT_FALSE(*p3);  // written as JSON null by the grid reply
    // Default "added" order is descending: newest file first.
    EXPECT_EQ((*p1)->front().uniqueCode, "VID-24");
    const auto& first = (*p1)->front();
    // With one thumbnail at slot 1, the URL list, cover URL and cover slot all come from it.
    EXPECT_EQ(first.thumbnailURLs, std::vector<std::string>{"/thumbnails/t/24/1.jpg"});
    EXPECT_EQ(first.coverThumbnailURL, "/thumbnails/t/24/1.jpg");
    EXPECT_EQ(first.coverThumbnailSlot, 1);
}

// Sort keys are trimmed and compared without case, as ' NAME ' shows. Name sorts ascending unless
// told otherwise, and other keys sort descending. Directions are read without case. An unknown key
// or direction falls back to the defaults, so 'whatever' with 'bogus' sorts by added, newest
// first.
TEST_F(VideoListTest, SortDefaultsAndDirections) {
    addGrid();
    videoListFilter f;
    f.sort = " NAME ";
    EXPECT_EQ(gridCodes(f).front(), "VID-00");  // name: ascending by default
    f.sortDirection = "DESC";
    EXPECT_EQ(gridCodes(f).front(), "VID-24");
    f.sort = "size";
    f.sortDirection = "";
    EXPECT_EQ(gridCodes(f).front(), "VID-24");  // other keys: descending by default
    f.sortDirection = "asc";
    EXPECT_EQ(gridCodes(f).front(), "VID-00");
    f.sort = "whatever";
    f.sortDirection = "bogus";
    EXPECT_EQ(gridCodes(f).front(), "VID-24");  // falls back on added, descending
}

// Search text is matched literally. '100%' finds only '100% real', not '1000 fake' as a raw %
// wildcard would, and 'a_b' does not match 'axb'. 'k\s' finds the backslash name. A blank query
// filters nothing. 'vid-d' matches VID-D although no file name contains it, so codes are searched
// too, without regard to case.
TEST_F(VideoListTest, SearchEscapesWildcards) {
    addVideo("VID-A", "100% real.mp4");
    addVideo("VID-B", "1000 fake.mp4");
    addVideo("VID-C", "a_b.mp4");
    addVideo("VID-D", "axb.mp4");
    addVideo("VID-E", "back\\slash.mp4");
    struct Case { const char* q; std::vector<std::string> want; } cases[] = {
        {"100%", {"VID-A"}}, {"a_b", {"VID-C"}}, {"k\\s", {"VID-E"}}, {"   ", {"VID-A", "VID-B", "VID-C", "VID-D", "VID-E"}},
        {"vid-d", {"VID-D"}},
    };
    for (const auto& cs : cases) {
        videoListFilter f;
        f.searchQuery = cs.q;
        f.sort = "name";
        auto got = gridCodes(f);
        std::set<std::string> a(got.begin(), got.end()), b(cs.want.begin(), cs.want.end());
        EXPECT_EQ(a, b) << cs.q;
    }
    // A whitespace-only query binds no argument at all, not even a match-all pattern.
    videoListFilter blank;
    blank.searchQuery = "  ";
    EXPECT_TRUE(buildVideoQuery("SELECT 1 FROM videos", "", 0, 0, blank).args.empty());
}

// Thresholds exclude equal values: at 500, 'gt' keeps only the 900 file and 'lt' only the 100 one,
// so the 500 file never shows. Only the exact lowercase 'gt' selects above. 'GT', ' gt' and an
// empty compare all select below, as the resolution cases show with 1080 against 480, 1080 and
// 2160.
TEST_F(VideoListTest, ThresholdFiltersAreStrictAndOnlyExactGtMeansAbove) {
    addVideo("VID-S", "small.mp4", "/lib", 100, 60, 480);
    addVideo("VID-M", "mid.mp4", "/lib", 500, 60, 1080);
    addVideo("VID-L", "large.mp4", "/lib", 900, 60, 2160);
    struct Case { int64_t size; const char* cmp; int64_t res; const char* rcmp; std::set<std::string> want; } cases[] = {
        {500, "gt", 0, "", {"VID-L"}},
        {500, "lt", 0, "", {"VID-S"}},
        {500, "GT", 0, "", {"VID-S"}},
        {500, " gt", 0, "", {"VID-S"}},
        {0, "", 1080, "gt", {"VID-L"}},
        {0, "", 1080, "", {"VID-S"}},
    };
    for (const auto& cs : cases) {
        videoListFilter f;
        f.fileSizeFilter = cs.size;
        f.fileSizeCompare = cs.cmp;
        f.resolutionFilter = cs.res;
        f.resolutionCompare = cs.rcmp;
        auto got = gridCodes(f);
        EXPECT_EQ(std::set<std::string>(got.begin(), got.end()), cs.want) << cs.size << cs.cmp << cs.res;
    }
}

// Group 1 holds tags 3 and 4 and group 2 holds tag 5. VID-1 has tags 3 and 5, VID-2 has 4, and
// VID-3 has none. Every listed tag must be present, so {4, 5} matches nobody. Tagged groups keep
// videos with any tag of the group, untagged groups keep those with none, and using both
// intersects the two, leaving VID-2.
TEST_F(VideoListTest, TagFiltersIncludeAndExclude) {
    addVideo("VID-1", "one.mp4");
    addVideo("VID-2", "two.mp4");
    addVideo("VID-3", "three.mp4");
    exec("INSERT INTO libraries(root_path, created_at, updated_at) VALUES ('/lib', 'x', 'x')");
    exec("INSERT INTO tag_groups(id, library_path, name, sort_index, created_at, updated_at) VALUES "
         "(1, '/lib', 'G1', 1, 'x', 'x'), (2, '/lib', 'G2', 2, 'x', 'x')");
    exec("INSERT INTO tags(id, group_id, name, created_at, updated_at) VALUES (3, 1, 'a', 'x', 'x'), (4, 1, 'b', "
         "'x', 'x'), (5, 2, 'c', 'x', 'x')");
    exec("INSERT INTO video_tags(video_unique_code, group_id, tag_id, created_at, updated_at) VALUES "
         "('VID-1', 1, 3, 'x', 'x'), ('VID-1', 2, 5, 'x', 'x'), ('VID-2', 1, 4, 'x', 'x')");
    struct Case { std::vector<int64_t> tags, tagged, untagged; std::set<std::string> want; } cases[] = {
        {{3, 0, -2, 3, 5}, {}, {}, {"VID-1"}},
        {{}, {1}, {}, {"VID-1", "VID-2"}},
        {{}, {}, {2}, {"VID-2", "VID-3"}},
        {{}, {1}, {2}, {"VID-2"}},
        {{4, 5}, {}, {}, {}},
    };
    for (const auto& cs : cases) {
        videoListFilter f;
        f.tagIDs = cs.tags;
        f.taggedGroupIDs = cs.tagged;
        f.untaggedGroupIDs = cs.untagged;
        auto got = gridCodes(f);
        EXPECT_EQ(std::set<std::string>(got.begin(), got.end()), cs.want);
    }
    videoListFilter f;
    // Zero and negative IDs are dropped and the repeated 3 is bound once, leaving the two
    // arguments 3 and 5.
    f.tagIDs = {3, 0, -2, 3, 5};
    auto q = buildVideoQuery("SELECT 1 FROM videos", "", 0, 0, f);
    ASSERT_EQ(q.args.size(), 2u);
    EXPECT_EQ(std::get<int64_t>(q.args[0]), 3);
    EXPECT_EQ(std::get<int64_t>(q.args[1]), 5);
    // Tags come back with the page, in group order.
    f = {};
    f.sort = "name";
    auto page = listVideos(c(), f, 20, 0);
    ASSERT_TRUE(page && *page);
    const auto& one = (**page)[0];
    ASSERT_EQ(one.uniqueCode, "VID-1");
    ASSERT_EQ(one.assignedTags.size(), 2u);
    EXPECT_EQ(one.assignedTags[0].groupName, "G1");
    EXPECT_EQ(one.assignedTags[1].tagName, "c");
}

// The grid shows only VID-1, because VID-2 is quarantined by its path and VID-3 is flagged
// missing. A lookup by code of the quarantined video succeeds but returns nothing.
TEST_F(VideoListTest, QuarantinedAndMissingVideosAreHidden) {
    addVideo("VID-1", "one.mp4");
    addVideo("VID-2", "two.mp4");
    addVideo("VID-3", "three.mp4");
    quarantine("/lib", "/lib/two.mp4");
    exec("UPDATE videos SET missing = 1 WHERE unique_code = 'VID-3'");
    EXPECT_EQ(gridCodes({}), std::vector<std::string>{"VID-1"});
    auto got = getVideoByUniqueCode(c(), "VID-2");
    ASSERT_TRUE(got);
    EXPECT_FALSE(*got);
}

// With seed 42 the shuffle is identical on every call. Two pages of 20 share no video and together
// hold all 25, a repeated page matches, and limit 0 returns the whole shuffled list, which differs
// from added order.
TEST_F(VideoListTest, RandomGridIsDeterministicAndPagesCoverAllOnce) {
    addGrid();
    videoListFilter f;
    f.sort = "random";
    f.randomSeed = 42;
    auto p1 = listVideos(c(), f, 20, 0);
    auto p2 = listVideos(c(), f, 20, 20);
    ASSERT_TRUE(p1 && p2 && *p1 && *p2);
    std::vector<std::string> all = codes(**p1);
    for (const auto& code : codes(**p2)) all.push_back(code);
    EXPECT_EQ(all.size(), 25u);
    EXPECT_EQ(std::set<std::string>(all.begin(), all.end()).size(), 25u);
    EXPECT_EQ(gridCodes(f, 20, 0), codes(**p1));
    EXPECT_EQ(gridCodes(f, 0, 0).size(), 25u);
    EXPECT_NE(gridCodes(f, 0, 0), gridCodes([&] { auto g = f; g.sort = "added"; g.sortDirection = ""; return g; }()));
    // Pages are completed with thumbnails.
    EXPECT_EQ((*p1)->front().thumbnailURLs.size(), 1u);
    // Unlike the default order, a random page past the end comes back present and empty, not null.
    auto past = listVideos(c(), f, 20, 40);
    ASSERT_TRUE(past && *past);
    EXPECT_TRUE((*past)->empty());
    // The shuffle itself is fixed for a seed: a known permutation, so a change
    // of generator or draw shows here.
    EXPECT_EQ(seededShuffleOrder(5, 42), seededShuffleOrder(5, 42));
    EXPECT_EQ(seededShuffleOrder(8, 42), (std::vector<size_t>{3, 1, 6, 2, 4, 0, 7, 5}));
    EXPECT_NE(seededShuffleOrder(25, 42), seededShuffleOrder(25, 43));
    // A picked seed lies strictly between 0 and 2^53.
    int64_t seed = pickRandomSeed();
    EXPECT_GT(seed, 0);
    EXPECT_LT(seed, int64_t(1) << 53);
}

// The seed enters the wall's random clause reduced modulo 2147483647. Seed 2147483647 gives the
// same clause as 0, seed -1 appears as 2147483646, and 42 appears unchanged. t.id breaks ties.
TEST_F(VideoListTest, ThumbnailWallOrdersAndRandomExpression) {
    EXPECT_EQ(libraryThumbnailRandomOrderClause(-1),
              "(((((t.id * 48271) + 2147483646) % 2147483647) * ((((t.id * 69621) + 2147483646 + 1) % 2147483647))) "
              "% 2147483647) ASC, t.id ASC");
    EXPECT_EQ(libraryThumbnailRandomOrderClause(2147483647), libraryThumbnailRandomOrderClause(0));
    EXPECT_NE(libraryThumbnailRandomOrderClause(42).find("+ 42)"), std::string::npos);

    // Video a gets slots 1 to 3 with cover slot 2, and b gets slots 1 and 2. The wall lists one
    // entry per thumbnail, five in all. Sorted by name, a's three come first, each carrying its
    // own URL plus its video's cover and full URL list, and b's slot 1 follows at index 3.
    int64_t a = addVideo("VID-A", "a.mp4");
    int64_t b = addVideo("VID-B", "b.mp4");
    for (int s = 1; s <= 3; ++s) addThumbnail(a, s, s, fmt::format("a/{}.jpg", s));
    for (int s = 1; s <= 2; ++s) addThumbnail(b, s, s, fmt::format("b/{}.jpg", s));
    exec("UPDATE videos SET cover_thumbnail_slot = 2 WHERE id = " + std::to_string(a));
    videoListFilter f;
    f.sort = "name";
    auto wall = listLibraryThumbnails(c(), f, 100, 0);
    ASSERT_TRUE(wall) << wall.error().message();
    ASSERT_EQ(wall->size(), 5u);
    EXPECT_EQ((*wall)[0].thumbnailURL, "/thumbnails/a/1.jpg");
    EXPECT_EQ((*wall)[0].coverThumbnailURL, "/thumbnails/a/2.jpg");
    EXPECT_EQ((*wall)[0].thumbnailURLs.size(), 3u);
    EXPECT_EQ((*wall)[3].thumbnailSlot, 1);
    EXPECT_EQ(*countLibraryThumbnails(c(), f), 5);

    // Random wall pages of 3 at offsets 0 and 3, the second holding the last 2, join into exactly
    // the unpaged order.
    f.sort = "random";
    f.randomSeed = 42;
    auto r1 = listLibraryThumbnails(c(), f, 3, 0);
    auto r2 = listLibraryThumbnails(c(), f, 3, 3);
    auto whole = listLibraryThumbnails(c(), f, 0, 0);
    ASSERT_TRUE(r1 && r2 && whole);
    std::vector<std::string> paged;
    for (const auto& e : *r1) paged.push_back(e.thumbnailURL);
    for (const auto& e : *r2) paged.push_back(e.thumbnailURL);
    std::vector<std::string> all;
    for (const auto& e : *whole) all.push_back(e.thumbnailURL);
    EXPECT_EQ(paged, all);
    // The wall's empty page is [] not null.
    f.libraryPath = "/none";
    auto empty = listLibraryThumbnails(c(), f, 100, 0);
    ASSERT_TRUE(empty);
    EXPECT_EQ(*encodeJSON(recordsJSON(*empty)), "[]");
}

// A limit of 0 leaves out the LIMIT clause, ignores the offset of 7 and binds nothing. A positive
// limit binds both the limit and the offset.
TEST(VideoListBuilders, LimitZeroBindsNoLimit) {
    videoListFilter f;
    auto q = buildVideoQuery("SELECT 1 FROM videos", "", 0, 7, f);
    EXPECT_EQ(q.sql.find("LIMIT"), std::string::npos);
    EXPECT_TRUE(q.args.empty());
    auto p = buildVideoQuery("SELECT 1 FROM videos", "", 20, 40, f);
    EXPECT_NE(p.sql.find("LIMIT ? OFFSET ?"), std::string::npos);
    EXPECT_EQ(p.args.size(), 2u);
}

}  // namespace
}  // namespace selvane::store
