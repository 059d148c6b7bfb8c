/*
 * Tests for installing the managed ffmpeg tools from an archive served by a local loopback server.
 * installManagedFFmpegPackage downloads the archive, checks its declared length and SHA-256
 * digest, extracts only the ffmpeg and ffprobe files into bin/ and writes a manifest. It works
 * under the names root + ".0.download" and root + ".tmp", and neither may remain after success or
 * failure. The tests also check the retry count and retry log text, the exact failure messages,
 * how entries are filtered and what modes they get, the replacement of a stale install,
 * cancellation and deadlines. LogCapture records log lines for as long as it is in scope.
 */
#include <gtest/gtest.h>

#include <mutex>

#include "core/context.hpp"
#include "core/log.hpp"
#include "runtimeenv/ffmpeg.hpp"
#include "runtimeenv/fixtures.hpp"
#include "runtimeenv/loopback_server.hpp"

using namespace selvane;
using namespace selvane::runtimeenv;
using namespace selvane::testing;

namespace {

// Registers a log observer when constructed and removes it when destroyed; the mutex guards lines
// against observer calls that run at the same time as matching.
struct LogCapture {
    std::mutex mu;
    std::vector<std::string> lines;
    std::function<void()> remove;
    LogCapture() {
        remove = addLogObserver([this](const std::string& l) {
            std::lock_guard lk(mu);
            lines.push_back(l);
        });
    }
    // The observer's lambda captures this, so it has to be removed before the object goes away, or
    // later log lines would be written into freed memory.
    ~LogCapture() { remove(); }
    // Returns a copy of every captured line that contains part anywhere in it, taken under the
    // lock.
    std::vector<std::string> matching(const std::string& part) {
        std::lock_guard lk(mu);
        std::vector<std::string> out;
        for (auto& l : lines)
            if (l.find(part) != std::string::npos) out.push_back(l);
        return out;
    }
};

std::vector<std::string> listDir(const std::string& dir) {
    std::vector<std::string> out;
    // The order of directory_iterator is unspecified, so the names are sorted to give a stable
    // value to compare.
    for (auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

class Install : public ::testing::Test {
protected:
    TempDir tmp;
    LoopbackServer server;
    // The install root is a platform subdirectory of ffmpeg-tools, so the parent can be listed to
    // look for leftover staging names.
    std::string root() { return tmp / "ffmpeg-tools/linux-x64"; }
    Status install(const ffmpegPackageSpec& pkg) { return installManagedFFmpegPackage(Context::background(), root(), pkg); }
};

}  // namespace

TEST_F(Install, TarXZAndZipInstallExactlyTheTools) {
    // Each kind gets its own data directory, because a root that is already ready is not installed
    // again.
    for (std::string kind : {"tar.xz", "zip"}) {
        SCOPED_TRACE(kind);
        TempDir data;
        std::string archive = toolsArchive(kind);
        server.set("/tools", {200, archive});
        auto pkg = testPackage(server.url("/tools"), sha256Hex(archive), kind);
        std::string r = data / "ffmpeg-tools/linux-x64";
        ASSERT_TRUE(installManagedFFmpegPackage(Context::background(), r, pkg));
        // Only bin/ and the manifest end up in the root, and only the two tools end up in bin/.
        EXPECT_EQ(listDir(r), (std::vector<std::string>{"bin", "manifest.txt"}));
        EXPECT_EQ(listDir(r + "/bin"), (std::vector<std::string>{"ffmpeg", "ffprobe"}));
        EXPECT_EQ(readAll(r + "/bin/ffprobe"), stubScript("ffprobe"));
        EXPECT_NE(fs::status(r + "/bin/ffmpeg").permissions() & fs::perms::owner_exec, fs::perms::none);
        // The expected manifest is the one writeManagedFFmpegManifest writes for the same package
        // in a separate directory.
        EXPECT_EQ(readAll(r + "/manifest.txt"), [&] {
            TempDir m;
            EXPECT_TRUE(writeManagedFFmpegManifest(m.path, pkg));
            return readAll(m / "manifest.txt");
        }());
        EXPECT_EQ(listDir(data / "ffmpeg-tools"), (std::vector<std::string>{"linux-x64"}));  // no .tmp, no .download
        EXPECT_TRUE(managedFFmpegReady(r, pkg));
    }
}

TEST_F(Install, ReadyRootIsLeftAlone) {
    std::string archive = toolsArchive("tar.xz");
    server.set("/tools", {200, archive});
    auto pkg = testPackage(server.url("/tools"), sha256Hex(archive));
    ASSERT_TRUE(install(pkg));
    // The first install fetches the archive once; the second finds the root ready and sends no
    // request.
    ASSERT_EQ(server.hits("/tools"), 1);
    ASSERT_TRUE(install(pkg));
    EXPECT_EQ(server.hits("/tools"), 1);
}

TEST_F(Install, HTTPFailuresAreRetriedThreeTimes) {
    // A not-found status and a partial-content status are both treated as download failures.
    for (int status : {404, 206}) {
        SCOPED_TRACE(status);
        LogCapture logs;
        std::string path = "/status" + std::to_string(status);
        server.set(path, {status, "nope"});
        auto pkg = testPackage(server.url(path), sha256Hex("x"));
        auto st = install(pkg);
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().message(), "download ffmpeg archive failed: HTTP " + std::to_string(status));
        // Three requests means the first attempt plus two retries, and they are logged as (2/3)
        // and (3/3).
        EXPECT_EQ(server.hits(path), 3);
        auto retries = logs.matching("retry ffmpeg archive download");
        ASSERT_EQ(retries.size(), 2u);
        EXPECT_EQ(retries[0], "retry ffmpeg archive download (2/3) for " + server.url(path) +
                                  " after error: download ffmpeg archive failed: HTTP " + std::to_string(status));
        // 35 is the length of the prefix "retry ffmpeg archive download (3/3)"; the tail varies
        // with the URL.
        EXPECT_EQ(retries[1].substr(0, 35), "retry ffmpeg archive download (3/3)");
        EXPECT_FALSE(fs::exists(root() + ".0.download"));
        EXPECT_FALSE(fs::exists(root()));
    }
}

TEST_F(Install, VerificationFailures) {
    std::string archive = toolsArchive("tar.xz");
    std::string good = sha256Hex(archive);
    std::string bad(64, '0');
    server.set("/ok", {200, archive});
    // The expected message shows that this mode declares a length 100 bytes above the body it
    // sends.
    server.set("/short", {200, archive, "", LoopbackServer::Mode::Short});
    // Serves only half the archive and declares no length, so only the digest can catch the short
    // body.
    server.set("/nolen", {200, archive.substr(0, archive.size() / 2), "", LoopbackServer::Mode::NoLength});
    // Redirects to /ok, which is used after the table to show that redirects are followed.
    server.set("/moved", {302, "", "", LoopbackServer::Mode::Redirect, server.url("/ok")});
    // The archive holds ffmpeg but no ffprobe, and its digest is correct, so the failure comes
    // from the binary check.
    std::string noProbe = makeArchive("tar.xz", {{"x/ffmpeg", stubScript("ffmpeg")}});
    server.set("/noprobe", {200, noProbe});
    std::string none = makeArchive("zip", {{"x/readme", "r"}});
    server.set("/none", {200, none});

    struct Case {
        std::string path, kind, sha, want;
    };
    std::vector<Case> cases = {
        {"/ok", "tar.xz", bad, "ffmpeg archive sha256 mismatch: got " + good + " want " + bad},
        {"/short", "tar.xz", good,
         "write ffmpeg archive: got " + std::to_string(archive.size()) + " bytes, expected " +
             std::to_string(archive.size() + 100)},
        // Without a declared length an early end shows in the digest.
        {"/nolen", "tar.xz", good, "ffmpeg archive sha256 mismatch: got " +
                                        sha256Hex(archive.substr(0, archive.size() / 2)) + " want " + good},
        {"/noprobe", "tar.xz", sha256Hex(noProbe), "ffmpeg archive missing required binaries: ffprobe"},
        {"/none", "zip", sha256Hex(none), "ffmpeg archive missing required binaries: ffmpeg, ffprobe"},
        {"/ok", "rar", good, "unsupported ffmpeg archive kind: rar"},
    };
    // Every failure must remove both the download file and any partly built root.
    for (auto& c : cases) {
        SCOPED_TRACE(c.path + " " + c.kind);
        auto st = install(testPackage(server.url(c.path), c.sha, c.kind));
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().message(), c.want);
        EXPECT_FALSE(fs::exists(root() + ".0.download"));
        EXPECT_FALSE(fs::exists(root()));
    }
    // A redirect is followed; a digest in upper case with blanks still matches.
    auto upper = good;
    std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
    // The digest is upper case and padded with blanks; the install succeeds, so digests are
    // compared without regard to case or surrounding blanks.
    ASSERT_TRUE(install(testPackage(server.url("/moved"), "  " + upper + " ")));
    EXPECT_FALSE(fs::exists(root() + ".tmp"));
}

TEST_F(Install, OnlyRegularEntriesNamedByTheirLastElementReachBin) {
    // A link named ffprobe, a path that climbs out and a case variant: only
    // the regular files land, always directly in bin/.
    std::string archive = makeArchive("tar.xz", {{"a/ffprobe", "", 0777, ArchiveEntry::Symlink, "/etc/passwd"},
                                                 {"../../escape/ffmpeg", stubScript("ffmpeg"), 0644},
                                                 {"b/FFprobe", "upper"},
                                                 {"c/d/ffprobe", stubScript("ffprobe"), 04711}});
    server.set("/tools", {200, archive});
    ASSERT_TRUE(install(testPackage(server.url("/tools"), sha256Hex(archive))));
    // The symlink is skipped and so is FFprobe, whose case differs, so names are matched exactly;
    // ../../escape/ffmpeg lands as bin/ffmpeg by its last element, and bin/ffprobe comes from
    // c/d/ffprobe.
    EXPECT_EQ(listDir(root() + "/bin"), (std::vector<std::string>{"ffmpeg", "ffprobe"}));
    EXPECT_FALSE(fs::is_symlink(root() + "/bin/ffprobe"));
    EXPECT_EQ(readAll(root() + "/bin/ffprobe"), stubScript("ffprobe"));
    // Modes without an execute bit become 0755.
    EXPECT_EQ(fs::status(root() + "/bin/ffmpeg").permissions() & fs::perms::all, static_cast<fs::perms>(0755));
    // Set-id bits of an archive entry are dropped.
    EXPECT_EQ(fs::status(root() + "/bin/ffprobe").permissions() & fs::perms::mask, static_cast<fs::perms>(0711));
    // Nothing may be written above the temp directory by the entry that climbs out.
    EXPECT_FALSE(fs::exists(tmp / "escape"));
    EXPECT_FALSE(fs::exists(tmp.path + "/../escape/ffmpeg"));
}

TEST_F(Install, EmptyAddressFailsAtOnce) {
    auto st = install(testPackage("", ""));
    ASSERT_FALSE(st);
    // The message names the platform and the asset index, and no ffmpeg-tools directory is created
    // before the failure.
    EXPECT_EQ(st.error().message(), "ffmpeg download address not configured for linux-x64 (asset 0)");
    EXPECT_FALSE(fs::exists(tmp / "ffmpeg-tools"));
}

TEST_F(Install, StaleInstallIsReplacedAndTempLeftoversCleared) {
    std::string archive = toolsArchive("zip");
    server.set("/tools", {200, archive});
    // An old install with an unknown tool, and a staging directory left over from an earlier run.
    fs::create_directories(root() + "/bin");
    writeAll(root() + "/bin/old-tool", "old");
    writeAll(root() + ".tmp/bin/leftover", "x");
    ASSERT_TRUE(install(testPackage(server.url("/tools"), sha256Hex(archive), "zip")));
    // bin/ is replaced as a whole, so old-tool is gone rather than merged with the new files.
    EXPECT_EQ(listDir(root() + "/bin"), (std::vector<std::string>{"ffmpeg", "ffprobe"}));
    EXPECT_FALSE(fs::exists(root() + ".tmp"));
}

TEST_F(Install, CanceledContextStopsTheDownload) {
    std::string archive = toolsArchive("tar.xz");
    server.set("/tools", {200, archive});
    auto [ctx, cancel] = Context::withCancel(Context::background());
    // The context is canceled before the call, so the install has to report cancellation instead
    // of downloading.
    cancel();
    auto st = installManagedFFmpegPackage(ctx, root(), testPackage(server.url("/tools"), sha256Hex(archive)));
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().is(kErrCanceled)) << st.error().message();
}

TEST_F(Install, DeadlineEndsAStalledDownloadWithTheContextError) {
    // The server never answers; only the context's deadline can end it, and
    // every attempt must report the context's own error.
    server.set("/stalled", {200, "", "", LoopbackServer::Mode::Hold});
    LogCapture logs;
    // 300 ms is the only bound on the held request.
    auto [ctx, cancel] = Context::withTimeout(Context::background(), std::chrono::milliseconds(300));
    auto st = installManagedFFmpegPackage(ctx, root(), testPackage(server.url("/stalled"), std::string(64, 'a')));
    // Releases the timeout context once the call returns.
    cancel();
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().is(kErrDeadlineExceeded)) << st.error().message();
    EXPECT_EQ(st.error().message(), "download ffmpeg archive: context deadline exceeded");
    auto retries = logs.matching("retry ffmpeg archive download");
    // Deadline failures are retried like any other failure, so two retries are still logged, each
    // one failing at once with the context error.
    ASSERT_EQ(retries.size(), 2u);
    for (auto& line : retries)
        EXPECT_TRUE(line.ends_with("after error: download ffmpeg archive: context deadline exceeded")) << line;
}

TEST_F(Install, UnreadableZipEntryIsAnOpenError) {
    // The central directory is intact but the first entry's local header is
    // not: the entry cannot be opened.
    std::string archive = makeArchive("zip", {{"x/ffmpeg", stubScript("ffmpeg")}, {"x/ffprobe", stubScript("ffprobe")}});
    // The zip local file header signature begins the first entry, so overwriting byte 2 corrupts
    // that entry's header.
    ASSERT_EQ(archive.substr(0, 4), std::string("PK\x03\x04", 4));
    archive[2] = 'X';
    std::string path = tmp / "broken.zip";
    writeAll(path, archive);
    // The address is never used, because the test calls extraction directly on the file.
    auto pkg = testPackage("http://127.0.0.1:1/unused", sha256Hex(archive), "zip");
    // Skips the download and digest steps and extracts the broken zip straight into a staging
    // directory.
    auto st = extractManagedFFmpegZip(path, tmp / "staging", pkg.Assets.at(0));
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().message().starts_with("open ffmpeg zip entry: ")) << st.error().message();
}
