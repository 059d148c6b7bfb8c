/*
 * Checks the reply helpers and request parsing against a recorded response: error replies keep
 * headers set earlier, a value JSON cannot encode leaves the body empty, and repeated query keys
 * keep every value.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/json.hpp"
#include "http/request.hpp"

using namespace selvane;
using namespace selvane::http;

TEST(JSON, WriteJSONSetsTypeAndLineFeed) {
    http::RecordedResponse w;
    w.header().set("X-Keep", "1");
    writeMethodNotAllowed(w, {"GET", "POST"});
    EXPECT_EQ(w.code, 405);
    EXPECT_EQ(w.headers["Allow"], "GET, POST");
    EXPECT_EQ(w.headers["Content-Type"], "application/json; charset=utf-8");
    EXPECT_EQ(w.headers["X-Keep"], "1");
    EXPECT_EQ(w.body, "{\"error\":\"method not allowed\"}\n");

    http::RecordedResponse inf;
    writeJSON(inf, 200, json::value(INFINITY));
    EXPECT_EQ(inf.code, 200);
    EXPECT_EQ(inf.body, "");
}

TEST(Request, BodyReadStopsAtLimitAndInvalidJSONIs400) {
    // 2 << 20 is 2 MiB, and readBody is expected to stop at exactly kMaxJSONBody bytes of it.
    auto r = http::Request::make("POST", "/x?a=1&a=2&b=%20c", std::string(2 << 20, 'a'));
    EXPECT_EQ(r.query("a"), "1");
    EXPECT_EQ(r.queryValues("a").size(), 2u);
    EXPECT_EQ(r.query("b"), " c");
    EXPECT_EQ(r.readBody()->size(), http::Request::kMaxJSONBody);

    auto bad = http::Request::make("POST", "/x", "[1,");
    http::RecordedResponse w;
    // readJSONBody writes the 400 itself and returns false.
    EXPECT_FALSE(readJSONBody(bad, w));
    EXPECT_EQ(w.code, 400);
    EXPECT_TRUE(w.body.starts_with("{\"error\":\"invalid JSON: ")) << w.body;
}
