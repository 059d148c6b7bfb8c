/*
 * Checks the GET answers for library state, the thumbnail wall and auto-scan history, plus library
 * deletion, with handlers called directly as kUser. The state helper asserts a 200 and returns the
 * body object. codes lists each video's uniqueCode in page order, so the paging and random-seed
 * tests can compare whole pages. The selection cases show when query keys replace the filters
 * stored on a library row and when the stored ones still apply. pageWindow is also tested on its
 * own for clamping and page counts.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "library/library_delete_route.hpp"
#include "library/library_routes_fixture.hpp"
#include "library/library_state_routes.hpp"

namespace selvane::library::testing {
namespace {

using store::testing::q;

class LibraryStateRoutes : public LibraryRoutesTest {
protected:
    // The query is appended to /api/library exactly as written, leading "?" included. A non-200
    // answer is reported, but its body is still parsed.
    json::object state(const std::string& query, int64_t userID = kUser) {
        auto w = call(handleLibraryState, "GET", "/api/library" + query, "", userID);
        EXPECT_EQ(w.code, 200) << w.body;
        return w.jsonBody().as_object();
    }
    // Returns an empty list when the value under key is not an array, so a null list reads as no
    // videos.
    static std::vector<std::string> codes(const json::object& o, const char* key = "videos") {
        std::vector<std::string> out;
        if (!o.at(key).is_array()) return out;
        for (const auto& v : o.at(key).as_array()) out.emplace_back(v.as_object().at("uniqueCode").as_string());
        return out;
    }
};

// totalPages is total/size rounded up, the page is clamped into 1..totalPages (1 when there are no
// rows), and offset is (page-1)*size. Example {9,41,20}: 41/20 rounds up to 3 pages, page 9 clamps
// to 3, and the offset is 40. In {0,41,20} page 0 is raised to 1 with offset 0.
TEST(PageWindow, CapsThePageAndCountsPages) {
    struct Case {
        int64_t requested, total, size;
        PageWindow want;
    };
    const std::vector<Case> cases = {
        {1, 0, 20, {1, 0, 0}},   {5, 0, 20, {1, 0, 0}},    {1, 20, 20, {1, 1, 0}},
        {2, 21, 20, {2, 2, 20}}, {9, 41, 20, {3, 3, 40}},  {0, 41, 20, {1, 3, 0}},
    };
    for (const auto& c : cases) {
        auto got = pageWindow(c.requested, c.total, c.size);
        EXPECT_EQ(got.page, c.want.page) << c.requested << "/" << c.total;
        EXPECT_EQ(got.totalPages, c.want.totalPages) << c.requested << "/" << c.total;
        EXPECT_EQ(got.offset, c.want.offset) << c.requested << "/" << c.total;
    }
}

TEST_F(LibraryStateRoutes, NoLibrariesAnswerEmptyPages) {
    auto o = state("");
    // With no library the key is absent altogether, not an empty string.
    EXPECT_FALSE(o.contains("selectedLibraryPath"));
    EXPECT_EQ(o.at("videoSort").as_string(), "added");
    EXPECT_EQ(o.at("videoSortDirection").as_string(), "desc");
    EXPECT_EQ(o.at("videoPage").as_int64(), 1);
    EXPECT_EQ(o.at("videoTotalPages").as_int64(), 0);
    EXPECT_EQ(o.at("videoPageSize").as_int64(), 20);
    EXPECT_TRUE(o.at("videos").as_array().empty());
    EXPECT_TRUE(o.at("tools").as_object().contains("ffmpeg"));

    auto wall = call(handleLibraryThumbnailsState, "GET", "/api/library/thumbnails/state");
    ASSERT_EQ(wall.code, 200) << wall.body;
    EXPECT_EQ(wall.jsonBody().at("thumbnailPageSize").as_int64(), 100);
    EXPECT_TRUE(wall.jsonBody().at("thumbnails").as_array().empty());
    auto history = call(handleLibraryAutoScanState, "GET", "/api/library/auto-scan/state");
    ASSERT_EQ(history.code, 200) << history.body;
    EXPECT_EQ(history.jsonBody().at("historyTotalPages").as_int64(), 0);
    // The state route accepts only GET, so a POST gets 405.
    EXPECT_EQ(call(handleLibraryState, "POST", "/api/library").code, 405);
}

TEST_F(LibraryStateRoutes, SelectionAndStoredFilters) {
    // /a stores a tag filter of 99, which no video carries, and a size filter of greater than
    // 104857600 bytes (100 MiB).
    library("/a", kUser, {{"video_tag_filter_ids", q("[99]")}, {"video_file_size_filter", "104857600"},
                          {"video_file_size_filter_compare", q("gt")}});
    library("/b", kUser);
    library("/theirs", kOtherUser);
    addVideo("VID-00000000000A", "small.mp4", "/a", 1000);
    // 200 << 20 is 200 MiB, above the stored threshold. small.mp4 at 1000 bytes is below it.
    addVideo("VID-00000000000B", "big.mp4", "/a", 200 << 20);

    struct Case {
        const char* name;
        std::string query;
        std::string wantSelected;
        std::vector<std::string> wantCodes;
    };
    // Traced: an empty tagId drops the stored tag filter, but the stored "gt 100 MiB" still keeps
    // only B. With fileSize 104857600 and no compare key, lt keeps only A. A path owned by
    // kOtherUser, or "/b/" with its trailing slash, falls back to /a, where the stored tag filter
    // hides everything.
    const std::vector<Case> cases = {
        // The stored tag filter (a tag no video has) hides everything.
        {"stored filters apply", "", "/a", {}},
        {"an empty tagId switches to query filters; stored size filter still applies", "?tagId=", "/a",
         {"VID-00000000000B"}},
        {"a threshold key drops every stored threshold", "?tagId=&fileSize=100000000", "/a",
         {"VID-00000000000B", "VID-00000000000A"}},
        {"an explicit size filter, lt by default", "?tagId=&fileSize=104857600", "/a", {"VID-00000000000A"}},
        {"another user's path selects the first", "?libraryPath=/theirs", "/a", {}},
        {"a trailing separator is not the same path", "?libraryPath=/b/", "/a", {}},
        {"exact path", "?libraryPath=/b", "/b", {}},
    };
    for (const auto& c : cases) {
        auto o = state(c.query);
        EXPECT_EQ(o.at("selectedLibraryPath").as_string(), c.wantSelected) << c.name;
        auto got = codes(o);
        // Order is not under test here, so both lists are sorted before comparing.
        std::sort(got.begin(), got.end());
        auto want = c.wantCodes;
        std::sort(want.begin(), want.end());
        EXPECT_EQ(got, want) << c.name;
    }
    // "%20" decodes to a blank that is trimmed. Both tagId keys are merged, -1 and x are dropped,
    // and duplicates are removed, so " 3",3,7,-1,x and 7 answer [3,7].
    auto tags = state("?tagId=%203,3,7,-1,x&tagId=7");
    EXPECT_EQ(json::serialize(tags.at("videoTagFilterIds")), "[3,7]");
}

TEST_F(LibraryStateRoutes, RandomOrderKeepsItsSeedAcrossPages) {
    library("/a", kUser);
    // 25 videos at the default page size of 20 make 2 pages, the second holding 5.
    for (int i = 0; i < 25; ++i) addVideo(fmt::format("VID-{:012}", i), fmt::format("v{}.mp4", i), "/a");
    auto first = state("?sort=random");
    int64_t seed = first.at("videoRandomSeed").as_int64();
    // A first random request without a seed is expected to answer a nonzero seed, which the next
    // calls send back.
    ASSERT_NE(seed, 0);
    // The same seed must give the same order, or pages of one listing would overlap or skip
    // videos.
    auto again = state(fmt::format("?sort=random&randomSeed={}", seed));
    EXPECT_EQ(codes(again), codes(first));
    auto second = state(fmt::format("?sort=random&randomSeed={}&page=2", seed));
    EXPECT_EQ(second.at("videoPage").as_int64(), 2);
    EXPECT_EQ(codes(second).size(), 5u);
    // Page 9 is beyond the 2 pages and is clamped to the last one.
    auto beyond = state("?page=9");
    EXPECT_EQ(beyond.at("videoPage").as_int64(), 2);
    auto byName = state("?sort=name");
    // Name sort defaults to ascending, whereas the default "added" sort answers "desc".
    EXPECT_EQ(byName.at("videoSortDirection").as_string(), "asc");
}

TEST_F(LibraryStateRoutes, DeletionRemovesTheLibraryOnce) {
    library("/a", kUser, {{"thumbnail_path", q("library-covers/x.png")}});
    addVideo("VID-00000000000A", "v.mp4", "/a");
    // A setting whose key embeds the library path must be removed together with the library.
    exec("INSERT INTO app_settings (key, value, created_at, updated_at) VALUES "
         "('duplicate_video_resume_library_path:/a', '1', '2024-01-01T00:00:00Z', '2024-01-01T00:00:00Z')");
    std::filesystem::create_directories(app.paths.thumbnails + "/library-covers");
    { std::ofstream(app.paths.thumbnails + "/library-covers/x.png") << "png"; }

    // Unlike the name route, deletion accepts the path with a trailing slash and answers with the
    // clean "/a".
    auto w = call(handleDeleteLibrary, "POST", "/x", R"({"path":"/a/"})");
    ASSERT_EQ(w.code, 200) << w.body;
    EXPECT_EQ(messageOf(w), "已删除视频库 /a");
    EXPECT_EQ(one("SELECT COUNT(*) FROM libraries"), "0");
    EXPECT_EQ(one("SELECT COUNT(*) FROM videos"), "0");
    EXPECT_EQ(one("SELECT COUNT(*) FROM app_settings WHERE key LIKE 'duplicate_video_resume%'"), "0");
    // The cover file named by thumbnail_path is removed from the thumbnails folder as well.
    EXPECT_FALSE(std::filesystem::exists(app.paths.thumbnails + "/library-covers/x.png"));

    // A second deletion finds no row and answers 400, as an unknown library does. An empty path is
    // refused too.
    auto again = call(handleDeleteLibrary, "POST", "/x", R"({"path":"/a"})");
    EXPECT_EQ(again.code, 400);
    EXPECT_EQ(errorOf(again), "没有找到对应的视频库");
    EXPECT_EQ(call(handleDeleteLibrary, "POST", "/x", R"({"path":""})").code, 400);
}

}  // namespace
}  // namespace selvane::library::testing
