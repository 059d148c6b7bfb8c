/*
 * Drives the player-shortcut settings endpoint at /api/settings/state, through the route table
 * when it answers and otherwise by calling handleSettingsState directly, and checks what lands in
 * app_settings. A signed-in user's POST writes a row keyed by user id. A POST without a session
 * writes the global row, which users without a row of their own then read. The last test builds
 * the full router and probes this route and two others.
 */
#include <gtest/gtest.h>

#include "app/route_table.hpp"
#include "app/app.hpp"
#include "http/server.hpp"
#include "accounts/request_user.hpp"
#include "api/settings_route.hpp"
#include "store/database_fixture.hpp"
#include "store/settings_store.hpp"
#include "support/route_table_gate.hpp"

namespace selvane {
using namespace selvane::http;
using namespace selvane::app;
using namespace selvane::api;
namespace {

class SettingsRoute : public selvane::store::testing::DatabaseTest {
protected:
    void SetUp() override {
        DatabaseTest::SetUp();
        app.db = db;
    }
    // A userID of 0 sends the request without a session.
    http::RecordedResponse call(const std::string& method, const std::string& body = "", int64_t userID = 42) {
        auto r = http::Request::make(method, "/api/settings/state", body);
        if (userID > 0) {
            auto s = std::make_shared<accounts::AuthSessionRecord>();
            s->userID = userID;
            r.session = s;
        }
        http::RecordedResponse w;
        if (!selvane::testing::routeTableAnswers(app, r, w)) handleSettingsState(app, r, w);
        return w;
    }
    json::object bindings(const http::RecordedResponse& w) {
        return w.jsonBody().as_object().at("playerShortcutBindings").as_object();
    }
    App app;
};

TEST_F(SettingsRoute, PostStoresNormalisedBindingsForTheUser) {
    // The lowercase r comes back as R. restartPlayback, whose default is also R, is absent, and
    // the count drops from the default 14 to 13.
    auto w = call("POST", R"({"playerShortcutBindings":{"playPause":"r"}})");
    ASSERT_EQ(w.code, 200) << w.body;
    auto b = bindings(w);
    EXPECT_EQ(b.size(), 13u);
    EXPECT_EQ(b.at("playPause").as_string(), "R");
    EXPECT_FALSE(b.contains("restartPlayback"));
    // Re-encoding the stored value gives the same string, so it is stored in canonical form. It
    // begins with abLoopClear, and no global row is written for a signed-in user.
    std::string stored = one("SELECT value FROM app_settings WHERE key = 'player_shortcut_bindings:user:42'");
    EXPECT_EQ(stored, store::encodePlayerShortcutBindings(store::parsePlayerShortcutBindings(stored)));
    EXPECT_TRUE(stored.starts_with("{\"abLoopClear\":\"C\",")) << stored;
    EXPECT_EQ(one("SELECT COUNT(*) FROM app_settings WHERE key = 'player_shortcut_bindings'"), "0");

    auto again = call("GET");
    ASSERT_EQ(again.code, 200);
    EXPECT_EQ(bindings(again), b);
}

TEST_F(SettingsRoute, BodiesWithoutBindingsStoreDefaults) {
    // An empty or whitespace body, an empty object and a null bindings field all store the 14
    // defaults.
    for (auto body : {"", "  \n", "{}", R"({"playerShortcutBindings":null})"}) {
        auto w = call("POST", body);
        ASSERT_EQ(w.code, 200) << body;
        EXPECT_EQ(bindings(w).size(), 14u) << body;
        EXPECT_EQ(bindings(w).at("restartPlayback").as_string(), "R");
    }
}

TEST_F(SettingsRoute, BadBodiesAndMethods) {
    // A non-object body, a non-string binding and malformed JSON all answer 400 with an invalid
    // JSON prefix.
    for (auto body : {"[]", R"({"playerShortcutBindings":{"playPause":1}})", "{"}) {
        auto w = call("POST", body);
        EXPECT_EQ(w.code, 400) << body;
        EXPECT_TRUE(std::string(w.jsonBody().at("error").as_string()).starts_with("invalid JSON: ")) << w.body;
    }
    // Any method other than GET and POST, HEAD included, gets 405 with an Allow header and a fixed
    // JSON body.
    for (auto m : {"PUT", "DELETE", "HEAD"}) {
        auto w = call(m);
        EXPECT_EQ(w.code, 405) << m;
        EXPECT_EQ(w.headers["Allow"], "GET, POST");
        EXPECT_EQ(w.body, "{\"error\":\"method not allowed\"}\n");
    }
}

TEST_F(SettingsRoute, WithoutSessionUsesGlobalRowWhichUsersInherit) {
    // User 42 first reads the 14 defaults. A sessionless POST then writes the global row, and user
    // 42, who has no row of their own, reads capture as X from it.
    auto defaults = call("GET", "", 42);
    EXPECT_EQ(bindings(defaults).size(), 14u);
    ASSERT_EQ(call("POST", R"({"playerShortcutBindings":{"capture":"x"}})", 0).code, 200);
    EXPECT_EQ(one("SELECT COUNT(*) FROM app_settings WHERE key = 'player_shortcut_bindings'"), "1");
    EXPECT_EQ(bindings(call("GET", "", 42)).at("capture").as_string(), "X");
}

}  // namespace
}  // namespace selvane

namespace selvane {
namespace {

TEST_F(SettingsRoute, RegisteredInTheRouteTable) {
    // Builds the real router with a plain-text 404 fallback. The settings GET answers 200, the
    // pick-directory POST answers 410, and listing directories with an empty path answers 200.
    http::Handler router = newRouter(buildRouteTable(app, [](http::Request&, http::ResponseWriter& w) { writeText(w, 404, "404 page not found"); }));
    auto get = http::Request::make("GET", "/api/settings/state");
    http::RecordedResponse w;
    router(get, w);
    EXPECT_EQ(w.code, 200) << w.body;
    auto pick = http::Request::make("POST", "/api/pick-directory");
    http::RecordedResponse p;
    router(pick, p);
    EXPECT_EQ(p.code, 410);
    auto dirs = http::Request::make("GET", "/api/directories?path=");
    http::RecordedResponse d;
    router(dirs, d);
    EXPECT_EQ(d.code, 200);
}

}  // namespace
}  // namespace selvane
