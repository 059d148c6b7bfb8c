// The desktop/mobile redirect as browsers meet it: which requests move,
// where to, and that no target ever leaves this server.
#include <gtest/gtest.h>

#include "core/text.hpp"
#include "webclient/view_mode.hpp"

using namespace selvane;
using namespace selvane::webclient;

namespace {

// A phone user agent and a desktop one. The client hint header is set separately in run.
constexpr const char* kIPhone =
    "Mozilla/5.0 (iPhone; CPU iPhone OS 17_0 like Mac OS X) AppleWebKit/605.1.15 Mobile/15E148 Safari/604.1";
constexpr const char* kDesktop =
    "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0 Safari/537.36";

// Counts calls that reach the wrapped handler: 0 means the request was redirected, 1 means it was
// passed on.
struct Passed {
    int calls = 0;
};

// Wraps the middleware around a handler that answers 200 with page, then sends one request.
// Sec-CH-UA-Mobile is set only when secMobile is non-empty, so an empty string means the request
// carries no hint.
http::RecordedResponse run(const std::string& method, const std::string& target, const std::string& agent,
                           const std::string& secMobile, Passed& passed) {
    auto handler = viewPreferenceMiddleware([&passed](http::Request&, http::ResponseWriter& w) {
        ++passed.calls;
        http::writeText(w, 200, "page");
    });
    auto r = http::Request::make(method, target);
    r.headers.set(http::field::user_agent, agent);
    if (!secMobile.empty()) r.headers.set("Sec-CH-UA-Mobile", secMobile);
    http::RecordedResponse w;
    handler(r, w);
    return w;
}

}  // namespace

TEST(ViewRedirect, SendsEachBrowserToItsOwnPages) {
    struct Case {
        const char* name;
        const char* method;
        const char* target;
        const char* agent;
        const char* secMobile;
        const char* location;  // empty: passed on
    };
    // Phones on desktop pages are sent to the same path under /m/ with the query kept. Desktops on
    // /m pages are sent to the path without /m, and /m or /m/ go to /. A ?1 hint moves a desktop
    // agent, but ?0 does not stop a phone agent. POSTs, API calls, scripts, thumbnails, login
    // pages, pages already in the right form, desktop-only pages and mobile scripts all pass
    // through unchanged.
    const Case cases[] = {
        {"phone home", "GET", "/", kIPhone, "", "/m/"},
        {"phone page keeps query", "GET", "/index.html?x=1", kIPhone, "", "/m/index.html?x=1"},
        {"phone other page", "HEAD", "/folders.html?path=a%20b", kIPhone, "", "/m/folders.html?path=a%20b"},
        {"desktop mobile page", "GET", "/m/folders.html?path=a", kDesktop, "", "/folders.html?path=a"},
        {"desktop mobile home", "GET", "/m/", kDesktop, "", "/"},
        {"desktop bare /m", "GET", "/m", kDesktop, "", "/"},
        {"desktop mobile index", "GET", "/m/index.html", kDesktop, "", "/index.html"},
        {"desktop mobile-only page", "GET", "/m/likes.html", kDesktop, "", "/likes.html"},
        {"client hint wins over agent", "GET", "/", kDesktop, "?1", "/m/"},
        {"client hint ?0 with phone agent", "GET", "/", kIPhone, "?0", "/m/"},
        {"android", "GET", "/account.html", "Mozilla/5.0 (Linux; Android 14) Chrome/120", "", "/m/account.html"},
        {"phone API", "GET", "/api/library", kIPhone, "", ""},
        {"phone script", "GET", "/app.js", kIPhone, "", ""},
        {"phone thumbnail", "GET", "/thumbnails/a/b.html", kIPhone, "", ""},
        {"phone POST to a page", "POST", "/folders.html", kIPhone, "", ""},
        {"phone login page", "GET", "/login.html", kIPhone, "", ""},
        {"desktop mobile login stub", "GET", "/m/login.html", kDesktop, "", ""},
        {"desktop desktop page", "GET", "/folders.html", kDesktop, "", ""},
        {"phone mobile page", "GET", "/m/folders.html", kIPhone, "", ""},
        {"phone desktop-only page", "GET", "/model-manager.html?x=1", kIPhone, "", ""},
        {"client hint on desktop-only page", "HEAD", "/model-manager.html", kDesktop, "?1", ""},
        {"desktop mobile script", "GET", "/m/mobile_dock.js", kDesktop, "", ""},
    };
    for (const auto& c : cases) {
        Passed passed;
        auto w = run(c.method, c.target, c.agent, c.secMobile, passed);
        // An empty location marks a pass-through case. Otherwise the answer must be a 302, and the
        // handler must not run.
        if (*c.location) {
            EXPECT_EQ(w.code, 302) << c.name;
            EXPECT_EQ(w.headers["Location"], c.location) << c.name;
            EXPECT_EQ(passed.calls, 0) << c.name;
        } else {
            EXPECT_EQ(passed.calls, 1) << c.name;
            EXPECT_EQ(w.code, 200) << c.name;
        }
    }
}

// A desktop path built from a mobile one must never be read by a browser as
// another host, and header bytes from the decoded path must not reach the
// Location line raw.
TEST(ViewRedirect, NeverLeavesThisServer) {
    struct Case {
        const char* target;
        const char* agent;
    };
    // The targets are double slashes, backslashes and their percent-encoded forms after /m/, plus
    // encoded CR LF sequences meant to end up in the Location header.
    const Case cases[] = {
        {"/m//evil.example/a.html", kDesktop},
        {"/m/%2Fevil.example/a.html", kDesktop},
        {"/m/\\evil.example/a.html", kDesktop},
        {"/m/%5Cevil.example/a.html", kDesktop},
        {"/m/%5C%5Cevil.example/a.html", kDesktop},
        {"//evil.example/a.html", kIPhone},
        {"/m/a%0D%0ASet-Cookie:%20x=1.html", kDesktop},
        {"/a%0D%0ASet-Cookie:%20x=1.html", kIPhone},
    };
    // These cases leave open whether each request is redirected. They only require that any
    // Location present is a local path with one leading slash and no CR, LF or backslash.
    for (const auto& c : cases) {
        Passed passed;
        auto w = run("GET", c.target, c.agent, "", passed);
        std::string location(w.headers["Location"]);
        EXPECT_FALSE(startsWith(location, "//")) << c.target << " -> " << location;
        EXPECT_FALSE(startsWith(location, "/\\")) << c.target << " -> " << location;
        EXPECT_EQ(location.find_first_of("\r\n\\"), std::string::npos) << c.target << " -> " << location;
        if (!location.empty()) {
            EXPECT_TRUE(startsWith(location, "/")) << c.target;
        }
    }
}

TEST(ViewRedirect, PathRules) {
    struct Case {
        const char* path;
        ViewMode mode;
        const char* desktop;
        const char* mobile;
    };
    // currentViewModeForPath sorts paths into desktop pages, mobile pages and none for assets,
    // while desktopPathFor and mobilePathFor rewrite any path, assets included. Empty input maps
    // to / and /m/, and surrounding spaces are trimmed. /m stays /m as a mobile path. A relative
    // page.html keeps its desktop form unchanged but gains /m/ as a mobile one.
    const Case cases[] = {
        {"", ViewMode::desktop, "/", "/m/"},
        {"/", ViewMode::desktop, "/", "/m/"},
        {" /index.html ", ViewMode::desktop, "/index.html", "/m/index.html"},
        {"/folders.html", ViewMode::desktop, "/folders.html", "/m/folders.html"},
        {"/m", ViewMode::mobile, "/", "/m"},
        {"/m/", ViewMode::mobile, "/", "/m/"},
        {"/m/index.html", ViewMode::mobile, "/index.html", "/m/index.html"},
        {"/m/player.html", ViewMode::mobile, "/player.html", "/m/player.html"},
        {"/m/mobile.css", ViewMode::none, "/mobile.css", "/m/mobile.css"},
        {"/app.js", ViewMode::none, "/app.js", "/m/app.js"},
        {"page.html", ViewMode::desktop, "page.html", "/m/page.html"},
    };
    for (const auto& c : cases) {
        // The mode and both rewrites are checked for every path, since the middleware relies on
        // all three agreeing.
        EXPECT_EQ(currentViewModeForPath(c.path), c.mode) << c.path;
        EXPECT_EQ(desktopPathFor(c.path), c.desktop) << c.path;
        EXPECT_EQ(mobilePathFor(c.path), c.mobile) << c.path;
    }
}
