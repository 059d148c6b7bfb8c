/*
 * Drives each library preference handler directly with JSON bodies as kUser, then checks both the
 * answer and the column the handler wrote in the libraries table. The fixture registers one
 * library for kUser and one for kOtherUser, so the ownership cases have a real row that must stay
 * unreachable. The table test compares only a prefix of the text, and picks the field by status: a
 * 200 reads "message" and any other code reads "error". The later tests show that pin, hide,
 * filter, sort and action-order answers echo the normalised value that was stored, not the raw
 * request.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "library/library_preference_routes.hpp"
#include "library/library_routes_fixture.hpp"

namespace selvane::library::testing {
namespace {

using store::testing::q;

class LibraryPreferenceRoutes : public LibraryRoutesTest {
protected:
    // The base SetUp must run first so that app.db exists before the two library rows are added.
    void SetUp() override {
        LibraryRoutesTest::SetUp();
        library("/videos/mine", kUser);
        library("/videos/theirs", kOtherUser);
    }
};

TEST_F(LibraryPreferenceRoutes, StoreAndAnswerTheNormalisedValue) {
    // A case with an empty checkSQL inspects no column. Otherwise the query must return exactly
    // wantStored after the call, whether or not the call succeeded.
    struct Case {
        const char* name;
        Handler handler;
        std::string body;
        int wantCode;
        std::string wantMessage;  // message or error
        std::string checkSQL;     // "" for none
        std::string wantStored;
    };
    // Traced outcomes: interval 15 is refused and the column keeps 0. A blank-padded path is
    // trimmed to /videos/mine. Capitalised "Poster" is not read as poster, so it stores mode 1,
    // while lowercase "poster" stores 3. Action ids that are all blank pass and store []. A
    // trailing slash is not cleaned on these routes, so the lookup fails with the raw English
    // error. A string where an integer belongs fails the JSON parse.
    const std::vector<Case> cases = {
        {"interval outside the offered ones", handleLibraryAutoScanSetting,
         R"({"path":"/videos/mine","intervalMinutes":15})", 400, "自动扫描间隔只支持 0、5、10 分钟",
         "SELECT auto_scan_minutes FROM libraries WHERE root_path='/videos/mine'", "0"},
        {"interval 10", handleLibraryAutoScanSetting, R"({"path":" /videos/mine ","intervalMinutes":10})", 200,
         "已更新 /videos/mine 的自动扫描：每 10 分钟",
         "SELECT auto_scan_minutes FROM libraries WHERE root_path='/videos/mine'", "10"},
        {"no interval turns it off", handleLibraryAutoScanSetting, R"({"path":"/videos/mine"})", 200,
         "已更新 /videos/mine 的自动扫描：已关闭", "", ""},
        {"capitalised mode reads as grid", handleThumbnailMode, R"({"path":"/videos/mine","mode":"Poster"})", 200,
         "已将 /videos/mine 切换为缩略图模式", "SELECT thumbnail_mode FROM libraries WHERE root_path='/videos/mine'", "1"},
        {"poster", handleThumbnailMode, R"({"path":"/videos/mine","mode":"poster"})", 200,
         "已将 /videos/mine 切换为海报模式", "SELECT thumbnail_mode FROM libraries WHERE root_path='/videos/mine'", "3"},
        {"blank name clears it and names the path", handleLibraryName, R"({"path":"/videos/mine","name":"   "})", 200,
         "已更新视频库名称为 /videos/mine", "SELECT display_name FROM libraries WHERE root_path='/videos/mine'", ""},
        {"empty action order", handleLibraryDetailActionOrder, R"({"path":"/videos/mine","actionIds":[]})", 400,
         "请先拖动按钮后再保存顺序", "", ""},
        {"blank action ids pass and store nothing", handleLibraryDetailActionOrder,
         R"({"path":"/videos/mine","actionIds":[" ",""]})", 200, "已更新视频库弹窗按钮顺序",
         "SELECT detail_action_order FROM libraries WHERE root_path='/videos/mine'", "[]"},
        {"apply-all without ids", handleLibraryDetailActionOrderApplyAll, R"({"path":"/videos/mine"})", 400,
         "请先拖动按钮后再应用顺序", "", ""},
        {"another user's library", handleThumbnailMode, R"({"path":"/videos/theirs","mode":"poster"})", 400,
         "没有找到对应的视频库", "SELECT thumbnail_mode FROM libraries WHERE root_path='/videos/theirs'", "1"},
        {"unknown library", handleLibraryName, R"({"path":"/nowhere","name":"x"})", 400, "没有找到对应的视频库", "", ""},
        {"trimmed routes do not clean the path", handleLibraryName, R"({"path":"/videos/mine/","name":"x"})", 400,
         "library not found: /videos/mine/", "SELECT display_name FROM libraries WHERE root_path='/videos/mine'", ""},
        {"blank path", handleLibraryName, R"({"path":"  ","name":"x"})", 400, "请先选择视频库", "", ""},
        {"wrong field type", handleLibraryAutoScanSetting, R"({"path":"/videos/mine","intervalMinutes":"5"})", 400,
         "invalid JSON: ", "", ""},
    };
    for (const auto& c : cases) {
        auto w = call(c.handler, "POST", "/x", c.body);
        EXPECT_EQ(w.code, c.wantCode) << c.name << ": " << w.body;
        // An empty string comes back when the chosen field is absent, so a case that answers with
        // the other field fails the prefix check below.
        std::string got = w.code == 200 ? messageOf(w) : errorOf(w);
        // Only the prefix is compared, so the "invalid JSON: " case can pin the fixed start of the
        // parser message without pinning its remainder.
        EXPECT_TRUE(got.starts_with(c.wantMessage)) << c.name << ": " << got;
        if (!c.checkSQL.empty()) {
            EXPECT_EQ(one(c.checkSQL), c.wantStored) << c.name;
        }
    }
}

TEST_F(LibraryPreferenceRoutes, PinTogglesAndClearsThePinTime) {
    // The doubled and trailing separators show that the pin route cleans its path before lookup,
    // unlike the trimmed routes in the table above.
    auto first = call(handlePinLibrary, "POST", "/x", R"({"path":"/videos//mine/"})");
    ASSERT_EQ(first.code, 200) << first.body;
    EXPECT_EQ(messageOf(first), "已将 /videos/mine 置顶");
    // Only that pinned_at was set is checked, not its value.
    EXPECT_NE(one("SELECT pinned_at IS NULL FROM libraries WHERE root_path='/videos/mine'"), "1");
    // A second pin of the same library toggles it off.
    auto second = call(handlePinLibrary, "POST", "/x", R"({"path":"/videos/mine"})");
    EXPECT_EQ(messageOf(second), "已取消 /videos/mine 的置顶");
    // Both columns are read in one query: "0/1" means unpinned and the pin time cleared on the
    // same row.
    EXPECT_EQ(one("SELECT is_pinned || '/' || (pinned_at IS NULL) FROM libraries WHERE root_path='/videos/mine'"), "0/1");

    auto hidden = call(handleHiddenLibrary, "POST", "/x", R"({"path":"/videos/mine"})");
    EXPECT_EQ(messageOf(hidden), "已隐藏 /videos/mine，首页默认不再展示");
    // Whichever answers first, the route table gate or the handler, a GET must get 405 with an
    // Allow header naming POST alone.
    auto wrongMethod = call(handleHiddenLibrary, "GET", "/api/libraries/hidden");
    EXPECT_EQ(wrongMethod.code, 405);
    EXPECT_EQ(wrongMethod.headers["Allow"], "POST");
}

TEST_F(LibraryPreferenceRoutes, FiltersSortAndActionsAnswerWhatWasStored) {
    // Duplicates, negative ids and zero are dropped and first-seen order is kept, so [5,5,-2,0,9]
    // answers [5,9].
    auto tags = call(handleLibraryVideoTagFilterPreference, "POST", "/x",
                     R"({"path":"/videos/mine","tagIds":[5,5,-2,0,9],"untaggedGroupIds":[3]})");
    ASSERT_EQ(tags.code, 200) << tags.body;
    EXPECT_EQ(json::serialize(tags.jsonBody().at("tagIds")), "[5,9]");
    // taggedGroupIds is answered as an empty array although only untaggedGroupIds was sent.
    EXPECT_EQ(json::serialize(tags.jsonBody().at("taggedGroupIds")), "[]");

    // "GT " with its trailing blank is expected back as "gt". The sent durationSeconds of 900 is
    // expected to answer duration 0 with compare "lt".
    auto thresholds = call(handleLibraryVideoThresholdFilterPreference, "POST", "/x",
                           R"({"path":"/videos/mine","fileSizeBytes":1073741824,"fileSizeCompare":"GT ","durationSeconds":900})");
    ASSERT_EQ(thresholds.code, 200) << thresholds.body;
    auto t = thresholds.jsonBody().as_object();
    EXPECT_EQ(t.at("fileSize").as_int64(), 1073741824);
    EXPECT_EQ(t.at("fileSizeCompare").as_string(), "gt");
    EXPECT_EQ(t.at("duration").as_int64(), 0);
    EXPECT_EQ(t.at("durationCompare").as_string(), "lt");

    // A random sort is expected to answer an empty direction even though "asc" was sent.
    auto sort = call(handleLibraryVideoSortPreference, "POST", "/x", R"({"path":"/videos/mine","sort":"random","direction":"asc"})");
    ASSERT_EQ(sort.code, 200) << sort.body;
    EXPECT_EQ(sort.jsonBody().at("videoSort").as_string(), "random");
    EXPECT_EQ(sort.jsonBody().at("direction").as_string(), "");

    library("/videos/second", kUser);
    library("/videos/third", kUser);
    // kUser now owns /videos/mine, /videos/second and /videos/third, which are the 3 libraries
    // counted below. /videos/theirs belongs to kOtherUser and must keep its own order.
    auto all = call(handleLibraryDetailActionOrderApplyAll, "POST", "/x", R"({"path":"/videos/mine","actionIds":["a","b"]})");
    ASSERT_EQ(all.code, 200) << all.body;
    EXPECT_EQ(messageOf(all), "已将当前底部按钮顺序应用到 3 个视频库");
    EXPECT_EQ(all.jsonBody().at("updatedCount").as_int64(), 3);
    EXPECT_EQ(one("SELECT detail_action_order FROM libraries WHERE root_path='/videos/third'"), R"(["a","b"])");
    EXPECT_NE(one("SELECT detail_action_order FROM libraries WHERE root_path='/videos/theirs'"), R"(["a","b"])");

    // userID 0 makes call attach no session. " a" is trimmed into a duplicate of "a" and dropped,
    // which leaves ["a","b"].
    auto quick = call(handleLibraryQuickActions, "POST", "/x", R"({"actionIds":["a"," a","b"]})", 0);
    ASSERT_EQ(quick.code, 200) << quick.body;
    EXPECT_EQ(json::serialize(quick.jsonBody().at("actionIds")), R"(["a","b"])");
}

}  // namespace
}  // namespace selvane::library::testing
