/*
 * Tests the login middleware and the account routes against the fixture's scripted central
 * service; fake->count() and fake->seen() report the calls that reached it. Most cases wrap a
 * Probe handler in authMiddleware through guarded(), so they can tell apart what the middleware
 * answered itself and what it passed on with a session attached. Route handlers run through
 * route(), which gives the route table the first chance to answer. The cases move the auth clock
 * forward with setAuthClockOffsetForTests to cross the ten-second local validity, and then edit
 * scripted state to change what the service confirms.
 */
#include <gtest/gtest.h>

#include "accounts/account_routes.hpp"
#include "accounts/request_user.hpp"
#include "accounts/fixture.hpp"
#include "core/log.hpp"
#include "app/middleware.hpp"
#include "store/library_store.hpp"
#include "store/schema.hpp"
#include "support/route_table_gate.hpp"
#include "support/test_util.hpp"

using namespace selvane;
using namespace selvane::app;
using namespace selvane::accounts;
using selvane::testing::CenterTest;

namespace {

// The handler behind the middleware: reports the attached user.
struct Probe {
    // calls counts how many times the middleware let the request through; seen is the session it
    // attached, if any; cookieSeen is the session cookie as the inner handler read it, which shows
    // whether a relayed token was written into the request.
    int calls = 0;
    std::optional<AuthSessionRecord> seen;
    std::string cookieSeen;
};

class AuthTest : public CenterTest {
protected:
    // Each call builds a fresh wrapper, but all of them write into the same probe, so a test that
    // loops resets probe before each run.
    http::Handler guarded() {
        return authMiddleware(app, [this](http::Request& r, http::ResponseWriter& w) {
            ++probe.calls;
            probe.seen = authSessionFromRequestContext(r);
            probe.cookieSeen = r.cookie("selvane_session_51345").value_or("");
            writeJSON(w, 200, json::object{{"ok", true}});
        });
    }
    // The route table answers first, and the handler runs only when it declines; the GET on
    // /api/login below relies on this for its 405 with Allow.
    http::Handler route(void (*fn)(app::App&, http::Request&, http::ResponseWriter&)) {
        return [this, fn](http::Request& r, http::ResponseWriter& w) {
            if (!selvane::testing::routeTableAnswers(app, r, w)) fn(app, r, w);
        };
    }
    // The scripted service accepts the password "pw" for any name; the returned token is the one
    // later requests send as their session cookie.
    std::string login(const std::string& user) {
        auto w = run(route(handleLogin), "POST", "/api/login", R"({"username":")" + user + R"(","password":"pw"})");
        EXPECT_EQ(w.code, 200) << w.body;
        return std::string(w.jsonBody().at("sessionToken").as_string());
    }
    Probe probe;
};

}  // namespace

// Without a session, API paths get a 401 JSON error, while pages and thumbnails are redirected.
// next carries the whole target percent-encoded, so an existing "%20" becomes "%2520".
// "/login.html/extra" is not the public page, and its next falls back to "/".
TEST_F(AuthTest, WithoutSessionApiIs401AndPagesRedirect) {
    struct Case { std::string target; int status; std::string location; };
    for (const auto& c : std::vector<Case>{
             {"/api/info", 401, ""},
             {"/api/session/restore/", 401, ""},
             {"/thumbnails/x.jpg", 302, "/login.html?next=%2Fthumbnails%2Fx.jpg"},
             {"/folders.html?path=a%20b", 302, "/login.html?next=%2Ffolders.html%3Fpath%3Da%2520b"},
             {"/login.html/extra", 302, "/login.html?next=%2F"},
             {"/", 302, "/login.html?next=%2F"},
         }) {
        auto w = run(guarded(), "GET", c.target);
        EXPECT_EQ(w.code, c.status) << c.target;
        if (c.status == 401) {
            EXPECT_EQ(w.body, "{\"error\":\"请先登录\"}\n");
        } else {
            EXPECT_EQ(std::string(w.headers[http::field::location]), c.location) << c.target;
        }
    }
    // Every case was answered by the middleware itself, so the inner handler never ran.
    EXPECT_EQ(probe.calls, 0);
}

TEST_F(AuthTest, PublicPathsPassWithoutAttachingASession) {
    std::string token = login("alice");
    // These are the same thirteen paths the view redirect bypasses. The "?next=x" suffix shows
    // that matching ignores the query, and a valid token is still not attached on them.
    for (auto p : {"/healthz", "/api/login", "/api/logout", "/api/session", "/api/session/restore", "/api/register",
                   "/login.html", "/register.html", "/m/login.html", "/m/register.html", "/favicon.ico",
                   "/styles-base.css", "/session_client.js"}) {
        probe = {};
        auto w = run(guarded(), "GET", std::string(p) + "?next=x", "", token);
        EXPECT_EQ(w.code, 200) << p;
        EXPECT_EQ(probe.calls, 1) << p;
        EXPECT_FALSE(probe.seen) << p;
    }
}

TEST_F(AuthTest, LoginSetsCookieAndSessionServesRequests) {
    // The padded, capitalised name comes back trimmed and lower-cased; the cookie "stale" is sent
    // so that the answer must delete it first.
    auto w = run(route(handleLogin), "POST", "/api/login", R"({"username":" Alice ","password":"pw"})", "stale");
    ASSERT_EQ(w.code, 200) << w.body;
    auto body = w.jsonBody().as_object();
    EXPECT_EQ(body.at("authenticated"), true);
    EXPECT_GT(body.at("userId").as_int64(), 0);
    EXPECT_EQ(body.at("username"), "alice");
    std::string token(body.at("sessionToken").as_string());
    auto cookies = setCookies(w);
    ASSERT_EQ(cookies.size(), 2u);  // the old cookie deleted first, then the new one
    EXPECT_TRUE(cookies[0].starts_with("selvane_session_51345=; Path=/; Expires=Thu, 01 Jan 1970 00:00:00 GMT; Max-Age=0; HttpOnly; SameSite=Lax"))
        << cookies[0];
    EXPECT_TRUE(cookies[1].starts_with("selvane_session_51345=" + token + "; Path=/; Expires=")) << cookies[1];
    // 259199 is one second under three days (3 × 86400 = 259200).
    EXPECT_NE(cookies[1].find("; Max-Age=259199"), std::string::npos) << cookies[1];
    EXPECT_TRUE(cookies[1].ends_with("; HttpOnly; SameSite=Lax")) << cookies[1];
    // The test request is plain HTTP with no forwarded proto, so the cookie has no Secure flag.
    EXPECT_EQ(cookies[1].find("Secure"), std::string::npos);

    auto info = run(guarded(), "GET", "/api/info", "", token);
    EXPECT_EQ(info.code, 200);
    ASSERT_TRUE(probe.seen);
    EXPECT_EQ(probe.seen->username, "alice");
    EXPECT_EQ(probe.seen->token, token);

    auto state = run(route(handleSession), "GET", "/api/session", "", token);
    EXPECT_EQ(state.jsonBody().at("username"), "alice");
    // Without a token the session route reports unauthenticated with 200, not 401.
    auto anon = run(route(handleSession), "GET", "/api/session");
    EXPECT_EQ(anon.body, "{\"authenticated\":false}\n");
}

TEST_F(AuthTest, WrongPasswordAndBadBodies) {
    auto w = run(route(handleLogin), "POST", "/api/login", R"({"username":"a","password":"no"})");
    EXPECT_EQ(w.code, 401);
    EXPECT_EQ(w.jsonBody().at("error"), "账号或密码错误");
    // The three bad bodies must be rejected before any call is made, so the count stays at before.
    size_t before = fake->count();
    // Not JSON, wrong type, and a body past the 1 MiB limit.
    std::string huge = R"({"username":"a","password":")" + std::string((1 << 20) + 10, 'p') + "\"}";
    for (const std::string& body : {std::string("nope"), std::string(R"({"username":5})"), huge}) {
        auto bad = run(route(handleLogin), "POST", "/api/login", body);
        EXPECT_EQ(bad.code, 400);
        EXPECT_EQ(bad.jsonBody().at("error"), "登录参数格式不正确");
    }
    EXPECT_EQ(fake->count(), before);
    auto get = run(route(handleLogin), "GET", "/api/login");
    EXPECT_EQ(get.code, 405);
    EXPECT_EQ(std::string(get.headers[http::field::allow]), "POST");
}

TEST_F(AuthTest, EmptyBaseAddressAnswers503) {
    // With an empty central address, login answers 503 and the central service is never contacted.
    envSet("SELVANE_CENTER_BASE_URL", "");
    auto w = run(route(handleLogin), "POST", "/api/login", R"({"username":"a","password":"pw"})");
    EXPECT_EQ(w.code, 503);
    EXPECT_EQ(w.jsonBody().at("error"), "中心地址未配置");
    EXPECT_EQ(fake->count(), 0u);
}

// Within ten seconds the local entry is trusted. At offset 11 one check goes to
// /api/server/session. At offset 22, after revokeAll, the request gets 401, the entry is removed,
// and nothing is logged.
TEST_F(AuthTest, SessionIsReverifiedAfterTenSeconds) {
    std::string token = login("bob");
    size_t verifies = fake->count();
    // Within the local validity nothing is asked.
    EXPECT_EQ(run(guarded(), "GET", "/api/info", "", token).code, 200);
    EXPECT_EQ(fake->count(), verifies);

    setAuthClockOffsetForTests(std::chrono::seconds(11));
    EXPECT_EQ(run(guarded(), "GET", "/api/info", "", token).code, 200);
    EXPECT_EQ(fake->count(), verifies + 1);
    EXPECT_EQ(fake->seen().back().target, "/api/server/session");

    std::vector<std::string> lines;
    // remove() detaches the observer before the assertions, so later log lines cannot reach lines.
    auto remove = addLogObserver([&](const std::string& l) { lines.push_back(l); });
    scripted.revokeAll();
    setAuthClockOffsetForTests(std::chrono::seconds(22));
    auto w = run(guarded(), "GET", "/api/info", "", token);
    remove();
    EXPECT_EQ(w.code, 401);
    EXPECT_FALSE(peekAuthSession(app.sessions, token));
    EXPECT_TRUE(lines.empty());  // a 401 from the service is not logged
}

TEST_F(AuthTest, LookupRules) {
    auto deps = sessionDeps(app);
    // An entry whose central session has ended is dropped without asking.
    ASSERT_TRUE(saveAuthSession(deps, "t1", 5, "u", "c1", Time::now().add(std::chrono::seconds(1)), nullptr));
    size_t before = fake->count();
    // The entry's central expiry, now + 1 s, lies before the lookup time of authNow() + 11 s, so
    // the lookup drops it without a central call.
    EXPECT_FALSE(lookupAuthSession(deps, "t1", authNow().add(std::chrono::seconds(11))));
    EXPECT_EQ(fake->count(), before);
    EXPECT_FALSE(peekAuthSession(app.sessions, "t1"));
    // Never a session for user id 0 or an empty token.
    EXPECT_EQ(saveAuthSession(deps, "t2", 0, "u", "c", {}, nullptr).error().message(),
              "auth session user id must be above 0");
    EXPECT_EQ(saveAuthSession(deps, " ", 3, "u", "c", {}, nullptr).error().message(), "auth session token is required");
    // A session saved with an empty username is stored under "007".
    auto rec = saveAuthSession(deps, "t3", 3, "", "c", {}, nullptr);
    EXPECT_EQ(rec->username, "007");
}

// A sessionToken in the query is accepted only on /api/videos/source; the same token in the query
// of other API paths gets 401.
TEST_F(AuthTest, SessionTokenQueryOnlyOnVideoSource) {
    std::string token = login("carol");
    EXPECT_EQ(run(guarded(), "GET", "/api/videos/source?code=x&sessionToken=" + token).code, 200);
    EXPECT_EQ(run(guarded(), "GET", "/api/info?sessionToken=" + token).code, 401);
    EXPECT_EQ(run(guarded(), "GET", "/api/videos/detail?sessionToken=" + token).code, 401);
}

TEST_F(AuthTest, RelayedRequestGetsSessionAndCookie) {
    {
        // The scripted session table is edited under its own mutex.
        std::lock_guard l(scripted.mu);
        scripted.sessions["relay-tok"] = {77, "dave"};
        scripted.sessions["zero-tok"] = {0, "nobody"};
    }
    http::Request r = http::Request::make("GET", "/api/info");
    // The spaces around the relayed token are trimmed. Once the service confirms it, the token
    // becomes the request's cookie and is also set as a response cookie.
    r.headers.set("X-Selvane-Server-Session", " relay-tok ");
    http::RecordedResponse w;
    guarded()(r, w);
    EXPECT_EQ(w.code, 200);
    ASSERT_TRUE(probe.seen);
    EXPECT_EQ(probe.seen->userID, 77);
    EXPECT_EQ(probe.cookieSeen, "relay-tok");
    auto cookies = setCookies(w);
    ASSERT_EQ(cookies.size(), 1u);
    EXPECT_TRUE(cookies[0].starts_with("selvane_session_51345=relay-tok; Path=/"));

    // A confirmed session without a user id gets nothing.
    http::Request z = http::Request::make("GET", "/api/info");
    // The service confirms this token, but with user id 0, which the middleware refuses.
    z.headers.set("X-Selvane-Server-Session", "zero-tok");
    http::RecordedResponse wz;
    guarded()(z, wz);
    EXPECT_EQ(wz.code, 401);
}

TEST_F(AuthTest, ChangePasswordEndsEverySessionOfTheUser) {
    std::string a1 = login("erin"), a2 = login("erin"), other = login("frank");
    // A request without a session is only redirected; the handler never runs.
    auto w = run(guarded(), "GET", "/x");  // no session: redirect only
    EXPECT_EQ(w.code, 302);
    // The middleware attaches a1's session, so the body forwarded to the service gains
    // "username":"erin". Both of erin's sessions end and frank's stays.
    auto change = run(authMiddleware(app, route(handleChangePassword)), "POST", "/api/change-password",
                      R"({"oldPassword":"pw","newPassword":"pw2","newPasswordConfirm":"pw2"})", a1);
    ASSERT_EQ(change.code, 200) << change.body;
    EXPECT_EQ(change.body, "{\"ok\":true,\"message\":\"密码已更新，请重新登录\"}\n");
    EXPECT_EQ(*parseJSON(fake->seen().back().body),
              (json::value{{"username", "erin"}, {"oldPassword", "pw"}, {"newPassword", "pw2"}, {"newPasswordConfirm", "pw2"}}));
    EXPECT_FALSE(peekAuthSession(app.sessions, a1));
    EXPECT_FALSE(peekAuthSession(app.sessions, a2));
    EXPECT_TRUE(peekAuthSession(app.sessions, other));
    EXPECT_EQ(setCookies(change).size(), 3u);
    // Without the middleware no session is attached, so the handler itself answers 401.
    auto anon = run(route(handleChangePassword), "POST", "/api/change-password", "{}");
    EXPECT_EQ(anon.code, 401);
    EXPECT_EQ(anon.jsonBody().at("error"), "请先登录");
}

TEST_F(AuthTest, LogoutAlwaysOkAndClearsCookies) {
    // A logout without a token makes no central call and still clears both cookies; the restore
    // cookie is cleared without HttpOnly.
    auto w = run(route(handleLogout), "POST", "/api/logout");
    EXPECT_EQ(w.code, 200);
    EXPECT_EQ(w.body, "{\"message\":\"ok\"}\n");
    auto cookies = setCookies(w);
    ASSERT_EQ(cookies.size(), 2u);
    EXPECT_TRUE(cookies[0].starts_with("selvane_session_51345=;"));
    EXPECT_TRUE(cookies[1].starts_with("selvane_restore_session_51345=; Path=/; Expires=Thu, 01 Jan 1970"));
    EXPECT_EQ(cookies[1].find("HttpOnly"), std::string::npos);
    EXPECT_EQ(fake->count(), 0u);

    std::string token = login("gina");
    // With a known token, the local entry is removed and /api/server/logout is called with the
    // edge node header.
    auto out = run(route(handleLogout), "POST", "/api/logout", "", token);
    EXPECT_EQ(out.code, 200);
    EXPECT_FALSE(peekAuthSession(app.sessions, token));
    auto last = fake->seen().back();
    EXPECT_EQ(last.target, "/api/server/logout");
    EXPECT_EQ(last.header("X-Selvane-Edge-Node"), "edge-test");

    // Even when the central address cannot be reached, logout still answers 200.
    envSet("SELVANE_CENTER_BASE_URL", "http://127.0.0.1:1");
    EXPECT_EQ(run(route(handleLogout), "POST", "/api/logout", "", "unknown").code, 200);
}

// A relayed logout goes to /api/center/logout, keeps the local session, and clears only the
// central cookie. With a cookie domain set, clearCenterAuthCookie adds a second deletion scoped to
// that domain.
TEST_F(AuthTest, RelayedLogoutKeepsLocalSession) {
    std::string token = login("hank");
    http::Request r = http::Request::make("POST", "/api/logout");
    r.headers.set("X-Selvane-Server-Session", token);
    r.headers.set("X-Selvane-Center-Session", "browser-central");
    r.headers.set("Host", "Media.Example.COM:8080");
    http::RecordedResponse w;
    handleLogout(app, r, w);
    EXPECT_EQ(w.code, 200);
    EXPECT_TRUE(peekAuthSession(app.sessions, token));
    EXPECT_EQ(fake->seen().back().target, "/api/center/logout");
    auto cookies = setCookies(w);
    ASSERT_EQ(cookies.size(), 1u);
    EXPECT_TRUE(cookies[0].starts_with("selvane_center_session=; Path=/;"));
    envSet("SELVANE_CENTER_COOKIE_DOMAIN", "example.com");
    http::RecordedResponse w2;
    clearCenterAuthCookie(w2, r);
    envUnset("SELVANE_CENTER_COOKIE_DOMAIN");
    ASSERT_EQ(setCookies(w2).size(), 2u);
    EXPECT_TRUE(setCookies(w2)[1].starts_with("selvane_center_session=; Path=/; Domain=example.com;"));
}

TEST_F(AuthTest, RegistrationSignsOutOnlyTheCaller) {
    // Registering while signed in ends only the caller's session; the new name comes back
    // lower-cased, and a body that is not JSON gets the registration format error.
    std::string mine = login("ivan"), theirs = login("judy");
    auto w = run(route(handleRegister), "POST", "/api/register",
                 R"({"username":"Kim","password":"pw","passwordConfirm":"pw"})", mine);
    ASSERT_EQ(w.code, 200) << w.body;
    EXPECT_EQ(w.jsonBody().at("message"), "注册成功");
    EXPECT_EQ(w.jsonBody().at("username"), "kim");
    EXPECT_FALSE(peekAuthSession(app.sessions, mine));
    EXPECT_TRUE(peekAuthSession(app.sessions, theirs));
    EXPECT_EQ(run(route(handleRegister), "POST", "/api/register", "[").jsonBody().at("error"), "注册参数格式不正确");
}

// A restore within the local validity still asks the service. After revokeAll it gets 401 and does
// not refresh the entry, so the next guarded request after ten seconds is refused too.
TEST_F(AuthTest, RestoreNeedsTheCentralServiceToConfirm) {
    std::string token = login("liz");
    auto ok = run(route(handleRestoreSession), "POST", "/api/session/restore", R"({"sessionToken":")" + token + "\"}");
    EXPECT_EQ(ok.code, 200);
    EXPECT_EQ(ok.jsonBody().at("username"), "liz");
    EXPECT_EQ(setCookies(ok).size(), 1u);

    // Revoked centrally: restoring inside the local validity does not extend it.
    scripted.revokeAll();
    auto gone = run(route(handleRestoreSession), "POST", "/api/session/restore", R"({"sessionToken":")" + token + "\"}");
    EXPECT_EQ(gone.code, 401);
    EXPECT_EQ(gone.jsonBody().at("error"), "登录已失效，请重新登录");
    setAuthClockOffsetForTests(std::chrono::seconds(11));
    EXPECT_EQ(run(guarded(), "GET", "/api/info", "", token).code, 401);

    auto bad = run(route(handleRestoreSession), "POST", "/api/session/restore", "x");
    EXPECT_EQ(bad.jsonBody().at("error"), "登录恢复参数格式不正确");
}

// portScopedCookieName trims the base name and appends "_<port>", except for port 0.
// canonicalHostName drops the port, lower-cases, and strips surrounding dots. The first
// X-Forwarded-Proto entry counts, without regard to case. A shared domain applies only to hosts
// under it at a dot boundary. Cookie expiry is capped at 30 days (2592000 = 30 × 86400), while an
// earlier expiry is kept as is.
TEST(CookieRules, NamesHostsAndExpiry) {
    EXPECT_EQ(portScopedCookieName(" selvane_session ", 51345), "selvane_session_51345");
    EXPECT_EQ(portScopedCookieName("selvane_session", 0), "selvane_session");
    http::Request r = http::Request::make("GET", "/");
    r.headers.set("Host", " ..Media.Example.COM.:8080");
    EXPECT_EQ(canonicalHostName(r), "media.example.com");
    r.headers.set("X-Forwarded-Proto", " HTTPS , http");
    EXPECT_TRUE(requestUsesHTTPS(r));
    envSet("SELVANE_CENTER_COOKIE_DOMAIN", ".Example.com");
    EXPECT_EQ(sharedCenterCookieDomain("media.example.com"), ".example.com");
    EXPECT_EQ(sharedCenterCookieDomain("badexample.com"), "");
    envUnset("SELVANE_CENTER_COOKIE_DOMAIN");
    EXPECT_EQ(sharedCenterCookieDomain("example.com"), "");
    auto now = Time::now();
    auto far = cookieExpiryForSession(now.add(std::chrono::hours(24 * 90)));
    EXPECT_NEAR(static_cast<double>(far.unix() - now.unix()), 2592000.0, 2.0);
    auto hour = now.add(std::chrono::hours(1));
    EXPECT_EQ(cookieExpiryForSession(hour), hour);
}

// A database is opened so known usernames are recorded. When the service confirms a token without
// a name, the session and the stored name stay "mona". fresh-tok maps to id + 1, which has no
// known name, so it gets "007".
TEST_F(AuthTest, ReverificationWithoutANameKeepsTheSessionsName) {
    selvane::testing::TempDir dir;
    auto db = store::openDatabase(dir / "library.db");
    ASSERT_TRUE(db) << db.error().message();
    app.db = *db;
    std::string token = login("mona");
    int64_t id = peekAuthSession(app.sessions, token)->userID;
    // The service confirms sessions but leaves the name out.
    fake->setHandler([id](http::Request& r, http::ResponseWriter& w) {
        auto body = parseJSON(*r.readBody());
        int64_t userID = body->at("sessionToken") == "fresh-tok" ? id + 1 : id;
        writeJSON(w, 200, json::object{{"authenticated", true}, {"userId", userID}});
    });
    setAuthClockOffsetForTests(std::chrono::seconds(11));
    ASSERT_EQ(run(guarded(), "GET", "/api/info", "", token).code, 200);
    ASSERT_TRUE(probe.seen);
    EXPECT_EQ(probe.seen->username, "mona");
    EXPECT_EQ(peekAuthSession(app.sessions, token)->username, "mona");
    EXPECT_EQ(*store::lookupKnownUsername(*app.db, id), "mona");

    // A brand-new session from such an answer still gets the stand-in name.
    http::Request r = http::Request::make("GET", "/api/info");
    r.headers.set("X-Selvane-Server-Session", "fresh-tok");
    http::RecordedResponse w;
    guarded()(r, w);
    ASSERT_EQ(w.code, 200);
    EXPECT_EQ(probe.seen->username, "007");
    app.db->close();
}

// Without a usable Host header, the host comes from an absolute request target; a Host header
// takes precedence, and a bare path with no Host gives an empty name.
TEST(CookieRules, HostFromTheRequestTargetWithoutAHostHeader) {
    http::Request r = http::Request::make("GET", "http://Media.Example.COM:8080/api/logout");
    EXPECT_EQ(canonicalHostName(r), "media.example.com");
    r.headers.set("Host", "  ");
    EXPECT_EQ(canonicalHostName(r), "media.example.com");
    r.headers.set("Host", "other.example.com");
    EXPECT_EQ(canonicalHostName(r), "other.example.com");
    EXPECT_EQ(canonicalHostName(http::Request::make("GET", "/api/logout")), "");
}
