// The login and registration pages with the version label filled in.
#include <gtest/gtest.h>

#include "webclient/version_page.hpp"

using namespace selvane;
using namespace selvane::webclient;

namespace {

// One embedded page holds the placeholder twice, so the test can see that every occurrence is
// replaced.
const std::vector<http::EmbeddedFile>& tree() {
    static const std::vector<http::EmbeddedFile> files = {
        {"login.html", "<p>__SELVANE_SERVER_VERSION__</p><i>__SELVANE_SERVER_VERSION__</i>"},
    };
    return files;
}

// Through a router holding the one row, as the route table serves it.
http::RecordedResponse call(const http::Route& row, const std::string& method) {
    auto r = http::Request::make(method, row.path);
    http::RecordedResponse w;
    http::newRouter({row})(r, w);
    return w;
}

}  // namespace

TEST(VersionPage, FillsEveryPlaceholderWithTheEscapedLabel) {
    // The label mixes <, >, & and a double quote so that each HTML escape shows in the body. The
    // quote comes out as &#34;.
    auto h = serverVersionPageRoute(tree(), "login.html", "v1<b>&\"");
    auto w = call(h, "GET");
    EXPECT_EQ(w.code, 200);
    EXPECT_EQ(w.body, "<p>v1&lt;b&gt;&amp;&#34;</p><i>v1&lt;b&gt;&amp;&#34;</i>");
    EXPECT_EQ(w.headers["Cache-Control"], "no-store");
    EXPECT_EQ(w.headers["Content-Type"], "text/html; charset=utf-8");
}

TEST(VersionPage, MethodsAndMissingFiles) {
    struct Case {
        const char* file;
        const char* method;
        int status;
        const char* allow;
        bool body;
    };
    // HEAD gets 200 with no body. Other methods get 405 with Allow: GET, HEAD and a body. A file
    // absent from the tree gets 404.
    const Case cases[] = {
        {"login.html", "HEAD", 200, "", false},
        {"login.html", "POST", 405, "GET, HEAD", true},
        {"login.html", "DELETE", 405, "GET, HEAD", true},
        {"register.html", "GET", 404, "", true},
    };
    for (const auto& c : cases) {
        auto w = call(serverVersionPageRoute(tree(), c.file, "v1.10.1"), c.method);
        EXPECT_EQ(w.code, c.status) << c.file << " " << c.method;
        EXPECT_EQ(std::string(w.headers["Allow"]), c.allow) << c.method;
        EXPECT_EQ(!w.body.empty(), c.body) << c.method;
    }
    // HEAD still reports the length the GET body would have, which is 28 bytes for the filled page
    // with v1.10.1.
    auto head = call(serverVersionPageRoute(tree(), "login.html", "v1.10.1"), "HEAD");
    EXPECT_EQ(head.headers["Content-Length"], std::to_string(std::string_view("<p>v1.10.1</p><i>v1.10.1</i>").size()));
}
