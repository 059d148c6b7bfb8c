/*
 * Tests the in-memory folder tree built from video file entries, and the three HTTP routes that
 * page, list and summarize it. The first two tests call the tree functions directly on hand-made
 * entries. The routes test seeds video and video_files rows through the LibraryRoutesTest fixture
 * and reads the JSON replies. Counts and byte totals are checked on the root, so aggregation
 * across nested folders is covered.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "library/folder_browser.hpp"
#include "library/folder_browser_routes.hpp"
#include "library/library_routes_fixture.hpp"

namespace selvane::library::testing {
namespace {

using store::FolderBrowserVideoEntry;
using store::testing::q;
using store::testing::Values;

// Every entry claims the library root /lib. The file name is what follows the last slash and the
// code is derived from it, so codes stay unique as long as names do.
FolderBrowserVideoEntry entry(const std::string& path, int64_t size = 10) {
    FolderBrowserVideoEntry e;
    e.libraryPath = "/lib";
    e.currentPath = path;
    e.fileName = path.substr(path.rfind('/') + 1);
    e.uniqueCode = "VID-" + e.fileName;
    e.fileSize = size;
    return e;
}

std::vector<std::string> childNames(const FolderBrowserNode& n) {
    std::vector<std::string> out;
    for (const auto& c : n.children) out.push_back(c->name);
    return out;
}

TEST(FolderBrowserTree, PathsCountsAndLookups) {
    // Sizes are powers of two, so each total shows exactly which videos it includes: 1+2+4+8+16 =
    // 31.
    auto tree = buildFolderBrowserTree({entry("/lib/root.mp4", 1), entry("/lib/a/b/c/deep.mp4", 2),
                                        entry("/lib/Alpha/x.mp4", 4), entry("/lib/alpha/y.mp4", 8),
                                        entry("/elsewhere/z.mp4", 16)});
    // Alpha and alpha stay separate folders. z.mp4, whose path lies outside /lib, still appears
    // under a child named elsewhere.
    EXPECT_EQ(childNames(*tree), (std::vector<std::string>{"a", "Alpha", "alpha", "elsewhere"}));
    EXPECT_EQ(tree->videoCount, 5);
    EXPECT_EQ(tree->totalBytes, 31);
    // Six folders lie below the root: a, a/b, a/b/c, Alpha, alpha and elsewhere. With the root
    // itself, seven are visible.
    EXPECT_EQ(tree->descendantFolderCount, 6);
    EXPECT_EQ(tree->directVideoCount, 1);
    EXPECT_EQ(countVisibleFolderBrowserNodes(tree.get()), 7);

    struct Case {
        std::string path;
        std::string wantRelative;  // "-" when not found
        int64_t wantDepth;
    };
    // Lookups trim spaces around the path and each segment, and they accept backslashes and extra
    // slashes. Names still match case-sensitively, so ALPHA finds nothing.
    const std::vector<Case> cases = {
        {"", "", 0},         {" \\a\\b\\ ", "a/b", 2}, {"/a/ b /c/", "a/b/c", 3},
        {"Alpha", "Alpha", 1}, {"ALPHA", "-", 0},       {"a/x", "-", 0},
    };
    for (const auto& c : cases) {
        const FolderBrowserNode* n = findFolderBrowserNode(tree.get(), c.path);
        if (c.wantRelative == "-") {
            EXPECT_EQ(n, nullptr) << c.path;
            continue;
        }
        ASSERT_NE(n, nullptr) << c.path;
        EXPECT_EQ(n->relativePath, c.wantRelative) << c.path;
        EXPECT_EQ(n->depth, c.wantDepth) << c.path;
    }
    std::vector<std::string> flat;
    for (const auto* e : flattenFolderBrowserVideos(tree.get())) flat.push_back(e->fileName);
    // The root's own video comes first, then each folder's videos in child order.
    EXPECT_EQ(flat, (std::vector<std::string>{"root.mp4", "deep.mp4", "x.mp4", "y.mp4", "z.mp4"}));
}

TEST(FolderBrowserTree, SearchKeepsMatchingFoldersWholeAndRecounts) {
    auto tree = buildFolderBrowserTree({entry("/lib/show/e1.mp4", 1), entry("/lib/show/extra/bonus.mp4", 2),
                                        entry("/lib/other/show-notes.mp4", 4), entry("/lib/other/misc.mp4", 8)});
    struct Case {
        const char* query;
        int64_t wantVideos;
        int64_t wantBytes;
        std::vector<std::string> wantChildren;
    };
    // "SHOW" matches case-insensitively. The show folder is kept whole (e1 and extra/bonus, 1+2
    // bytes), plus show-notes.mp4 from other (4 bytes), giving 3 videos and 7 bytes.
    const std::vector<Case> cases = {
        {"SHOW", 3, 7, {"show", "other"}},  // the folder whole, one matching file elsewhere
        {"bonus", 1, 2, {"show"}},
        {"/lib", 4, 15, {"show", "other"}},  // the root's own path is in every video path
        {"", 4, 15, {"show", "other"}},
    };
    for (const auto& c : cases) {
        auto kept = filterFolderBrowserTree(*tree, c.query);
        ASSERT_NE(kept, nullptr) << c.query;
        EXPECT_EQ(kept->videoCount, c.wantVideos) << c.query;
        EXPECT_EQ(kept->totalBytes, c.wantBytes) << c.query;
        EXPECT_EQ(childNames(*kept), c.wantChildren) << c.query;
    }
    EXPECT_EQ(filterFolderBrowserTree(*tree, "nothing-like-it"), nullptr);
    // The filtered copy leaves the tree it came from as it was.
    EXPECT_EQ(tree->videoCount, 4);
}

class FolderBrowserRoutes : public LibraryRoutesTest {
protected:
    // Inserts a video_files row under /lib with size 10. extra can add columns such as missing,
    // and its code, path and name keys are overwritten.
    void file(const std::string& code, const std::string& path, Values extra = {}) {
        extra["video_unique_code"] = q(code);
        extra["current_path"] = q(path);
        extra["file_name"] = q(path.substr(path.rfind('/') + 1));
        extra["library_path"] = q("/lib");
        extra["file_size"] = "10";
        insert("video_files", extra);
    }
    json::object get(Handler h, const std::string& target, int wantCode = 200) {
        auto w = call(h, "GET", target);
        EXPECT_EQ(w.code, wantCode) << target << ": " << w.body;
        return w.jsonBody().as_object();
    }
};

TEST_F(FolderBrowserRoutes, PagesFoldersBeforeVideosAndSkipsHiddenFiles) {
    library("/lib", kUser);
    // Four folders f0..f3 with one video each, plus twelve root videos r00..r11, give the root 16
    // items. The missing file in gone/ is left out of every count.
    for (int i = 0; i < 4; ++i) {
        std::string code = fmt::format("VID-00000000000{}", i);
        addVideo(code, fmt::format("f{}/v.mp4", i), "/lib");
        file(code, fmt::format("/lib/f{}/v.mp4", i));
    }
    for (int i = 0; i < 12; ++i) {
        std::string code = fmt::format("VID-0000000001{:02}", i);
        addVideo(code, fmt::format("r{:02}.mp4", i), "/lib");
        file(code, fmt::format("/lib/r{:02}.mp4", i));
    }
    addVideo("VID-0000000000MM", "m.mp4", "/lib");
    file("VID-0000000000MM", "/lib/gone/m.mp4", {{"missing", "1"}});

    auto first = get(handleLibraryFolderNode, "/api/library/folders/node");
    auto folder = first.at("folder").as_object();
    EXPECT_EQ(folder.at("displayName").as_string(), "根目录");
    EXPECT_FALSE(folder.contains("name"));
    // The first page holds 10 items, all 4 folders then 6 videos; the other 6 videos fill page 2.
    EXPECT_EQ(folder.at("itemTotalCount").as_int64(), 16);
    EXPECT_EQ(folder.at("itemTotalPages").as_int64(), 2);
    EXPECT_EQ(folder.at("children").as_array().size(), 4u);
    EXPECT_EQ(folder.at("videos").as_array().size(), 6u);
    // A page past the end is clamped to the last page, which carries no folders.
    auto last = get(handleLibraryFolderNode, "/api/library/folders/node?page=5").at("folder").as_object();
    EXPECT_EQ(last.at("itemPage").as_int64(), 2);
    EXPECT_FALSE(last.contains("children"));
    EXPECT_EQ(last.at("videos").as_array().size(), 6u);

    auto sub = get(handleLibraryFolderNode, "/api/library/folders/node?folderPath=%5Cf2%5C").at("folder").as_object();
    EXPECT_EQ(sub.at("relativePath").as_string(), "f2");
    get(handleLibraryFolderNode, "/api/library/folders/node?folderPath=gone", 404);
    get(handleLibraryFolderNode, "/api/library/folders/node?q=zzz", 404);

    // The videos route lists all 16 on one page. A query matching nothing gives an empty list
    // rather than the node route's 404.
    auto videos = get(handleLibraryFolderVideos, "/api/library/folders/videos");
    EXPECT_EQ(videos.at("totalCount").as_int64(), 16);
    EXPECT_EQ(videos.at("totalPages").as_int64(), 1);
    auto none = get(handleLibraryFolderVideos, "/api/library/folders/videos?q=zzz");
    EXPECT_EQ(none.at("totalCount").as_int64(), 0);
    EXPECT_TRUE(none.at("videos").as_array().empty());

    // With no match, the state route still returns the root but counts no visible folders. Without
    // a query it counts the root and four folders.
    auto state = get(handleLibraryFoldersState, "/api/library/folders/state?q=zzz");
    EXPECT_EQ(state.at("visibleFolderCount").as_int64(), 0);
    EXPECT_EQ(state.at("root").as_object().at("displayName").as_string(), "根目录");
    auto full = get(handleLibraryFoldersState, "/api/library/folders/state");
    EXPECT_EQ(full.at("visibleFolderCount").as_int64(), 5);
    EXPECT_EQ(full.at("visibleVideoCount").as_int64(), 16);
}

}  // namespace
}  // namespace selvane::library::testing
