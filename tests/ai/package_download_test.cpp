// Resumable package download against a loopback server: what is asked for,
// what ends up in the file, and the totals and digests reported.
#include <gtest/gtest.h>

#include "ai/package_download.hpp"
#include "ai/package_fixture.hpp"

namespace selvane::ai {
namespace {

using namespace selvane::testing;

// 5000 bytes cycling through a to z, so a chunk placed at the wrong offset changes the content and
// its digest.
std::string archiveBytes() {
    std::string s;
    for (int i = 0; i < 5000; ++i) s.push_back(static_cast<char>('a' + i % 26));
    return s;
}

// Each case sets the existing file, the resume record's total and the server's replies. It then
// checks the Range header of every request, the final file, the size and digest returned, and the
// last progress report.
TEST(PackageDownload, ResumesRestartsOrSkipsAsTheFileAndServerSay) {
    const std::string full = archiveBytes();
    struct Case {
        std::string name;
        std::string before;       // file content before the run ("" = none)
        int64_t knownTotal;       // resume record's total
        PackageServer::Handler handler;
        std::vector<std::string> wantRanges;  // Range header of each request, "-" for none
        std::string wantFile;
        int64_t wantLastTotal;
        std::string wantError;  // empty: success
    };
    // With no record, a complete file can only be recognised by its digest matching pkg's sha256,
    // so no request is made. A 206 with total "*" adds the 4000-byte body to the 1000 already
    // held, giving 5000, and with no length at all the total is -1. A record of 9999 that differs
    // from the size leads to a ranged request. A 416 against the wrong 6000 bytes leads to one
    // retry without Range. A record equal to the size is trusted without a digest check.
    std::vector<Case> cases = {
        {"fresh download", "", 0, [&](const SeenRequest& r) { return rangedFile(r, full); }, {"-"}, full, 5000, ""},
        {"complete file, no record: no request", full, 0, nullptr, {}, full, 5000, ""},
        {"partial file continues with a range", full.substr(0, 1000), 0,
         [&](const SeenRequest& r) { return rangedFile(r, full); }, {"bytes=1000-"}, full, 5000, ""},
        {"206 with an unknown total adds the length", full.substr(0, 1000), 0,
         [&](const SeenRequest&) { return CannedReply{206, full.substr(1000), {"Content-Range: bytes 1000-4999/*"}}; },
         {"bytes=1000-"}, full, 5000, ""},
        {"206 without any length", full.substr(0, 1000), 0,
         [&](const SeenRequest&) {
             return CannedReply{206, full.substr(1000), {"Content-Range: bytes 1000-4999/*"}, true};
         },
         {"bytes=1000-"}, full, -1, ""},
        {"200 to a ranged request rewrites the file", full.substr(0, 1000), 0,
         [&](const SeenRequest&) { return CannedReply{200, full}; }, {"bytes=1000-"}, full, 5000, ""},
        {"416 with the right file is success", full, 9999,
         [&](const SeenRequest&) { return CannedReply{416, ""}; }, {"bytes=5000-"}, full, 5000, ""},
        {"416 with a wrong file deletes and downloads once", std::string(6000, 'x'), 0,
         [&](const SeenRequest& r) { return rangedFile(r, full); }, {"bytes=6000-", "-"}, full, 5000, ""},
        {"416 twice fails", std::string(6000, 'x'), 0, [&](const SeenRequest&) { return CannedReply{416, ""}; },
         {"bytes=6000-", "-"}, "", 0, "download package failed: HTTP 416"},
        {"record total equal to the size: no request even when wrong", std::string(5000, 'x'), 5000, nullptr, {},
         std::string(5000, 'x'), 5000, ""},
        {"404", "", 0, [&](const SeenRequest&) { return CannedReply{404, "no"}; }, {"-"}, "", 0,
         "download package failed: HTTP 404"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        PackageServer server;
        server.handle(c.handler);
        std::string path = dir / "tmp/model_cache-pkg.tar.gz";
        if (!c.before.empty()) writeAllText(path, c.before);
        // Every case expects the digest of full, so a file that ends up as anything else can only
        // pass through the trusted-record case.
        ModelPackageInfo pkg{"model_cache", "", server.url("/pkg.tar.gz"), sha256Of(full), "", ""};
        std::vector<std::pair<int64_t, int64_t>> reports;
        auto r = downloadModelPackageToPath(Context::background(), path, c.knownTotal,
                                            [&](int64_t d, int64_t t) { reports.push_back({d, t}); }, pkg);
        std::vector<std::string> ranges;
        // The fixture server stores header names in lower case, and "-" marks a request sent
        // without Range.
        for (auto& s : server.seen()) ranges.push_back(s.headers.count("range") ? s.headers.at("range") : "-");
        EXPECT_EQ(ranges, c.wantRanges);
        if (!c.wantError.empty()) {
            ASSERT_TRUE(r.err);
            EXPECT_EQ(r.err->message(), c.wantError);
            continue;
        }
        ASSERT_FALSE(r.err) << r.err->message();
        EXPECT_EQ(readAllText(path), c.wantFile);
        // bytes and sha256 describe the file as it ends up, which is why the 5000 x's are reported
        // as they are.
        EXPECT_EQ(r.got.bytes, static_cast<int64_t>(c.wantFile.size()));
        EXPECT_EQ(r.got.sha256, sha256Of(c.wantFile));
        ASSERT_FALSE(reports.empty());
        // The last report must have done equal to the file size and the expected total, which is
        // -1 when the server never gave a length.
        EXPECT_EQ(reports.back().first, static_cast<int64_t>(c.wantFile.size()));
        EXPECT_EQ(reports.back().second, c.wantLastTotal);
    }
}

// The 4 MiB body is cancelled at the first report that has any bytes. The partial file must
// remain, and the returned digest must match exactly the bytes written to it.
TEST(PackageDownload, CancelKeepsThePartialFileAndReturnsTheCancellation) {
    TempDir dir;
    PackageServer server;
    auto [ctx, cancel] = Context::withCancel(Context::background());
    std::string body(4 << 20, 'z');
    server.handle([&](const SeenRequest&) { return CannedReply{200, body}; });
    std::string path = dir / "pkg.tar.gz";
    ModelPackageInfo pkg{"runtime", "", server.url("/p"), sha256Of(body), "", ""};
    auto r = downloadModelPackageToPath(ctx, path, 0,
                                        [&](int64_t done, int64_t) {
                                            if (done > 0) cancel();
                                        },
                                        pkg);
    ASSERT_TRUE(r.err);
    EXPECT_TRUE(r.err->is(kErrCanceled)) << r.err->message();
    EXPECT_TRUE(fs::exists(path));
    EXPECT_LT(r.got.bytes, static_cast<int64_t>(body.size()));
    EXPECT_EQ(r.got.sha256, sha256Of(readAllText(path)));
}

// The total is the number after the slash with spaces allowed around it. "*", a total of 0, a
// header with no slash or a non-number part all give 0.
TEST(PackageDownload, ContentRangeTotal) {
    struct Case {
        std::string header;
        int64_t want;
    };
    for (auto& c : std::vector<Case>{{"bytes 1000-4999/5000", 5000},
                                     {" bytes 0-1/ 7 ", 7},
                                     {"bytes 1000-4999/*", 0},
                                     {"bytes */0", 0},
                                     {"5000", 0},
                                     {"a/b/c", 0}})
        EXPECT_EQ(parseContentRangeTotal(c.header), c.want) << c.header;
}

}  // namespace
}  // namespace selvane::ai
