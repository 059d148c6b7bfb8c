// The conditional-request rules on their own: which header wins, weak and
// strong tags, dates at the second, and when If-Range keeps the Range.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "http/conditional_request.hpp"
#include "http/http_date.hpp"

using namespace selvane;
using namespace selvane::http;

namespace {

constexpr int64_t kModified = 1136214245;  // Mon, 02 Jan 2006 15:04:05 GMT
// kSame is the modification time as an HTTP date, and kEarlier is one second before it, so each
// date rule has a value on both sides of the one-second boundary.
const std::string kSame = httpDate(kModified);
const std::string kEarlier = httpDate(kModified - 1);

}  // namespace

// Each row sends its method and headers against a response that already carries ETag "v1", a
// content type and Last-Modified of kSame. The row then checks which status checkPreconditions
// wrote, if any, and what Range was left to serve.
TEST(ConditionalRequests, PreconditionTable) {
    struct Case {
        const char* name;
        const char* method;
        std::vector<std::pair<std::string, std::string>> headers;
        int want;  // 0: not answered, go on serving
        // Expected Range after an unanswered check. The empty default covers both a dropped Range
        // and a request that never had one.
        std::string wantRange = "";
    };
    const std::vector<Case> cases = {
        {"no conditions", "GET", {}, 0},
        {"if-match same tag", "GET", {{"If-Match", "\"v1\""}}, 0},
        {"if-match in a list", "GET", {{"If-Match", "\"v2\", \"v1\""}}, 0},
        {"if-match weak tag never matches", "GET", {{"If-Match", "W/\"v1\""}}, 412},
        {"if-match other tag", "PUT", {{"If-Match", "\"v2\""}}, 412},
        {"if-match star", "PUT", {{"If-Match", "*"}}, 0},
        {"if-match wins over if-unmodified-since", "GET",
         {{"If-Match", "\"v1\""}, {"If-Unmodified-Since", kEarlier}}, 0},
        {"unmodified since the same second", "GET", {{"If-Unmodified-Since", kSame}}, 0},
        {"modified after the date", "GET", {{"If-Unmodified-Since", kEarlier}}, 412},
        {"if-none-match weak compare", "GET", {{"If-None-Match", "W/\"v1\""}}, 304},
        {"if-none-match on a write", "POST", {{"If-None-Match", "\"v1\""}}, 412},
        {"if-none-match other tag ignores the date", "GET",
         {{"If-None-Match", "\"v2\""}, {"If-Modified-Since", kSame}}, 0},
        {"not modified since", "HEAD", {{"If-Modified-Since", kSame}}, 304},
        {"modified since", "GET", {{"If-Modified-Since", kEarlier}}, 0},
        {"if-modified-since only for reads", "POST", {{"If-Modified-Since", kSame}}, 0},
        {"unreadable date is ignored", "GET", {{"If-Modified-Since", "yesterday"}}, 0},
        {"if-range same tag keeps the range", "GET", {{"Range", "bytes=0-1"}, {"If-Range", "\"v1\""}}, 0, "bytes=0-1"},
        {"if-range weak tag drops it", "GET", {{"Range", "bytes=0-1"}, {"If-Range", "W/\"v1\""}}, 0, ""},
        {"if-range same date keeps it", "GET", {{"Range", "bytes=0-1"}, {"If-Range", kSame}}, 0, "bytes=0-1"},
        {"if-range other date drops it", "GET", {{"Range", "bytes=0-1"}, {"If-Range", kEarlier}}, 0, ""},
        {"range alone", "GET", {{"Range", "bytes=0-1"}}, 0, "bytes=0-1"},
    };
    for (const auto& c : cases) {
        auto r = Request::make(c.method, "/f.jpg");
        for (const auto& [k, v] : c.headers) r.headers.insert(k, v);
        RecordedResponse w;
        w.header().set(field::etag, "\"v1\"");
        w.header().set(field::content_type, "image/jpeg");
        w.header().set(field::last_modified, kSame);
        // Starts as "unset", so a row only passes if checkPreconditions writes the range back,
        // including when it should come back empty.
        std::string range = "unset";
        bool answered = checkPreconditions(r, w, Time::fromUnix(kModified, 0), range);
        // A false return means serving goes on, and is counted as 0 to match the table. The status
        // is only read when something was answered.
        EXPECT_EQ(answered ? w.status() : 0, c.want) << c.name;
        // The surviving Range only matters when the request goes on to be served, so answered rows
        // skip this check.
        if (!answered) {
            EXPECT_EQ(range, c.wantRange) << c.name;
        }
        if (c.want == 304) {
            // A 304 carries no body headers, and no date when a tag identifies the version.
            EXPECT_EQ(w.headers.count(field::content_type), 0u) << c.name;
            EXPECT_EQ(w.headers.count(field::last_modified), 0u) << c.name;
        }
    }
}

// A default Time() stands for an unknown modification time. With a known time of kModified,
// kEarlier in If-Unmodified-Since would give 412, as the "modified after the date" row shows.
// Returning false here proves both dates are skipped.
TEST(ConditionalRequests, UnknownModificationTimeIgnoresDates) {
    auto r = Request::make("GET", "/f.jpg");
    r.headers.insert("If-Modified-Since", kSame);
    r.headers.insert("If-Unmodified-Since", kEarlier);
    RecordedResponse w;
    std::string range;
    EXPECT_FALSE(checkPreconditions(r, w, Time(), range));
    // Nothing at all reaches the response, not even headers.
    EXPECT_FALSE(w.headerWritten());
}
