/*
 * Tests the tag HTTP handlers against a seeded database, user by user. SetUp makes four libraries,
 * three owned by kUser and one by user 7, with a video and one group holding one tag in three of
 * them. call() wraps a method, target and body in a request whose session carries the chosen user,
 * and records the answer. Cases cover how the state read picks a library, the order in which each
 * action refuses bad input, method and body errors, and a chain of successful actions whose
 * effects build on one another and are checked in the tables at the end.
 */
#include <gtest/gtest.h>

#include "accounts/request_user.hpp"
#include "app/app.hpp"
#include "tags/tag_fixture.hpp"
#include "tags/tag_routes.hpp"
#include "support/route_table_gate.hpp"

namespace selvane::tags {
namespace {

using testing::q;
using Handler = void (*)(app::App&, http::Request&, http::ResponseWriter&);

class TagRoutes : public testing::TagDatabaseTest {
protected:
    void SetUp() override {
        TagDatabaseTest::SetUp();
        app.db = db;
        // /mine gets a later created_at than /second, and with no query the state selects /mine.
        library("/mine", kUser, {{"created_at", q("2024-03-01T00:00:00Z")}});
        library("/second", kUser, {{"created_at", q("2024-02-01T00:00:00Z")}});
        // A hidden library is selected only when the query also asks for libraryVisibility=hidden.
        library("/hidden", kUser, {{"is_hidden", "1"}});
        // Owned by user 7, not kUser, so everything in /theirs is another user's and must be
        // refused as not found.
        library("/theirs", 7);
        addVideo("VID-MINE", "a.mp4", "/mine");
        addVideo("VID-SECOND", "b.mp4", "/second");
        addVideo("VID-THEIRS", "c.mp4", "/theirs");
        myGroup = group("/mine", "colour", 1);
        myTag = tag(myGroup, "red", 1);
        secondGroup = group("/second", "size", 1);
        secondTag = tag(secondGroup, "big", 1);
        theirGroup = group("/theirs", "theirs", 1);
        theirTag = tag(theirGroup, "t", 1);
    }

    http::RecordedResponse call(Handler h, const std::string& method, const std::string& target,
                                const std::string& body = "", int64_t user = kUser) {
        auto r = http::Request::make(method, target, body);
        auto s = std::make_shared<accounts::AuthSessionRecord>();
        s->userID = user;
        r.session = s;
        http::RecordedResponse w;
        // When routeTableAnswers returns true it has already written w and the handler is skipped;
        // otherwise the handler is called directly with the same request.
        if (!selvane::testing::routeTableAnswers(app, r, w)) h(app, r, w);
        return w;
    }
    std::string id(int64_t v) { return std::to_string(v); }

    // kUser owns three libraries; user 99, used in the empty-state case, owns none.
    static constexpr int64_t kUser = 42;
    app::App app;
    int64_t myGroup = 0, myTag = 0, secondGroup = 0, secondTag = 0, theirGroup = 0, theirTag = 0;
};

// User 99 has no library, so both arrays are empty and the body carries no selectedLibraryPath key
// at all.
TEST_F(TagRoutes, StateWithoutLibrariesIsEmpty) {
    auto w = call(handleTagsState, "GET", "/api/tags/state", "", 99);
    EXPECT_EQ(w.code, 200);
    EXPECT_EQ(w.body, "{\"libraries\":[],\"tagGroups\":[]}\n");
}

TEST_F(TagRoutes, StateSelectsTheNamedOwnLibraryOrElseTheFirst) {
    struct Case {
        std::string query;
        std::string selected;
    };
    // Only an exact match on one of the user's own visible paths is selected, after trimming the
    // decoded %20 spaces. Another user's path, a hidden one, a different case or a trailing slash
    // all fall back to /mine.
    for (const auto& tc : std::vector<Case>{
             {"", "/mine"},
             {"?libraryPath=%20/second%20", "/second"},
             {"?libraryPath=/theirs", "/mine"},
             {"?libraryPath=/hidden", "/mine"},
             {"?libraryPath=/SECOND", "/mine"},
             {"?libraryPath=/second/", "/mine"},
             {"?libraryPath=/hidden&libraryVisibility=hidden", "/hidden"},
         }) {
        auto w = call(handleTagsState, "GET", "/api/tags/state" + tc.query);
        ASSERT_EQ(w.code, 200) << tc.query << w.body;
        auto v = w.jsonBody().as_object();
        EXPECT_EQ(v.at("selectedLibraryPath").as_string(), tc.selected) << tc.query;
        // Pins key order: selectedLibraryPath must come first in the serialized object.
        std::string firstKey(v.begin()->key());
        EXPECT_EQ(firstKey, "selectedLibraryPath");
        std::string groups = json::serialize(v.at("tagGroups"));
        // Only /mine's groups are compared in full, including the tags nested in each group with
        // their groupId.
        if (tc.selected == "/mine") {
            EXPECT_EQ(groups, R"([{"id":)" + id(myGroup) + R"(,"name":"colour","sortIndex":1,"tags":[{"id":)" +
                                  id(myTag) + R"(,"groupId":)" + id(myGroup) + R"(,"name":"red","sortIndex":1}]}])");
        }
    }
    // A wrong method is answered with an Allow header naming GET.
    EXPECT_EQ(call(handleTagsState, "POST", "/api/tags/state").headers["Allow"], "GET");
}

// Each case fails at one check while passing the ones before it, which pins their order. A blank
// path is reported before a blank name, and another user's library or group is reported before a
// blank name. A null body counts as a missing path.
TEST_F(TagRoutes, ActionsRefuseInTheirCheckOrder) {
    struct Case {
        Handler handler;
        std::string body;
        std::string error;
    };
    std::string mine = id(myGroup), theirs = id(theirGroup);
    for (const auto& tc : std::vector<Case>{
             {handleTagGroups, R"({"path":" ","name":"x"})", "请先选择视频库"},
             {handleTagGroups, R"({"path":"/theirs","name":""})", "没有找到对应的视频库"},
             {handleTagGroups, R"({"path":"/mine","name":"  "})", "请先输入标签分组名称"},
             {handleTagGroups, "null", "请先选择视频库"},
             {handleUpdateTagGroup, R"({"groupId":0,"name":"x"})", "请选择要修改的标签分组"},
             {handleUpdateTagGroup, R"({"groupId":)" + theirs + R"(,"name":""})", "没有找到对应的标签分组"},
             {handleUpdateTagGroup, R"({"groupId":)" + mine + R"(,"name":" "})", "请先输入标签分组名称"},
             {handleDeleteTagGroup, R"({"groupId":-1})", "请选择要删除的标签分组"},
             {handleDeleteTagGroup, R"({"groupId":)" + theirs + "}", "没有找到对应的标签分组"},
             {handleReorderTagGroups, R"({"path":"/mine","groupIds":[]})", "请先拖动标签分组后再保存顺序"},
             {handleReorderTagGroups, R"({"path":"/theirs","groupIds":[1]})", "没有找到对应的视频库"},
             {handleCopyTagGroup, R"({"targetPath":"/second"})", "请选择要复制的标签分组"},
             {handleCopyTagGroup, R"({"groupId":)" + theirs + R"(,"targetPath":"/second"})", "没有找到对应的标签分组"},
             {handleCopyTagGroup, R"({"groupId":)" + mine + R"(,"targetPath":" "})", "请选择目标视频库"},
             {handleCopyTagGroup, R"({"groupId":)" + mine + R"(,"targetPath":"/theirs"})", "没有找到对应的视频库"},
             {handleCopyTagGroup, R"({"groupId":)" + mine + R"(,"targetPath":"/mine"})",
              "tag group " + mine + " already belongs to library /mine"},
             {handleTags, R"({"name":"x"})", "请先选择标签分组"},
             {handleTags, R"({"groupId":)" + theirs + R"(,"name":"x"})", "没有找到对应的标签分组"},
             {handleTags, R"({"groupId":)" + theirs + R"(,"name":" "})", "没有找到对应的标签分组"},
             {handleTags, R"({"groupId":)" + mine + R"(,"name":" "})", "请先输入标签名称"},
             {handleUpdateTag, R"({"tagId":0})", "请选择要修改的标签"},
             {handleUpdateTag, R"({"tagId":)" + id(theirTag) + "}", "没有找到对应的标签"},
             {handleUpdateTag, R"({"tagId":)" + id(myTag) + "}", "请先输入标签名称"},
             {handleDeleteTag, "{}", "请选择要删除的标签"},
             {handleDeleteTag, R"({"tagId":)" + id(theirTag) + "}", "没有找到对应的标签"},
             {handleReorderTags, R"({"groupId":)" + mine + "}", "请先拖动标签后再保存顺序"},
             {handleReorderTags, R"({"groupId":)" + theirs + R"(,"tagIds":[1]})", "没有找到对应的标签分组"},
             {handleReorderTags, R"({"groupId":)" + mine + R"(,"tagIds":[)" + id(myTag) + "," + id(theirTag) + "]}",
              "标签顺序包含无权限标签"},
             {handleReorderTags, R"({"groupId":)" + mine + R"(,"tagIds":[)" + id(secondTag) + "]}",
              "tag " + id(secondTag) + " does not belong to group " + mine},
             {handleVideoTags, R"({"videoCode":" ","tagId":1})", "请选择视频和标签"},
             {handleVideoTags, R"({"videoCode":"VID-THEIRS","tagId":)" + id(myTag) + "}", "没有找到对应的视频"},
             {handleVideoTags, R"({"videoCode":"VID-MINE","tagId":)" + id(theirTag) + "}", "没有找到对应的标签"},
             {handleVideoTags, R"({"videoCode":"VID-SECOND","tagId":)" + id(myTag) + "}",
              "tag " + id(myTag) + " does not belong to video library /second"},
             {handleClearVideoTag, R"({"videoCode":"VID-MINE"})", "请选择要清除的分组标签"},
             {handleClearVideoTag, R"({"videoCode":"VID-NONE","groupId":1})", "没有找到对应的视频"},
             {handleClearVideoTag, R"({"videoCode":"VID-MINE","groupId":)" + theirs + "}", "没有找到对应的标签分组"},
         }) {
        // Every refusal must be status 400 with a body that is exactly an error object holding the
        // message as a JSON string, followed by a newline.
        auto w = call(tc.handler, "POST", "/api/x", tc.body);
        EXPECT_EQ(w.code, 400) << tc.body;
        EXPECT_EQ(w.body, "{\"error\":" + json::serialize(json::value(tc.error)) + "}\n") << tc.body;
    }
    // Refused actions write nothing: the three groups and three tags from SetUp remain, and no
    // video is tagged.
    EXPECT_EQ(count("tag_groups"), "3");
    EXPECT_EQ(count("tags"), "3");
    EXPECT_EQ(count("video_tags"), "0");
}

TEST_F(TagRoutes, ActionsAnswerWrongMethodsAndBadBodies) {
    // A 1 MiB name is refused as invalid JSON, like the malformed bodies.
    std::string bigName(1 << 20, 'x');
    struct Case {
        std::string method;
        std::string body;
        int status;
        std::string errorPrefix;
    };
    // A lowercase "post" is refused like GET, so the method is compared by case. An array body and
    // a groupId given as a string are refused by the JSON decoder, not by the action.
    for (const auto& tc : std::vector<Case>{
             {"GET", "", 405, "method not allowed"},
             {"post", "{}", 405, "method not allowed"},
             {"POST", "{", 400, "invalid JSON: "},
             {"POST", "[1]", 400, "invalid JSON: "},
             {"POST", R"({"groupId":"5","name":"x"})", 400, "invalid JSON: "},
             {"POST", R"({"groupId":1,"name":")" + bigName + "\"}", 400, "invalid JSON: "},
         }) {
        auto w = call(handleTags, tc.method, "/api/tags", tc.body);
        EXPECT_EQ(w.code, tc.status) << tc.method << " " << tc.body.substr(0, 30);
        auto v = w.jsonBody();
        EXPECT_TRUE(std::string(v.at("error").as_string()).starts_with(tc.errorPrefix)) << w.body.substr(0, 80);
        if (tc.status == 405) {
            EXPECT_EQ(w.headers["Allow"], "POST");
        }
    }
    // A key of another route is ignored whatever its type.
    auto w = call(handleTags, "POST", "/api/tags", R"({"GROUPID":)" + id(myGroup) + R"(,"name":" blue ","tagIds":"x"})");
    // The 201 shows that GROUPID was accepted as groupId despite its case, and that tagIds, which
    // this action does not read, is not checked even though it is a string.
    EXPECT_EQ(w.code, 201) << w.body;
}

TEST_F(TagRoutes, SuccessfulActionsAnswerWithTheirMessage) {
    // The name is trimmed to "blue", and it gets sortIndex 2, after red's 1 in the same group.
    auto created = call(handleTags, "POST", "/api/tags", R"({"groupId":)" + id(myGroup) + R"(,"name":" blue "})");
    EXPECT_EQ(created.code, 201);
    std::string newTag = one("SELECT id FROM tags WHERE name = 'blue'");
    EXPECT_EQ(created.body, R"({"message":"已创建标签 blue","tag":{"groupId":)" + id(myGroup) + R"(,"id":)" + newTag +
                                R"(,"name":"blue","sortIndex":2}})" + "\n");

    struct Case {
        Handler handler;
        std::string body;
        int status;
        std::string message;
    };
    // Cases run in order and depend on each other. The group renamed to hue is the one copied, so
    // the copy message names hue. The tag created above is reordered, then deleted. Clearing
    // VID-SECOND succeeds even though it holds no tag. The group reorder carrying id 0 is refused
    // with 400. Deleting size leaves the copy as /second's only group.
    for (const auto& tc : std::vector<Case>{
             {handleTagGroups, R"({"path":" /mine ","name":" shape "})", 201, "已在当前视频库创建标签分组 shape"},
             {handleUpdateTagGroup, R"({"groupId":)" + id(myGroup) + R"(,"name":"hue"})", 200, "已更新标签分组为 hue"},
             {handleUpdateTag, R"({"tagId":)" + id(myTag) + R"(,"name":"crimson"})", 200, "已更新标签为 crimson"},
             {handleReorderTags, R"({"groupId":)" + id(myGroup) + R"(,"tagIds":[)" + newTag + "," + id(myTag) + "]}",
              200, "已更新标签显示顺序"},
             {handleVideoTags, R"({"videoCode":" VID-MINE ","tagId":)" + id(myTag) + "}", 200, "已更新视频标签"},
             {handleCopyTagGroup, R"({"groupId":)" + id(myGroup) + R"(,"targetPath":"/second"})", 200,
              "已将标签分组 hue 复制到目标视频库"},
             {handleClearVideoTag, R"({"videoCode":"VID-SECOND","groupId":)" + id(secondGroup) + "}", 200,
              "已清除该分组标签"},
             {handleDeleteTag, R"({"tagId":)" + newTag + "}", 200, "已删除标签 blue"},
             {handleReorderTagGroups, R"({"path":"/mine","groupIds":[0,)" + id(myGroup) + "]}", 400,
              "tag group reorder mismatch for /mine"},
             {handleDeleteTagGroup, R"({"groupId":)" + id(secondGroup) + "}", 200, "已删除标签分组 size"},
         }) {
        auto w = call(tc.handler, "POST", "/api/x", tc.body);
        EXPECT_EQ(w.code, tc.status) << tc.body << " " << w.body;
        auto v = w.jsonBody().as_object();
        // Successes are checked by their "message" key and the failed reorder by its "error" key.
        EXPECT_EQ(v.at(tc.status < 300 ? "message" : "error").as_string(), tc.message) << tc.body;
    }
    // The padded code " VID-MINE " was trimmed, so the assignment landed on VID-MINE.
    EXPECT_EQ(one("SELECT tag_id FROM video_tags WHERE video_unique_code = 'VID-MINE'"), id(myTag));
    EXPECT_EQ(store::testing::column(*db, "SELECT name FROM tag_groups WHERE library_path = '/second'"),
              (std::vector<std::string>{"hue"}));
    // The new group shape was appended with sort index 2, and the refused reorder left hue first.
    EXPECT_EQ(store::testing::column(*db, "SELECT name || ':' || sort_index FROM tag_groups WHERE library_path = "
                                          "'/mine' ORDER BY sort_index"),
              (std::vector<std::string>{"hue:1", "shape:2"}));
}

}  // namespace
}  // namespace selvane::tags
