/*
 * Checks the single-video handlers (like, rename, cover, multi-player join, detail and persons),
 * plus the persons flag parser and the assets page. Each user owns one library holding one video,
 * so a code from /theirs must answer 404 just like an unknown code. The edit cases run in order
 * against the same video, so the like count and the file name carry over from one case to the
 * next.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "library/library_assets_route.hpp"
#include "library/library_routes_fixture.hpp"
#include "library/video_detail_routes.hpp"

namespace selvane::library::testing {
namespace {

using store::testing::q;

class VideoDetailRoutes : public LibraryRoutesTest {
protected:
    void SetUp() override {
        LibraryRoutesTest::SetUp();
        library("/mine", kUser);
        library("/theirs", kOtherUser);
        addVideo("VID-00000000000A", "a.mp4", "/mine");
        addVideo("VID-00000000000T", "t.mp4", "/theirs");
    }
};

TEST_F(VideoDetailRoutes, EditsCheckCodeOwnershipAndTheirOwnRules) {
    // 240 copies of a CJK character make a name at the limit and tooLong one past it. Each
    // character takes more than one byte in UTF-8, so the limit counts characters.
    std::string longName, tooLong;
    for (int i = 0; i < 240; ++i) longName += "名";
    tooLong = longName + "名";
    struct Case {
        const char* name;
        Handler handler;
        std::string body;
        int wantCode;
        std::string wantError;  // "" on success
    };
    // The like count goes 0, then an unlike is refused at 0, then 1, then back to 0. delta accepts
    // only ±1 and defaults to +1. NUL is refused with the same message as a backslash. The
    // 240-character name passes because the surrounding blanks are trimmed before the length
    // check. Colon, asterisk and question mark are allowed.
    const std::vector<Case> cases = {
        {"blank code", handleVideoLike, R"({"videoCode":"  "})", 400, "缺少视频编号"},
        {"foreign video", handleVideoLike, R"({"videoCode":"VID-00000000000T"})", 404, "没有找到对应的视频"},
        {"unknown video", handleVideoName, R"({"videoCode":"VID-FFFFFFFFFFFF","fileName":"x"})", 404, "没有找到对应的视频"},
        {"delta 2", handleVideoLike, R"({"videoCode":"VID-00000000000A","delta":2})", 400, "点赞操作无效"},
        {"unlike at zero", handleVideoLike, R"({"videoCode":"VID-00000000000A","delta":-1})", 409, "当前点赞数等于 0 不能踩"},
        {"like by default", handleVideoLike, R"({"videoCode":"VID-00000000000A"})", 200, ""},
        {"unlike at one", handleVideoLike, R"({"videoCode":"VID-00000000000A","delta":-1})", 200, ""},
        {"blank name", handleVideoName, R"({"videoCode":"VID-00000000000A","fileName":"  "})", 400, "视频名称不能为空"},
        {"backslash", handleVideoName, R"({"videoCode":"VID-00000000000A","fileName":"a\\b"})", 400, "视频名称不能包含路径分隔符"},
        {"NUL", handleVideoName, R"({"videoCode":"VID-00000000000A","fileName":"a\u0000b"})", 400, "视频名称不能包含路径分隔符"},
        {"241 characters", handleVideoName, R"({"videoCode":"VID-00000000000A","fileName":")" + tooLong + R"("})", 400,
         "视频名称不能超过 240 个字符"},
        {"240 characters with blanks around", handleVideoName,
         R"({"videoCode":"VID-00000000000A","fileName":"  )" + longName + R"(  "})", 200, ""},
        {"colon and asterisk pass", handleVideoName, R"({"videoCode":"VID-00000000000A","fileName":"a:b*?.mp4"})", 200, ""},
        {"slot 0", handleVideoCover, R"({"videoCode":"VID-00000000000A","slot":0})", 400, "请选择有效的缩略图"},
        {"slot without a thumbnail", handleVideoCover, R"({"videoCode":"VID-00000000000A","slot":4})", 400,
         "set manual cover thumbnail for VID-00000000000A: thumbnail slot 4 not found"},
    };
    for (const auto& c : cases) {
        auto w = call(c.handler, "POST", "/x", c.body);
        EXPECT_EQ(w.code, c.wantCode) << c.name << ": " << w.body;
        // errorOf answers "" when the body has no error field, so successful cases expect "".
        EXPECT_EQ(errorOf(w), c.wantError) << c.name;
    }
    // The last accepted rename is the one stored.
    EXPECT_EQ(one("SELECT file_name FROM videos WHERE unique_code='VID-00000000000A'"), "a:b*?.mp4");
    // COALESCE reads 0 whether the like row was removed or kept at zero.
    EXPECT_EQ(one("SELECT COALESCE((SELECT like_count FROM video_likes WHERE video_unique_code='VID-00000000000A'), 0)"), "0");
    EXPECT_EQ(call(handleVideoLike, "GET", "/api/videos/like").code, 405);

    auto joined = call(handleVideoMultiPlayerJoin, "POST", "/x", R"({"videoCode":"VID-00000000000A"})");
    ASSERT_EQ(joined.code, 200) << joined.body;
    EXPECT_EQ(joined.jsonBody().at("joinCount").as_int64(), 1);
}

TEST_F(VideoDetailRoutes, DetailLeavesOutWhatIsEmpty) {
    // The "%20" on each side decodes to blanks that the handler trims from the code.
    auto w = call(handleVideoDetail, "GET", "/api/videos/detail?code=%20VID-00000000000A%20");
    ASSERT_EQ(w.code, 200) << w.body;
    auto o = w.jsonBody().as_object();
    EXPECT_EQ(o.at("likeCount").as_int64(), 0);
    EXPECT_FALSE(o.contains("playbackHistory"));
    EXPECT_FALSE(o.contains("visibleTagGroups"));
    EXPECT_EQ(o.at("library").as_object().at("rootPath").as_string(), "/mine");
    // A foreign code answers 404, and a request with no code answers 400.
    EXPECT_EQ(call(handleVideoDetail, "GET", "/api/videos/detail?code=VID-00000000000T").code, 404);
    EXPECT_EQ(call(handleVideoDetail, "GET", "/api/videos/detail").code, 400);
    auto persons = call(handleVideoPersons, "GET", "/api/videos/persons?code=VID-00000000000A");
    ASSERT_EQ(persons.code, 200);
    EXPECT_TRUE(persons.jsonBody().at("videoPersons").as_array().empty());
}

// The first of includePersons and includeVideoPersons with a non-blank value decides, and no such
// key means include. In the second case "no" decides before "1" is read. In the third, the blank
// includePersons passes the decision to "OFF".
TEST(VideoDetailPersons, FirstNonBlankKeyDecides) {
    struct Case {
        const char* query;
        bool want;
    };
    const std::vector<Case> cases = {
        {"", true},
        {"?includePersons=no&includeVideoPersons=1", false},
        {"?includePersons=%20&includeVideoPersons=OFF", false},
        {"?includePersons=yes", true},
        {"?includeVideoPersons=false", false},
    };
    for (const auto& c : cases) {
        auto r = http::Request::make("GET", std::string("/x") + c.query);
        EXPECT_EQ(includeVideoPersons(r), c.want) << c.query;
    }
}

TEST_F(VideoDetailRoutes, AssetsPageWithoutLibrariesKeepsTheRequestedPage) {
    // User 99 owns no library: the requested page 3 is answered as is, and kind "GIF" comes back
    // lowercased.
    auto w = call(handleLibraryAssetsState, "GET", "/api/assets/state?page=3&kind=GIF", "", 99);
    ASSERT_EQ(w.code, 200) << w.body;
    auto o = w.jsonBody().as_object();
    EXPECT_EQ(o.at("assetPage").as_int64(), 3);
    EXPECT_EQ(o.at("assetType").as_string(), "gif");
    EXPECT_FALSE(o.contains("selectedLibraryPath"));
    // kUser's /mine has no assets, so page 7 falls to 1 with 0 total pages, as pageWindow does
    // when there are no rows.
    auto mine = call(handleLibraryAssetsState, "GET", "/api/assets/state?page=7").jsonBody().as_object();
    EXPECT_EQ(mine.at("selectedLibraryPath").as_string(), "/mine");
    EXPECT_EQ(mine.at("assetPage").as_int64(), 1);
    EXPECT_EQ(mine.at("assetTotalPages").as_int64(), 0);
    EXPECT_TRUE(mine.at("assets").as_array().empty());
}

}  // namespace
}  // namespace selvane::library::testing
