/*
 * Runs the account routes against a real LocalCenter rather than the scripted one. LocalCenterTest
 * opens a store in a fresh temporary folder and points the loopback server at it, so app routes
 * that call the central service reach that store over HTTP, while direct() calls the store's serve
 * method without a network hop. The tests cover password hashing, registration, sign-in, password
 * change, service sign-out, the version catalog, user-name limits, file modes, and whether secrets
 * reach the log. The base SetUp must run first because it creates the server whose handler is
 * replaced, and TearDown closes the store before deleting its folder.
 */
#include <gtest/gtest.h>

#include <SQLiteCpp/SQLiteCpp.h>

#include <sys/stat.h>

#include <filesystem>
#include <mutex>

#include "accounts/account_routes.hpp"
#include "accounts/request_user.hpp"
#include "accounts/fixture.hpp"
#include "accounts/local_center.hpp"
#include "core/log.hpp"
#include "app/middleware.hpp"

using namespace selvane;
using namespace selvane::app;
using namespace selvane::accounts;
using selvane::testing::CenterTest;
using selvane::testing::LoopbackServer;

namespace {

class LocalCenterTest : public CenterTest {
protected:
    void SetUp() override {
        CenterTest::SetUp();
        // The process id and test name keep parallel runs and separate tests from sharing a
        // folder.
        dir = std::filesystem::temp_directory_path() /
              ("selvane-center-" + std::to_string(::getpid()) + "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Removes anything left by an earlier run that crashed, so the store always opens empty.
        std::filesystem::remove_all(dir);
        auto c = LocalCenter::open(dir.string());
        ASSERT_TRUE(c) << c.error().message();
        local = *c;
        // From here on, calls to the URL in SELVANE_CENTER_BASE_URL are served by the local store,
        // and the scripted center is no longer used.
        fake->setHandler(local->handler());
    }
    void TearDown() override {
        // Closes the database before its files are deleted.
        local->close();
        std::filesystem::remove_all(dir);
        CenterTest::TearDown();
    }
    // Turns a route function that takes the App into a handler bound to this fixture's App. The
    // handler captures this, so it is only usable while the test runs.
    http::Handler route(void (*fn)(app::App&, http::Request&, http::ResponseWriter&)) {
        return [this, fn](http::Request& r, http::ResponseWriter& w) { fn(app, r, w); };
    }
    // Goes straight to the store, with no App, cookies or middleware in between.
    http::RecordedResponse direct(std::string method, std::string path, std::string body = "") {
        http::Request r = http::Request::make(std::move(method), std::move(path), std::move(body));
        http::RecordedResponse w;
        local->serve(r, w);
        return w;
    }
    std::filesystem::path dir;
    std::shared_ptr<LocalCenter> local;
};

}  // namespace

TEST(PasswordHash, SaltedAndVerified) {
    auto a = hashPassword("secret-1");
    auto b = hashPassword("secret-1");
    ASSERT_TRUE(a && b);
    // Two hashes of one password differ because each has its own random salt.
    EXPECT_NE(*a, *b);
    // The stored form starts with the scheme name and its fixed parameters.
    EXPECT_TRUE(a->starts_with("scrypt$16384$8$1$"));
    EXPECT_TRUE(verifyPassword("secret-1", *a));
    EXPECT_FALSE(verifyPassword("secret-2", *a));
    // A stored value not in that form fails rather than being compared as plain text.
    EXPECT_FALSE(verifyPassword("secret-1", "plain"));
}

TEST_F(LocalCenterTest, RegisterSignInAndUseTheServer) {
    // The name is trimmed and lower-cased, so " NewUser " is stored as "newuser".
    auto reg = run(route(handleRegister), "POST", "/api/register",
                   R"({"username":" NewUser ","password":"hunter22","passwordConfirm":"hunter22"})");
    ASSERT_EQ(reg.code, 200) << reg.body;
    int64_t id = reg.jsonBody().at("userId").as_int64();
    EXPECT_GE(id, 1);
    EXPECT_EQ(reg.jsonBody().at("username"), "newuser");

    auto dup = run(route(handleRegister), "POST", "/api/register",
                   R"({"username":"newuser","password":"hunter22","passwordConfirm":"hunter22"})");
    EXPECT_EQ(dup.code, 409);
    EXPECT_EQ(dup.jsonBody().at("error"), "用户名已存在");
    auto mismatch = run(route(handleRegister), "POST", "/api/register",
                        R"({"username":"x","password":"hunter22","passwordConfirm":"other22"})");
    EXPECT_EQ(mismatch.code, 400);

    auto bad = run(route(handleLogin), "POST", "/api/login", R"({"username":"newuser","password":"wrong"})");
    EXPECT_EQ(bad.code, 401);
    EXPECT_EQ(bad.jsonBody().at("error"), "账号或密码错误");

    // Sign-in normalises the name in the same way, so "NewUser" finds the account registered
    // above.
    auto login = run(route(handleLogin), "POST", "/api/login", R"({"username":"NewUser","password":"hunter22"})");
    ASSERT_EQ(login.code, 200) << login.body;
    EXPECT_EQ(login.jsonBody().at("userId").as_int64(), id);
    std::string token(login.jsonBody().at("sessionToken").as_string());
    EXPECT_EQ(token.size(), 64u);

    http::Handler guarded = authMiddleware(app, [](http::Request& r, http::ResponseWriter& w) {
        writeJSON(w, 200, json::object{{"user", authSessionFromRequestContext(r)->userID}});
    });
    EXPECT_EQ(run(guarded, "GET", "/api/info", "", token).code, 200);
    // Moving the auth clock 11 seconds ahead makes the middleware confirm the session with the
    // service again, and the user id must survive that round trip.
    setAuthClockOffsetForTests(std::chrono::seconds(11));
    EXPECT_EQ(run(guarded, "GET", "/api/info", "", token).jsonBody().at("user").as_int64(), id);

    // A new password ends the account's sessions here and at the service.
    auto change = run(authMiddleware(app, route(handleChangePassword)), "POST", "/api/change-password",
                      R"({"oldPassword":"hunter22","newPassword":"hunter33","newPasswordConfirm":"hunter33"})", token);
    ASSERT_EQ(change.code, 200) << change.body;
    // The service itself now rejects the old token.
    EXPECT_EQ(direct("POST", "/api/server/session", R"({"sessionToken":")" + token + "\"}").code, 401);
    // The app's own session table has dropped it as well.
    EXPECT_EQ(run(guarded, "GET", "/api/info", "", token).code, 401);
    EXPECT_EQ(run(route(handleLogin), "POST", "/api/login", R"({"username":"newuser","password":"hunter33"})").code, 200);

    // Neither the password nor a session token is kept in the clear.
    SQLite::Database db((dir / "center.db").string());
    SQLite::Statement q(db, "SELECT password_hash FROM users");
    ASSERT_TRUE(q.executeStep());
    EXPECT_EQ(q.getColumn(0).getString().find("hunter33"), std::string::npos);
    // The raw token is compared with the digest column, so any row found would mean the token was
    // stored unhashed.
    SQLite::Statement s(db, "SELECT count(*) FROM sessions WHERE token_sha256 = ?");
    s.bind(1, token);
    ASSERT_TRUE(s.executeStep());
    EXPECT_EQ(s.getColumn(0).getInt(), 0);
}

TEST_F(LocalCenterTest, LogoutEndsTheServiceSession) {
    ASSERT_EQ(direct("POST", "/api/center/register", R"({"username":"amy","password":"pass12","passwordConfirm":"pass12"})").code, 200);
    auto login = direct("POST", "/api/server/login", R"({"username":"amy","password":"pass12"})");
    ASSERT_EQ(login.code, 200);
    auto a = login.jsonBody().as_object();
    // The expiry must parse as a Time.
    EXPECT_TRUE(Time::parse(a.at("sessionExpiresAt").as_string()));
    std::string token(a.at("sessionToken").as_string());
    auto verify = direct("POST", "/api/server/session", R"({"sessionToken":")" + token + "\"}");
    EXPECT_EQ(verify.jsonBody().at("authenticated"), true);
    EXPECT_EQ(verify.jsonBody().at("username"), "amy");
    EXPECT_EQ(direct("POST", "/api/server/logout", R"({"sessionToken":")" + token + "\"}").code, 200);
    EXPECT_EQ(direct("POST", "/api/server/session", R"({"sessionToken":")" + token + "\"}").code, 401);
    // The sign-in route takes only POST.
    EXPECT_EQ(direct("GET", "/api/server/login").code, 405);
}

TEST_F(LocalCenterTest, LatestVersionFromTheShippedCatalog) {
    auto w = direct("GET", "/api/version/latest");
    ASSERT_EQ(w.code, 200);
    // This is older than the 1.10.1 set in SetUp, which shows the answer does not come from that
    // variable.
    EXPECT_EQ(w.jsonBody().at("latest").at("version"), "1.10.0");
}

TEST_F(LocalCenterTest, WrongOldPasswordIsNotASignOut) {
    ASSERT_EQ(direct("POST", "/api/center/register", R"({"username":"pat","password":"pass12","passwordConfirm":"pass12"})").code, 200);
    auto login = run(route(handleLogin), "POST", "/api/login", R"({"username":"pat","password":"pass12"})");
    std::string token(login.jsonBody().at("sessionToken").as_string());
    // The web client takes any 401 for an ended session and leaves the page.
    auto change = run(authMiddleware(app, route(handleChangePassword)), "POST", "/api/change-password",
                      R"({"oldPassword":"wrong1","newPassword":"pass34","newPasswordConfirm":"pass34"})", token);
    // A wrong old password gives 400, not 401.
    EXPECT_EQ(change.code, 400);
    EXPECT_EQ(change.jsonBody().at("error"), "原密码不正确");
    // The session remains valid both in the app's table and at the service.
    EXPECT_TRUE(peekAuthSession(app.sessions, token));
    EXPECT_EQ(direct("POST", "/api/server/session", R"({"sessionToken":")" + token + "\"}").code, 200);
}

TEST_F(LocalCenterTest, UserNamesUpToSixtyThreeCharacters) {
    auto repeat = [](std::string_view unit, int n) {
        std::string out;
        for (int i = 0; i < n; ++i) out += unit;
        return out;
    };
    struct Case { std::string name; int status; };
    // The limit counts characters, not bytes. Forty 3-byte "影" make 120 bytes and pass, 63 ASCII
    // letters pass, and 64 of either kind fail.
    for (const auto& c : std::vector<Case>{{repeat("影", 40), 200},  // 120 bytes
                                           {repeat("a", 63), 200},
                                           {repeat("b", 64), 400},
                                           {repeat("片", 64), 400},
                                           {"tab\\tname", 400}}) {
        auto w = direct("POST", "/api/center/register",
                        R"({"username":")" + c.name + R"(","password":"pass12","passwordConfirm":"pass12"})");
        EXPECT_EQ(w.code, c.status) << c.name << " " << w.body;
        if (c.status == 400) {
            EXPECT_EQ(w.jsonBody().at("error"), "用户名格式不正确");
        }
    }
}

TEST_F(LocalCenterTest, AccountFileIsTheOwnersOnly) {
    struct stat st{};
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    // The folder is limited to its owner.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat((dir / "center.db").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // An existing folder and file are narrowed too.
    local->close();
    ::chmod((dir / "center.db").c_str(), 0644);
    ::chmod(dir.c_str(), 0755);
    // Reopening after the modes were widened sets them back to 0700 and 0600.
    auto again = LocalCenter::open(dir.string());
    ASSERT_TRUE(again) << again.error().message();
    // Replaces the closed store, so TearDown closes the reopened one.
    local = *again;
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat((dir / "center.db").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(LocalCenterTest, NoSecretReachesTheLog) {
    // A distinctive password, so any log line that contains it is easy to find.
    const std::string password = "Quartz-Lantern-9731";
    ASSERT_EQ(direct("POST", "/api/center/register",
                     R"({"username":"quinn","password":")" + password + R"(","passwordConfirm":")" + password + "\"}")
                  .code,
              200);
    std::vector<std::string> lines;
    std::mutex mu;
    // The returned function removes the observer; it is called before the lines are read.
    auto remove = addLogObserver([&](const std::string& l) {
        std::lock_guard g(mu);
        lines.push_back(l);
    });
    std::string loginBody = R"({"username":"quinn","password":")" + password + "\"}";
    // Two sign-ins give two tokens: one for the failing checks and one for the sign-out.
    auto first = run(route(handleLogin), "POST", "/api/login", loginBody);
    auto second = run(route(handleLogin), "POST", "/api/login", loginBody);
    ASSERT_EQ(first.code, 200);
    ASSERT_EQ(second.code, 200);
    std::string token(first.jsonBody().at("sessionToken").as_string());
    std::string other(second.jsonBody().at("sessionToken").as_string());

    // The service breaks: a failed re-verification, a failed relayed
    // bootstrap and a failed logout notice are each logged.
    fake->setHandler([](http::Request& r, http::ResponseWriter& w) {
        // Session checks get 500 and every other call gets 503.
        writeErrorMessage(w, r.path == "/api/server/session" ? 500 : 503, "broken");
    });
    http::Handler guarded = authMiddleware(app, [](http::Request&, http::ResponseWriter& w) { writeJSON(w, 200, json::object{}); });
    setAuthClockOffsetForTests(std::chrono::seconds(11));
    // With the clock moved forward, the middleware must ask the service again, and that failure
    // rejects the request.
    EXPECT_EQ(run(guarded, "GET", "/api/info", "", token).code, 401);
    http::Request relayed = http::Request::make("GET", "/api/info");
    // A token relayed in this header, with no cookie, takes the bootstrap path.
    relayed.headers.set("X-Selvane-Server-Session", token);
    http::RecordedResponse rw;
    guarded(relayed, rw);
    EXPECT_EQ(rw.code, 401);
    // Local sign-out still succeeds when the notice to the service fails.
    EXPECT_EQ(run(route(handleLogout), "POST", "/api/logout", "", other).code, 200);
    remove();

    std::lock_guard g(mu);
    // There should be at least one line for each of the three failures.
    ASSERT_GE(lines.size(), 3u);
    for (const auto& line : lines) {
        for (const auto& secret : {token, other, password}) EXPECT_EQ(line.find(secret), std::string::npos) << line;
        // Not even the cookie name may appear in a log line.
        EXPECT_EQ(line.find("selvane_session_"), std::string::npos) << line;
    }
}
