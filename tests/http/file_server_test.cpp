/*
 * Starts a LiveServer and requests files through it over real HTTP. The ThumbnailFiles fixture
 * writes files into the thumbnails folder, plus one secret file in the data folder above it,
 * before each test. The tests check content types, caching and nosniff headers, single and
 * multipart byte ranges, conditional requests, attempts to leave the folder, and folder and
 * permission answers. WebFiles runs the same kind of checks against the fixture's embedded tree.
 * The last tests call parseRange, the HTTP date functions and the content-type helpers directly,
 * with no server.
 */
#include <sys/stat.h>
#include <unistd.h>

#include "http/file_server.hpp"
#include "core/text.hpp"
#include "http_fixture.hpp"

using namespace selvane;
using namespace selvane::http;
using namespace selvane::testing;

namespace {

// Byte i is (i*131+7) mod 256. Because 131 is odd, any 256 consecutive bytes are all different, so
// a slice taken at a wrong offset cannot compare equal. The NUL and high bytes also require the
// body to travel as binary.
std::string sample(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + 7) & 0xff);
    return s;
}

// library.db sits in the data folder, one level above thumbnails. Every path test checks that its
// "SECRET" text is never served.
class ThumbnailFiles : public ::testing::Test {
protected:
    void SetUp() override {
        data = sample(1000);
        s.writeFile(s.thumbs() / "a" / "b.jpg", data);
        s.writeFile(s.thumbs() / "page.html", "<p>x</p>");
        s.writeFile(s.thumbs() / "t.js", "1");
        s.writeFile(s.thumbs() / "t.css", "a{}");
        // With no extension to go by, this file's type can only come from sniffing its first
        // bytes.
        s.writeFile(s.thumbs() / "noext", "\x89PNG\x0D\x0A\x1A\x0A rest");
        s.writeFile(s.dataDir() / "library.db", "SECRET DATABASE");
    }
    LiveServer s;
    std::string data;
};

}  // namespace

TEST_F(ThumbnailFiles, ServesFileWithTypeAndTimes) {
    auto r = httpGet(s.url("/thumbnails/a/b.jpg"));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, data);
    EXPECT_EQ(r.headers["content-type"], "image/jpeg");
    EXPECT_EQ(r.headers["content-length"], "1000");
    EXPECT_EQ(r.headers["accept-ranges"], "bytes");
    // A plain image gets no Cache-Control; only pages, scripts and styles get no-store.
    EXPECT_EQ(r.headers.count("cache-control"), 0u);
    EXPECT_EQ(r.headers["x-content-type-options"], "nosniff");
    struct stat st {};
    ASSERT_EQ(::stat((s.thumbs() / "a" / "b.jpg").c_str(), &st), 0);
    // Last-Modified is the file's mtime in whole seconds from stat, so the sub-second part is
    // dropped.
    EXPECT_EQ(r.headers["last-modified"], httpDate(st.st_mtim.tv_sec));

    // Sniffed when the extension says nothing.
    EXPECT_EQ(httpGet(s.url("/thumbnails/noext")).headers["content-type"], "image/png");

    // HEAD reports the same length as GET but carries no body.
    HttpCall head;
    head.method = "HEAD";
    head.url = s.url("/thumbnails/a/b.jpg");
    auto h = httpCall(head);
    EXPECT_EQ(h.status, 200);
    EXPECT_EQ(h.headers["content-length"], "1000");
    EXPECT_EQ(h.body, "");
}

TEST_F(ThumbnailFiles, PagesScriptsAndStylesAreNotCached) {
    for (const char* p : {"/thumbnails/page.html", "/thumbnails/t.js", "/thumbnails/t.css"}) {
        auto r = httpGet(s.url(p));
        EXPECT_EQ(r.status, 200) << p;
        EXPECT_EQ(r.headers["cache-control"], "no-store") << p;
    }
}

TEST_F(ThumbnailFiles, Ranges) {
    auto one = httpGet(s.url("/thumbnails/a/b.jpg"), {"Range: bytes=0-99"});
    EXPECT_EQ(one.status, 206);
    EXPECT_EQ(one.body, data.substr(0, 100));
    // Content-Range ends are inclusive: 0-99 covers 100 bytes.
    EXPECT_EQ(one.headers["content-range"], "bytes 0-99/1000");
    EXPECT_EQ(one.headers["content-length"], "100");

    // A suffix range of 10 on a 1000-byte file covers bytes 990 through 999.
    auto tail = httpGet(s.url("/thumbnails/a/b.jpg"), {"Range: bytes=-10"});
    EXPECT_EQ(tail.status, 206);
    EXPECT_EQ(tail.body, data.substr(990));

    // Two ranges give a multipart/byteranges body. Each part is opened by "--boundary" and has its
    // own Content-Range and the file's type; "--boundary--" closes the body.
    auto two = httpGet(s.url("/thumbnails/a/b.jpg"), {"Range: bytes=0-9,500-509"});
    EXPECT_EQ(two.status, 206);
    const std::string ctype = two.headers["content-type"];
    ASSERT_TRUE(startsWith(ctype, "multipart/byteranges; boundary=")) << ctype;
    // The boundary is everything after the first '=' in the type, which here is the one after
    // "boundary".
    std::string boundary = ctype.substr(ctype.find('=') + 1);
    std::string want = "--" + boundary + "\r\nContent-Range: bytes 0-9/1000\r\nContent-Type: image/jpeg\r\n\r\n" +
                       data.substr(0, 10) + "\r\n--" + boundary +
                       "\r\nContent-Range: bytes 500-509/1000\r\nContent-Type: image/jpeg\r\n\r\n" + data.substr(500, 10) +
                       "\r\n--" + boundary + "--\r\n";
    EXPECT_EQ(two.body, want);
    // Content-Length counts the whole multipart body, delimiters and part headers included, not
    // just the 20 file bytes.
    EXPECT_EQ(two.headers["content-length"], std::to_string(want.size()));

    // A start at 5000 lies beyond the 1000-byte file, so the answer is 416 with "*" and the full
    // size in Content-Range.
    auto bad = httpGet(s.url("/thumbnails/a/b.jpg"), {"Range: bytes=5000-"});
    EXPECT_EQ(bad.status, 416);
    EXPECT_EQ(bad.headers["content-range"], "bytes */1000");
    EXPECT_EQ(bad.body, "invalid range: failed to overlap\n");

    // The last zero bytes are no bytes: never "bytes 1000-999/1000".
    auto none = httpGet(s.url("/thumbnails/a/b.jpg"), {"Range: bytes=-0"});
    EXPECT_EQ(none.status, 416);
    EXPECT_EQ(none.headers["content-range"], "bytes */1000");
}

// parseRange reports no overlap for "bytes=-5" and "bytes=0-" on size 0, yet the server answers
// these with a plain 200 and an empty body. So for an empty file, serving does not refuse the
// range.
TEST_F(ThumbnailFiles, RangesOfAnEmptyFileGetTheWholeEmptyFile) {
    s.writeFile(s.thumbs() / "empty.jpg", "");
    for (const char* range : {"Range: bytes=0-", "Range: bytes=-5", "Range: bytes=-0"}) {
        auto r = httpGet(s.url("/thumbnails/empty.jpg"), {range});
        EXPECT_EQ(r.status, 200) << range;
        EXPECT_EQ(r.body, "") << range;
        EXPECT_EQ(r.headers["content-length"], "0") << range;
        EXPECT_EQ(r.headers.count("content-range"), 0u) << range;
    }
}

TEST_F(ThumbnailFiles, ConditionalRequests) {
    auto first = httpGet(s.url("/thumbnails/a/b.jpg"));
    std::string lm = first.headers["last-modified"];
    ASSERT_FALSE(lm.empty());
    // Sending Last-Modified back unchanged gives 304, because the file has not changed after that
    // second.
    auto cached = httpGet(s.url("/thumbnails/a/b.jpg"), {"If-Modified-Since: " + lm});
    EXPECT_EQ(cached.status, 304);
    EXPECT_EQ(cached.body, "");
    // The fixed date is long before the file was written in SetUp, so the file counts as modified
    // and is sent in full.
    auto older = httpGet(s.url("/thumbnails/a/b.jpg"), {"If-Modified-Since: Mon, 02 Jan 2006 15:04:05 GMT"});
    EXPECT_EQ(older.status, 200);
    // The same old date makes If-Unmodified-Since fail with 412, since the file changed after it.
    auto unmod = httpGet(s.url("/thumbnails/a/b.jpg"), {"If-Unmodified-Since: Mon, 02 Jan 2006 15:04:05 GMT"});
    EXPECT_EQ(unmod.status, 412);
    // If-Range with a stale date sends the whole file.
    auto stale = httpGet(s.url("/thumbnails/a/b.jpg"),
                         {"Range: bytes=0-9", "If-Range: Mon, 02 Jan 2006 15:04:05 GMT"});
    EXPECT_EQ(stale.status, 200);
    EXPECT_EQ(stale.body.size(), 1000u);
    // With the current Last-Modified, If-Range keeps the range and the answer is a 206.
    auto fresh = httpGet(s.url("/thumbnails/a/b.jpg"), {"Range: bytes=0-9", "If-Range: " + lm});
    EXPECT_EQ(fresh.status, 206);
}

// Each path tries to reach library.db or get past the prefix match: dot-dot segments,
// percent-encoded dots and slashes, symlinks that point out of the folder, and a percent-encoded
// letter in the prefix. Redirects are followed, so even a redirect to a cleaned path must end in
// 404 without the secret.
TEST_F(ThumbnailFiles, NeverLeavesTheFolder) {
    // link.db points at the secret file itself, and up points at the whole data folder.
    std::filesystem::create_symlink(s.dataDir() / "library.db", s.thumbs() / "link.db");
    std::filesystem::create_symlink(s.dataDir(), s.thumbs() / "up");
    for (const char* p : {"/thumbnails/../library.db", "/thumbnails/%2e%2e/library.db", "/thumbnails/..%2flibrary.db",
                          "/thumbnails%2f..%2flibrary.db", "/thumbnails/a/../../library.db",
                          "/thumbnails/link.db", "/thumbnails/up/library.db", "/%74humbnails/a/b.jpg"}) {
        HttpCall call;
        call.url = s.url(p);
        call.followRedirects = true;
        auto r = httpCall(call);
        EXPECT_EQ(r.status, 404) << p;
        EXPECT_EQ(r.body.find("SECRET"), std::string::npos) << p;
    }
}

// Folders, with or without a trailing slash, get the same 404 as a missing file, so no listing is
// shown.
TEST_F(ThumbnailFiles, FoldersAndMissingFiles) {
    for (const char* p : {"/thumbnails/", "/thumbnails/a", "/thumbnails/a/", "/thumbnails/missing.jpg"}) {
        auto r = httpGet(s.url(p));
        EXPECT_EQ(r.status, 404) << p;
        EXPECT_EQ(r.body, "404 page not found\n") << p;
    }
    // A request for index.html is redirected to "./", and the query string is kept.
    auto idx = httpGet(s.url("/thumbnails/a/index.html?v=2"));
    EXPECT_EQ(idx.status, 301);
    EXPECT_EQ(idx.headers["location"], "./?v=2");
    // The root user can read files whatever their mode, so this check only runs for other users.
    if (::geteuid() != 0) {
        s.writeFile(s.thumbs() / "locked.jpg", "x");
        ::chmod((s.thumbs() / "locked.jpg").c_str(), 0);
        auto r = httpGet(s.url("/thumbnails/locked.jpg"));
        EXPECT_EQ(r.status, 403);
        EXPECT_EQ(r.body, "403 Forbidden\n");
    }
}

// Files come from LiveServer::webFiles(). Embedded pages get no Last-Modified, and are not cached,
// like pages on disk.
TEST(WebFiles, EmbeddedTree) {
    LiveServer s;
    auto root = httpGet(s.url("/"));
    EXPECT_EQ(root.status, 200);
    EXPECT_EQ(root.body, "<!doctype html><title>home</title>");
    EXPECT_EQ(root.headers["content-type"], "text/html; charset=utf-8");
    EXPECT_EQ(root.headers["cache-control"], "no-store");
    EXPECT_EQ(root.headers.count("last-modified"), 0u);
    EXPECT_EQ(root.headers["x-content-type-options"], "nosniff");

    EXPECT_EQ(httpGet(s.url("/m/")).body, "<!doctype html><title>mobile</title>");
    // The folder without its slash is redirected relatively to "m/", which resolves to /m/.
    auto m = httpGet(s.url("/m"));
    EXPECT_EQ(m.status, 301);
    EXPECT_EQ(m.headers["location"], "m/");
    auto idx = httpGet(s.url("/index.html"));
    EXPECT_EQ(idx.status, 301);
    EXPECT_EQ(idx.headers["location"], "./");
    // Ranges work on embedded files too: bytes 0 through 6 of "console.log(1)" are "console".
    auto js = httpGet(s.url("/app.js"), {"Range: bytes=0-6"});
    EXPECT_EQ(js.status, 206);
    EXPECT_EQ(js.body, "console");
    EXPECT_EQ(js.headers["content-type"], "text/javascript; charset=utf-8");
    auto missing = httpGet(s.url("/nope.js"));
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.body, "404 page not found\n");
}

// Each expected pair is a start and a length, not an inclusive end: "bytes=0-4" gives {0,5}. Ends
// past the size are clamped ("bytes=2-100" on 10 gives {2,8}), and long suffixes cover the whole
// file ("bytes=-30" gives {0,10}). Ranges that don't overlap are dropped while the others survive
// ("bytes=20-30,1-2" gives {1,2}). Only when none is left does parsing fail with no overlap.
// Malformed syntax, or a start after the end, gives plain "invalid range".
TEST(FileServing, ParseRange) {
    struct Case {
        const char* header;
        int64_t size;
        std::vector<std::pair<int64_t, int64_t>> want;  // start, length
        const char* err;
    };
    for (const auto& c : std::vector<Case>{
             {"", 10, {}, nullptr},
             {"bytes=0-4", 10, {{0, 5}}, nullptr},
             {"bytes=5-", 10, {{5, 5}}, nullptr},
             {"bytes=-3", 10, {{7, 3}}, nullptr},
             {"bytes=-30", 10, {{0, 10}}, nullptr},
             {"bytes=2-100", 10, {{2, 8}}, nullptr},
             {"bytes= 0-1 , 4-5", 10, {{0, 2}, {4, 2}}, nullptr},
             {"bytes=10-", 10, {}, "invalid range: failed to overlap"},
             {"bytes=20-30,40-", 10, {}, "invalid range: failed to overlap"},
             {"bytes=20-30,1-2", 10, {{1, 2}}, nullptr},
             {"bytes=5-2", 10, {}, "invalid range"},
             {"bytes=x-2", 10, {}, "invalid range"},
             {"bytes=--2", 10, {}, "invalid range"},
             {"items=0-1", 10, {}, "invalid range"},
             {"bytes=-0", 1024, {}, "invalid range: failed to overlap"},
             {"bytes=-0,0-1", 10, {{0, 2}}, nullptr},
             {"bytes=-5", 0, {}, "invalid range: failed to overlap"},
             {"bytes=0-", 0, {}, "invalid range: failed to overlap"},
             {"bytes=9-9", 10, {{9, 1}}, nullptr},
             {"bytes=0-0", 1, {{0, 1}}, nullptr},
         }) {
        auto got = parseRange(c.header, c.size);
        if (c.err) {
            ASSERT_FALSE(got) << c.header;
            EXPECT_EQ(got.error().message(), c.err) << c.header;
            // File serving decides on the kind, never on the text.
            EXPECT_EQ(got.error().is(kErrRangeNoOverlap), std::string_view(c.err) != "invalid range") << c.header;
            continue;
        }
        ASSERT_TRUE(got) << c.header;
        std::vector<std::pair<int64_t, int64_t>> pairs;
        for (auto& ra : *got) pairs.emplace_back(ra.start, ra.length);
        EXPECT_EQ(pairs, c.want) << c.header;
    }
}

// The first table checks that httpDate and parseHTTPDate round-trip, from the epoch up to the last
// second of year 9999. The second table reads only: the older weekday-and-dashes form and the
// asctime-style form give the same seconds. A zone other than GMT, an out-of-range day, month or
// hour, trailing text and empty input all give nullopt.
TEST(FileServing, HTTPDates) {
    struct Written {
        int64_t unix;
        const char* text;
    };
    for (const auto& c : std::vector<Written>{
             {0, "Thu, 01 Jan 1970 00:00:00 GMT"},
             {1136214245, "Mon, 02 Jan 2006 15:04:05 GMT"},
             {1709164800, "Thu, 29 Feb 2024 00:00:00 GMT"},
             {253402300799, "Fri, 31 Dec 9999 23:59:59 GMT"},
         }) {
        EXPECT_EQ(httpDate(c.unix), c.text);
        EXPECT_EQ(parseHTTPDate(c.text), c.unix) << c.text;
    }
    struct Read {
        const char* text;
        std::optional<int64_t> want;
    };
    for (const auto& c : std::vector<Read>{
             {"Monday, 02-Jan-06 15:04:05 GMT", 1136214245},
             {"Mon Jan  2 15:04:05 2006", 1136214245},
             {"Thursday, 01-Jan-70 00:00:00 GMT", 0},
             {"Wednesday, 01-Jan-69 00:00:00 GMT", -31536000},  // two-digit years from 69 are 19xx
             {"Mon, 02 Jan 2006 15:04:05 CET", std::nullopt},
             {"Mon, 32 Jan 2006 15:04:05 GMT", std::nullopt},
             {"Mon, 02 Foo 2006 15:04:05 GMT", std::nullopt},
             {"Mon, 02 Jan 2006 24:00:00 GMT", std::nullopt},
             {"Mon, 02 Jan 2006 15:04:05 GMT and more", std::nullopt},
             {"yesterday", std::nullopt},
             {"", std::nullopt},
         })
        EXPECT_EQ(parseHTTPDate(c.text), c.want) << c.text;
}

// The extension is matched without regard to case, and a dot in a folder name does not count as an
// extension. When no pattern matches, detectContentType falls back to text/plain for readable text
// and to octet-stream for binary bytes.
TEST(FileServing, ContentTypes) {
    EXPECT_EQ(contentTypeByExtension("a/B.JPG"), "image/jpeg");
    EXPECT_EQ(contentTypeByExtension("clip.mp4"), "video/mp4");
    EXPECT_EQ(contentTypeByExtension("dir.d/noext"), "");
    EXPECT_EQ(detectContentType("GIF89a..."), "image/gif");
    EXPECT_EQ(detectContentType("  <html><body>"), "text/html; charset=utf-8");
    EXPECT_EQ(detectContentType("plain words"), "text/plain; charset=utf-8");
    EXPECT_EQ(detectContentType(std::string("\x00\x01\x02", 3)), "application/octet-stream");
    EXPECT_EQ(detectContentType(std::string("\x00\x00\x00\x18" "ftypmp42\x00\x00\x00\x00mp42isom", 24)), "video/mp4");
}
