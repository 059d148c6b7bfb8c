/*
 * Tests the account-center client functions against a fake center held by the CenterTest fixture.
 * Each test installs a canned handler with fake->setHandler and makes one or more client calls. It
 * then checks two things: the status and message the call returns, and the requests the fake
 * recorded through fake->seen() or fake->count(). The center's base address is read from
 * SELVANE_CENTER_BASE_URL, which the tests overwrite with envSet to reach missing, malformed,
 * closed or valid addresses.
 */
#include <gtest/gtest.h>

#include "accounts/center_client.hpp"
#include "accounts/fixture.hpp"

using namespace selvane;
using namespace selvane::accounts;
using selvane::testing::CenterTest;
using selvane::testing::LoopbackServer;

namespace {

// Builds a handler that answers every request with the same status and body under a JSON content
// type, whatever the method or path. The status and body are captured by value, so one handler can
// be reused across cases.
http::Handler answer(int status, std::string body) {
    return [status, body](http::Request&, http::ResponseWriter& w) {
        w.header().set(http::field::content_type, "application/json");
        w.writeHeader(status);
        w.write(body);
    };
}

}  // namespace

TEST_F(CenterTest, LoginAnswersMapToStatusesAndMessages) {
    struct Case {
        int status;
        std::string body;
        int wantStatus;
        std::string wantMessage;
        std::string wantName;
    };
    // The pad string alone is 1 << 20 = 1,048,576 bytes, so the whole body is larger than 1 MiB.
    // Cut at that limit, it loses its closing quote and brace and no longer parses.
    std::string big = R"({"userId":3,"sessionToken":"t","pad":")" + std::string(1 << 20, 'x') + "\"}";
    // In the first case, the trimmed and lowercased username from the answer is expected. In the
    // second, the answer has no username and the trimmed, lowercased typed name " Typed " becomes
    // "typed". Non-JSON, a zero user id or an oversize body all collapse to 502. A non-200 status
    // keeps its status, with a trimmed "error" field as the message or a fixed fallback when the
    // body is empty.
    for (const auto& c : std::vector<Case>{
             {200, R"({"userId":7,"username":" ViewerA ","sessionToken":" tok "})", 200, "", "viewera"},
             {200, R"({"userId":7,"sessionToken":"tok"})", 200, "", "typed"},
             {200, "not json", 502, "中心返回的 server 登录状态无效，请稍后重试", ""},
             // A session is never built for user id 0.
             {200, R"({"userId":0,"sessionToken":"tok"})", 502, "中心返回的 server 登录状态无效，请稍后重试", ""},
             // Cut at 1 MiB, no longer JSON: no session token.
             {200, big, 502, "中心返回的 server 登录状态无效，请稍后重试", ""},
             {401, R"({"error":"whatever"})", 401, "账号或密码错误", ""},
             {403, R"({"error":" nope "})", 403, "nope", ""},
             {403, "", 403, "中心请求失败", ""},
         }) {
        fake->setHandler(answer(c.status, c.body));
        // The typed username is passed with surrounding spaces to show it is trimmed only for the
        // local name, not in what is sent.
        auto res = loginToCenterServer(app.info.centerNodeID, Context::background(), " Typed ", "pw");
        // Every case, including the 401, 403 and 502 ones, expects no transport error: answer
        // failures are reported through status and message only.
        EXPECT_FALSE(res.call.err);
        EXPECT_EQ(res.call.status, c.wantStatus) << c.body.substr(0, 80);
        EXPECT_EQ(res.call.message, c.wantMessage) << c.body.substr(0, 80);
        if (c.wantStatus == 200) {
            EXPECT_EQ(res.answer.username, c.wantName);
            EXPECT_EQ(res.answer.sessionToken, "tok");
            // Any session built from a 200 answer is expected to expire more than 29 days (29 ×
            // 86400 = 2,505,600 s) from now.
            EXPECT_GT(res.answer.sessionExpiresAt.unix(), Time::now().unix() + 29 * 86400);
        }
    }
    // Only the first recorded request is checked. Its body shows the username goes out untrimmed
    // and the password unchanged, and the two X-Selvane-Edge headers identify the node and
    // version.
    auto seen = fake->seen();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen[0].target, "/api/server/login");
    EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
    EXPECT_EQ(seen[0].header("X-Selvane-Edge-Node"), "edge-test");
    EXPECT_EQ(seen[0].header("X-Selvane-Edge-Version"), "1.10.1");
    EXPECT_EQ(*parseJSON(seen[0].body), (json::value{{"username", " Typed "}, {"password", "pw"}}));
}

// Each malformed base must produce 503 with its own message before any network use. The
// notifyCenterServerLogout call in the loop must also stay silent, which the zero count afterwards
// proves.
TEST_F(CenterTest, BaseAddressChecksSendNothing) {
    struct Case { std::string base; std::string message; };
    for (const auto& c : std::vector<Case>{{"  ", "中心地址未配置"},
                                           {"ftp://127.0.0.1/", "中心地址必须使用 http 或 https 协议"},
                                           {"http://", "中心地址缺少主机名"},
                                           {"::bad::", "中心地址格式无效"},
                                           {"http://example.com", "中心地址必须使用 https 协议"}}) {
        envSet("SELVANE_CENTER_BASE_URL", c.base);
        auto res = loginToCenterServer(app.info.centerNodeID, Context::background(), "a", "b");
        EXPECT_EQ(res.call.status, 503) << c.base;
        EXPECT_EQ(res.call.message, c.message) << c.base;
        notifyCenterServerLogout(Context::background(), "tok", "node");
    }
    EXPECT_EQ(fake->count(), 0u);
    // A valid https base keeps its path and trailing slash as given.
    envSet("SELVANE_CENTER_BASE_URL", "https://center.example.com/base/");
    EXPECT_EQ(*centerAPIBaseURL(), "https://center.example.com/base/");
}

// The loopback server is destroyed at the end of the inner block, so the saved URL points at a
// closed port and the login can only fail to connect.
TEST_F(CenterTest, UnreachableServiceIs502) {
    std::string url;
    {
        LoopbackServer gone(answer(200, "{}"));
        url = gone.url();
    }
    envSet("SELVANE_CENTER_BASE_URL", url);
    auto res = loginToCenterServer(app.info.centerNodeID, Context::background(), "a", "b");
    EXPECT_EQ(res.call.status, 502);
    EXPECT_EQ(res.call.message, "中心服务不可用，请稍后重试");
}

TEST_F(CenterTest, VerificationAndJSONCalls) {
    // A 200 whose body is not JSON still reports status 200, but the session counts as
    // unauthenticated.
    fake->setHandler(answer(200, "not json"));
    auto v = verifyServerSessionWithCenter(app.info.centerNodeID, Context::background(), " tok ");
    EXPECT_EQ(v.call.status, 200);
    EXPECT_FALSE(v.answer.authenticated);
    // The token was sent with spaces around it, yet the request body carries it trimmed.
    EXPECT_EQ(*parseJSON(fake->seen().back().body), (json::value{{"sessionToken", "tok"}}));

    fake->setHandler(answer(200, R"({"ok":true,"userId":5})"));
    v = verifyServerSessionWithCenter(app.info.centerNodeID, Context::background(), "tok");
    EXPECT_TRUE(v.answer.authenticated);
    // The expected empty username shows verification alone supplies no name when the answer has
    // none.
    EXPECT_EQ(v.answer.username, "");  // the caller decides: the session's own name or "007"
    EXPECT_EQ(v.answer.sessionToken, "tok");

    fake->setHandler(answer(401, "{}"));
    v = verifyServerSessionWithCenter(app.info.centerNodeID, Context::background(), "tok");
    // A 401 from verification gets a fixed message regardless of the body.
    EXPECT_EQ(v.call.message, "登录已失效，请重新登录");

    fake->setHandler(answer(400, R"({"error":" 密码太短 "})"));
    // For password changes, the center's "error" text is trimmed and becomes the message, with the
    // center's status kept. All four fields are forwarded under their JSON names.
    auto c = changePasswordWithCenter(app.info.centerNodeID, Context::background(), "u", "a", "b", "b");
    EXPECT_EQ(c.status, 400);
    EXPECT_EQ(c.message, "密码太短");
    EXPECT_EQ(*parseJSON(fake->seen().back().body),
              (json::value{{"username", "u"}, {"oldPassword", "a"}, {"newPassword", "b"}, {"newPasswordConfirm", "b"}}));
}

TEST_F(CenterTest, LogoutNoticesCarryOnlyTheNodeHeader) {
    // A 500 answer is used to show that a failing center has no effect the test can observe, since
    // the notices return nothing.
    fake->setHandler(answer(500, "{}"));
    notifyCenterServerLogout(Context::background(), " st ", "edge-1");
    notifyCenterLogout(Context::background(), "cs");
    // A token of only spaces is expected to send no request, which is why just two requests are
    // recorded.
    notifyCenterLogout(Context::background(), "  ");
    auto seen = fake->seen();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].target, "/api/server/logout");
    EXPECT_EQ(seen[0].header("X-Selvane-Edge-Node"), "edge-1");
    // The server logout notice carries the node header but no version header, unlike login. The
    // center logout carries neither.
    EXPECT_EQ(seen[0].header("X-Selvane-Edge-Version"), "");
    EXPECT_EQ(*parseJSON(seen[0].body), (json::value{{"sessionToken", "st"}}));
    EXPECT_EQ(seen[1].target, "/api/center/logout");
    EXPECT_EQ(seen[1].header("X-Selvane-Edge-Node"), "");
}
