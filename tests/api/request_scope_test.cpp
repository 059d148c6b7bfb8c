// The request scope: the library a page shows, and leases that end with the
// request.
#include <gtest/gtest.h>

#include "accounts/request_user.hpp"
#include "api/request_scope.hpp"
#include "app/app.hpp"
#include "store/database_fixture.hpp"

namespace selvane::api {
namespace {

using selvane::store::testing::q;

// Always attaches a session carrying userID, even when it is 0.
http::Request requestAs(int64_t userID, const std::string& target) {
    auto r = http::Request::make("GET", target);
    auto s = std::make_shared<accounts::AuthSessionRecord>();
    s->userID = userID;
    r.session = s;
    return r;
}

class Scope : public selvane::store::testing::DatabaseTest {
protected:
    // User 42 owns /a and /b and user 7 owns /theirs. The video, tag group, tag and person all sit
    // in /a, so user 42 owns each of them. app.db must be set before any RequestScope is built
    // over app.
    void SetUp() override {
        DatabaseTest::SetUp();
        app.db = db;
        library("/a", 42);
        library("/b", 42);
        library("/theirs", 7);
        video("/a", "a.mp4", {{"unique_code", q("VID-A")}});
        group = insert("tag_groups", {{"library_path", q("/a")}});
        tag = insert("tags", {{"group_id", std::to_string(group)}});
        person = insert("persons", {{"library_path", q("/a")}});
    }
    app::App app;
    int64_t group = 0, tag = 0, person = 0;
};

TEST_F(Scope, ThePageShowsTheNamedListedLibraryElseTheFirst) {
    auto listed = RequestScope(app, requestAs(42, "/api/tags/state")).stateLibraries();
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 2u);
    std::string first = listed->front().rootPath;
    std::string second = listed->back().rootPath;
    struct Case {
        std::string query;
        std::string want;
    };
    // libraryPath is trimmed but otherwise compared byte for byte with the listed roots. A
    // non-match, including a trailing slash or another user's library, falls back to the first
    // listed library.
    for (const auto& c : std::vector<Case>{
             {"", first},
             {"?libraryPath=" + second, second},
             {"?libraryPath=%20" + second + "%20", second},  // trimmed
             {"?libraryPath=" + second + "/", first},        // byte for byte
             {"?libraryPath=/theirs", first},                // not listed for this user
         }) {
        auto r = requestAs(42, "/api/tags/state" + c.query);
        auto page = RequestScope(app, r).selectedStateLibrary();
        ASSERT_TRUE(page) << c.query;
        EXPECT_EQ(page->selected, c.want) << c.query;
        EXPECT_EQ(page->libraries.size(), 2u) << c.query;
    }
    // User 9 has no libraries, so nothing is selected even though the query names one.
    auto none = RequestScope(app, requestAs(9, "/api/tags/state?libraryPath=/a")).selectedStateLibrary();
    ASSERT_TRUE(none);
    EXPECT_EQ(none->selected, "");
}

TEST_F(Scope, EveryLeaseEndsWithTheRequest) {
    auto r = requestAs(42, "/api/tags/state");
    RequestScope scope(app, r);
    ASSERT_TRUE(*scope.ownsVideo("VID-A"));
    ASSERT_TRUE(*scope.ownsPerson(person));

    // The context is placed on the request after the scope was built and its first checks passed,
    // then canceled. The scope sees the change, so it reads the request's context on each call.
    auto [ctx, cancel] = Context::withCancel(Context::background());
    r.ctx = ctx;
    cancel();
    struct Case {
        const char* what;
        Status got;
    };
    // Converts each Result to a Status so results of different value types fit in one table.
    auto status = [](const auto& result) { return result ? ok() : Status(fail(result.error())); };
    for (const auto& c : std::vector<Case>{
             {"lease", status(scope.lease())},
             {"library", status(scope.ownsLibrary("/a"))},
             {"video", status(scope.ownsVideo("VID-A"))},
             {"tag group", status(scope.ownsTagGroup(group))},
             {"tag", status(scope.ownsTag(tag))},
             {"person", status(scope.ownsPerson(person))},
             {"state libraries", status(scope.stateLibraries())},
         }) {
        ASSERT_FALSE(c.got) << c.what;
        EXPECT_TRUE(c.got.error().is(kErrCanceled)) << c.what << ": " << c.got.error().message();
    }
}

}  // namespace
}  // namespace selvane::api
