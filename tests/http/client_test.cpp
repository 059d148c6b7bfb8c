// The outbound client against a canned loopback server: the reply limit,
// the context ending a stalled transfer, and the download's digest.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "core/text.hpp"
#include "http/client.hpp"
#include "runtimeenv/loopback_server.hpp"
#include "support/test_util.hpp"

using namespace selvane;
using selvane::testing::LoopbackServer;
using selvane::testing::TempDir;
namespace fs = std::filesystem;

namespace {

// Deterministic filler: byte i is 'a' + (i*7 + i/251) mod 26, so i=0 gives 'a' and i=1 gives 'h',
// and the i/251 term shifts the cycle every 251 bytes so a cut or misplaced chunk changes the
// compared text.
std::string pattern(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
    return s;
}

// SHA-256 of the data as lower-case hex, to compare with the download's own digest.
std::string sha256Hex(const std::string& data) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
    return hexEncode(md, len);
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

TEST(HttpClient, ReplyIsCutAtTheLimitWithoutFailing) {
    LoopbackServer server;
    std::string body = pattern(300000);
    server.set("/big", {200, body});
    struct Case {
        size_t limit;
        bool truncated;
    };
    // Limits below the 300000-byte body cut it and set truncated; a limit equal to or above it
    // keeps the whole body unflagged, and no case is an error.
    for (auto c : std::vector<Case>{{1000, true}, {body.size() - 1, true}, {body.size(), false}, {1 << 20, false}}) {
        SCOPED_TRACE(c.limit);
        http::ClientRequest req;
        req.url = server.url("/big");
        req.replyLimit = c.limit;
        auto reply = http::fetch(Context::background(), req);
        EXPECT_FALSE(reply.err) << reply.err->message();
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.truncated, c.truncated);
        // min keeps the expected prefix within the body for the 1 MiB limit.
        EXPECT_EQ(reply.body, body.substr(0, std::min(c.limit, body.size())));
    }
}

TEST(HttpClient, CancelEndsAStalledTransferWithTheContextError) {
    LoopbackServer server;
    // Hold mode keeps the request open without replying until release is called.
    server.set("/held", {200, "", "", LoopbackServer::Mode::Hold});
    auto [ctx, cancel] = Context::withCancel(Context::background());
    std::thread canceler([&, cancel = cancel] {
        // Cancelling only once the server holds the request makes the transfer stall mid-way when
        // the context ends.
        server.waitHeld();
        cancel();
    });
    http::ClientRequest req;
    req.url = server.url("/held");
    auto reply = http::fetch(ctx, req);
    canceler.join();
    // The held request is let go only after fetch returned, so fetch could only end through the
    // context.
    server.release();
    ASSERT_TRUE(reply.err);
    EXPECT_TRUE(reply.err->is(kErrCanceled));
    EXPECT_EQ(reply.err->message(), "context canceled");
    // No status line arrived, so status stays 0.
    EXPECT_EQ(reply.status, 0);
}

TEST(HttpClient, DeadlineEndsAStalledTransferWithTheContextError) {
    LoopbackServer server;
    server.set("/held", {200, "", "", LoopbackServer::Mode::Hold});
    http::ClientRequest req;
    req.url = server.url("/held");
    struct Case {
        std::string name;
        bool download;
    };
    TempDir dir;
    for (const auto& c : std::vector<Case>{{"fetch", false}, {"download", true}}) {
        SCOPED_TRACE(c.name);
        // Each case gets its own 200 ms deadline, ended by the scoped cancel at the end of the
        // loop body.
        auto [ctx, cancel] = scoped(Context::withTimeout(Context::background(), std::chrono::milliseconds(200)));
        std::optional<Error> err;
        if (c.download) {
            auto got = http::download(ctx, req, dir / "held.bin");
            EXPECT_EQ(got.failedAt, http::DownloadStep::transfer);
            // Nothing arrived before the deadline, so no destination file was made even though the
            // failing step is the transfer.
            EXPECT_FALSE(got.fileCreated);
            err = got.err;
        } else {
            err = http::fetch(ctx, req).err;
        }
        ASSERT_TRUE(err);
        EXPECT_TRUE(err->is(kErrDeadlineExceeded));
        EXPECT_EQ(err->message(), "context deadline exceeded");
    }
    server.release();
}

TEST(HttpClient, AnEndedContextSendsNothing) {
    LoopbackServer server;
    server.set("/x", {200, "x"});
    auto [ctx, cancel] = Context::withCancel(Context::background());
    cancel();
    http::ClientRequest req;
    req.url = server.url("/x");
    auto reply = http::fetch(ctx, req);
    ASSERT_TRUE(reply.err);
    EXPECT_TRUE(reply.err->is(kErrCanceled));
    // A hit count of 0 shows no request reached the server.
    EXPECT_EQ(server.hits("/x"), 0);
}

TEST(HttpClient, DownloadHashesWhatItWrites) {
    TempDir dir;
    // Larger than any one chunk libcurl hands over, so the digest spans many writes.
    std::string content = pattern(5 << 20);
    std::string source = dir / "source.bin";
    std::ofstream(source, std::ios::binary) << content;
    LoopbackServer server;
    server.set("/file", {200, "", source});
    // A 302 to /file, which the download follows because followRedirects is set.
    server.set("/moved", {302, "", "", LoopbackServer::Mode::Redirect, server.url("/file")});
    for (std::string path : {"/file", "/moved"}) {
        SCOPED_TRACE(path);
        std::string dest = dir / "out.bin";
        http::ClientRequest req;
        req.url = server.url(path);
        req.followRedirects = true;
        // 0600 is the mode asked for the new file, checked below against the permission bits
        // alone.
        auto got = http::download(Context::background(), req, dest, 0600);
        // On success failedAt is none, and the digest, byte count and file contents all match the
        // source.
        ASSERT_EQ(got.failedAt, http::DownloadStep::none) << got.err->message();
        EXPECT_EQ(got.sha256, sha256Hex(content));
        EXPECT_EQ(got.written, static_cast<int64_t>(content.size()));
        EXPECT_TRUE(readFile(dest) == content);
        EXPECT_EQ(fs::status(dest).permissions() & fs::perms::all, static_cast<fs::perms>(0600));
        fs::remove(dest);
    }
}

TEST(HttpClient, DownloadFailuresSayWhereTheyStopped) {
    TempDir dir;
    std::string body = pattern(4096);
    LoopbackServer server;
    server.set("/short", {200, body, "", LoopbackServer::Mode::Short});
    server.set("/gone", {404, "not here"});
    struct Case {
        std::string path;
        http::DownloadStep step;
        bool fileCreated;
        std::string message;
    };
    for (const auto& c : std::vector<Case>{
             {"/gone", http::DownloadStep::status, false, "HTTP 404"},
             {"/short", http::DownloadStep::transfer, true, "got 4096 bytes, expected 4196"},
         }) {
        SCOPED_TRACE(c.path);
        std::string dest = dir / "out.bin";
        http::ClientRequest req;
        req.url = server.url(c.path);
        auto got = http::download(Context::background(), req, dest);
        EXPECT_EQ(got.failedAt, c.step);
        EXPECT_EQ(got.fileCreated, c.fileCreated);
        EXPECT_EQ(fs::exists(dest), c.fileCreated);
        ASSERT_TRUE(got.err);
        EXPECT_EQ(got.err->message(), c.message);
        // No digest is reported for a failed download.
        EXPECT_TRUE(got.sha256.empty());
        fs::remove(dest);
    }
}
