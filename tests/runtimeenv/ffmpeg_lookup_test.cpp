/*
 * Tests for how the ffmpeg tools are found and how the managed copy is kept installed. LookPath
 * checks the ready managed copy under the data directory first and the search path next. When
 * ffmpeg or ffprobe is missing it starts a background install, and it starts a new one only if ten
 * minutes have passed since the last attempt. PrepareManagedFFmpeg puts the managed bin/ first on
 * PATH, or starts an install. InspectManagedFFmpegState reports the status. The Lookup fixture
 * counts install starts by a log line, sets PATH to an empty directory and points the package at a
 * closed port, and TearDown waits for the install to go idle before it removes its hooks.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "core/environ.hpp"
#include "core/log.hpp"
#include "runtimeenv/ffmpeg.hpp"
#include "runtimeenv/fixtures.hpp"
#include "runtimeenv/loopback_server.hpp"

using namespace selvane;
using namespace selvane::runtimeenv;
using namespace selvane::testing;

namespace {

// A data directory of its own, an empty search path and a package whose
// address is a closed loopback port, so every install fails quickly.
class Lookup : public ::testing::Test {
protected:
    TempDir data;
    TempDir emptyBin;
    // PATH holds only an empty directory, so no tool is found on the search path unless a test
    // overrides it again.
    EnvOverride path{"PATH", emptyBin.path};
    std::function<void()> removeObserver;
    std::mutex mu;
    int starts = 0;

    void SetUp() override {
        // A closed loopback port makes each download attempt fail at connect time, so failed
        // installs end quickly.
        setManagedFFmpegPackageForTesting(
            testPackage("http://127.0.0.1:" + std::to_string(LoopbackServer::closedPort()) + "/x", std::string(64, 'a')));
        // An install start is counted when a log line begins with this marker; rfind(marker, 0) ==
        // 0 is the prefix test.
        std::string marker = "ffmpeg tools missing under " + root();
        removeObserver = addLogObserver([this, marker](const std::string& l) {
            if (l.rfind(marker, 0) == 0) {
                std::lock_guard lk(mu);
                ++starts;
            }
        });
    }
    void TearDown() override {
        // Waits for any background install to finish while the observer and the test clock and
        // package are still in place, before they are reset.
        waitInstallIdle(data.path);
        removeObserver();
        setManagedFFmpegClockForTesting(nullptr);
        setManagedFFmpegPackageForTesting(std::nullopt);
    }
    std::string root() { return data / "ffmpeg-tools/linux-x64"; }
    int startCount() {
        std::lock_guard lk(mu);
        return starts;
    }
    // Writes stub scripts with mode 0755 so that they count as executable files.
    void installStubs(const std::string& dir) {
        for (std::string t : {"ffmpeg", "ffprobe"}) {
            writeAll(dir + "/" + t, stubScript(t));
            fs::permissions(dir + "/" + t, static_cast<fs::perms>(0755));
        }
    }
    void makeManagedCopyReady() {
        fs::create_directories(root() + "/bin");
        installStubs(root() + "/bin");
        ASSERT_TRUE(writeManagedFFmpegManifest(root(), managedFFmpegSpecForCurrentPlatform()));
    }
};

}  // namespace

TEST_F(Lookup, MissStartsTheInstallOnlyForFFmpegTools) {
    // The padded name is trimmed; the error names "ffmpeg" and is kErrExecutableNotFound.
    auto miss = LookPath(dataPathsUnder(data.path), "  ffmpeg ");
    ASSERT_FALSE(miss);
    EXPECT_TRUE(miss.error().is(kErrExecutableNotFound));
    EXPECT_EQ(miss.error().message(), "exec: \"ffmpeg\": executable file not found in $PATH");
    // Returns the state after the install has finished; it failed because nothing listens on the
    // closed port.
    auto st = waitInstallIdle(data.path);
    EXPECT_EQ(startCount(), 1);
    EXPECT_EQ(st.status, "failed");
    EXPECT_TRUE(st.lastAttemptAt.has_value());
    EXPECT_EQ(st.lastError.rfind("download ffmpeg archive", 0), 0u) << st.lastError;

    TempDir other;
    // ffplay and a blank name start no install in a fresh data directory, since no attempt is
    // recorded there.
    EXPECT_FALSE(LookPath(dataPathsUnder(other.path), "ffplay"));
    EXPECT_FALSE(LookPath(dataPathsUnder(other.path), "   "));
    EXPECT_FALSE(InspectManagedFFmpegState(dataPathsUnder(other.path)).lastAttemptAt.has_value());
}

TEST_F(Lookup, ManagedCopyFirstThenSearchPath) {
    TempDir sys;
    installStubs(sys.path);
    // A directory that does not exist comes before the stubs, and the lookup skips it.
    EnvOverride p("PATH", "/nonexistent:" + sys.path);
    EXPECT_EQ(LookPath(dataPathsUnder(data.path), "ffprobe").value(), sys.path + "/ffprobe");
    EXPECT_EQ(startCount(), 0);  // found on the search path: no install

    makeManagedCopyReady();
    // Tool names are matched without regard to case, and a ready managed copy wins over the search
    // path.
    EXPECT_EQ(LookPath(dataPathsUnder(data.path), "FFPROBE").value(), root() + "/bin/ffprobe");
    EXPECT_EQ(LookPath(dataPathsUnder(data.path), "FFmpeg").value(), root() + "/bin/ffmpeg");
    EXPECT_EQ(managedFFmpegExecutablePath(dataPathsUnder(data.path), "ffplay"), std::nullopt);

    // A lost executable makes the copy not ready for both tools.
    fs::remove(root() + "/bin/ffmpeg");
    EXPECT_EQ(LookPath(dataPathsUnder(data.path), "ffprobe").value(), sys.path + "/ffprobe");
}

TEST_F(Lookup, TwentyConcurrentMissesStartOneInstall) {
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    // Twenty threads alternate between the two tool names; all of them fail to find a tool, but
    // only one install starts.
    for (int i = 0; i < 20; ++i)
        threads.emplace_back([&, i] {
            if (!LookPath(dataPathsUnder(data.path), i % 2 ? "ffmpeg" : "ffprobe")) ++failures;
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures.load(), 20);
    waitInstallIdle(data.path);
    EXPECT_EQ(startCount(), 1);
}

TEST_F(Lookup, RestartGapIsTenMinutes) {
    Time t0 = Time::parse("2024-05-01T10:00:00Z").value();
    Time now = t0;
    std::mutex clockMu;
    // The clock hook lets the test move time forward without waiting.
    setManagedFFmpegClockForTesting([&] {
        std::lock_guard lk(clockMu);
        return now;
    });
    auto setNow = [&](Time t) {
        std::lock_guard lk(clockMu);
        now = t;
    };
    auto pkg = managedFFmpegSpecForCurrentPlatform();
    ensureManagedFFmpegDownloadStarted(dataPathsUnder(data.path), pkg);
    EXPECT_EQ(waitInstallIdle(data.path).lastAttemptAt, t0);
    setNow(t0.add(std::chrono::minutes(9)));
    // Nine minutes after the first attempt no new install starts, and the last attempt time stays
    // at t0.
    ensureManagedFFmpegDownloadStarted(dataPathsUnder(data.path), pkg);
    EXPECT_EQ(waitInstallIdle(data.path).lastAttemptAt, t0);
    EXPECT_EQ(startCount(), 1);
    setNow(t0.add(std::chrono::minutes(10)));
    // Exactly ten minutes after the first attempt counts as enough, so a second install starts and
    // records the new time.
    ensureManagedFFmpegDownloadStarted(dataPathsUnder(data.path), pkg);
    EXPECT_EQ(waitInstallIdle(data.path).lastAttemptAt, t0.add(std::chrono::minutes(10)));
    EXPECT_EQ(startCount(), 2);
}

TEST_F(Lookup, PrepareWithReadyCopyPutsBinFirstOnPath) {
    makeManagedCopyReady();
    PrepareManagedFFmpeg(dataPathsUnder(data.path));
    EXPECT_EQ(envGet("PATH"), root() + "/bin:" + emptyBin.path);
    // The second call leaves PATH unchanged, because bin/ is already on it.
    PrepareManagedFFmpeg(dataPathsUnder(data.path));  // already there
    EXPECT_EQ(envGet("PATH"), root() + "/bin:" + emptyBin.path);
    EXPECT_EQ(startCount(), 0);
    EXPECT_EQ(InspectManagedFFmpegState(dataPathsUnder(data.path)).status, "ready");
}

TEST_F(Lookup, PrepareWithoutCopyStartsInstallEvenWithSystemFFmpeg) {
    TempDir sys;
    installStubs(sys.path);
    EnvOverride p("PATH", sys.path);
    EXPECT_EQ(InspectManagedFFmpegState(dataPathsUnder(data.path)).status, "missing");
    // With no managed copy an install starts even though ffmpeg is on the search path.
    PrepareManagedFFmpeg(dataPathsUnder(data.path));
    waitInstallIdle(data.path);
    EXPECT_EQ(startCount(), 1);
}

TEST_F(Lookup, WithoutDownloadAddressTheSearchPathToolsAreUsedAndReportedReady) {
    setManagedFFmpegPackageForTesting(testPackage("", std::string(64, 'a')));
    TempDir sys;
    installStubs(sys.path);
    EnvOverride p("PATH", sys.path);
    std::vector<std::string> lines;
    auto stop = addLogObserver([&](const std::string& l) {
        std::lock_guard lk(mu);
        lines.push_back(l);
    });
    // With no download address and both tools on the search path, this logs one line, starts no
    // install and reports ready with the search-path locations.
    PrepareManagedFFmpeg(dataPathsUnder(data.path));
    waitInstallIdle(data.path);
    stop();
    EXPECT_EQ(startCount(), 0);
    EXPECT_EQ(lines, (std::vector<std::string>{"ffmpeg download not configured; using " + sys.path + "/ffmpeg and " +
                                               sys.path + "/ffprobe from the search path"}));
    auto st = InspectManagedFFmpegState(dataPathsUnder(data.path));
    EXPECT_EQ(st.status, "ready");
    EXPECT_EQ(st.message, "ffmpeg / ffprobe 已安装，可直接使用。");
    EXPECT_EQ(st.ffmpegPath, sys.path + "/ffmpeg");
    EXPECT_EQ(st.ffprobePath, sys.path + "/ffprobe");
    EXPECT_FALSE(st.downloading);

    // Without the tools on the search path the download is still tried.
    EnvOverride none("PATH", emptyBin.path);
    EXPECT_EQ(InspectManagedFFmpegState(dataPathsUnder(data.path)).status, "missing");
    // With neither an address nor tools on the search path, an install is still started and
    // counted.
    PrepareManagedFFmpeg(dataPathsUnder(data.path));
    waitInstallIdle(data.path);
    EXPECT_EQ(startCount(), 1);
}

TEST(SearchPath, PrependExecutablePath) {
    struct Case {
        std::string path, dir, want;
    };
    // An empty PATH becomes just the directory, and the directory is trimmed. An entry that is the
    // same path after removing a trailing slash or "./" leaves PATH unchanged. A case variant is a
    // different entry, so the directory is prepended. A blank directory changes nothing.
    std::vector<Case> cases = {
        {"", "/opt/bin", "/opt/bin"},
        {"/usr/bin", "  /opt/bin ", "/opt/bin:/usr/bin"},
        {"/usr/bin:/opt/bin/", "/opt/bin", "/usr/bin:/opt/bin/"},
        {"/usr/bin:/opt/./bin", "/opt/bin", "/usr/bin:/opt/./bin"},
        {"/usr/bin:/OPT/bin", "/opt/bin", "/opt/bin:/usr/bin:/OPT/bin"},
        {"/usr/bin", "  ", "/usr/bin"},
    };
    for (auto& c : cases) {
        EnvOverride p("PATH", c.path);
        prependExecutablePath(c.dir);
        EXPECT_EQ(envGet("PATH"), c.want) << c.path << " + " << c.dir;
    }
    // "..", a trailing slash and relative paths, resolved against the working directory, are
    // normalized, but case is kept.
    EXPECT_TRUE(sameFilesystemPath("/a/b/../c/", "/a/c"));
    EXPECT_FALSE(sameFilesystemPath("/a/C", "/a/c"));
    EXPECT_TRUE(sameFilesystemPath("rel/x", fs::current_path().string() + "/rel/x"));
}

TEST_F(Lookup, MissInstallsInTheBackgroundAndThenFindsTheManagedCopy) {
    LoopbackServer server;
    std::string archive = toolsArchive("tar.xz");
    server.set("/ffmpeg.tar.xz", {200, archive});
    setManagedFFmpegPackageForTesting(testPackage(server.url("/ffmpeg.tar.xz"), sha256Hex(archive)));
    // The first lookup still fails; the install runs in the background and LookPath does not wait
    // for it.
    ASSERT_FALSE(LookPath(dataPathsUnder(data.path), "ffprobe"));
    auto st = waitInstallIdle(data.path);
    EXPECT_EQ(st.status, "ready");
    EXPECT_EQ(st.lastError, "");
    EXPECT_TRUE(st.installed);
    // A successful install puts the managed bin/ first on PATH, and later lookups find the managed
    // copy.
    EXPECT_EQ(envGet("PATH"), root() + "/bin:" + emptyBin.path);
    EXPECT_EQ(LookPath(dataPathsUnder(data.path), "ffprobe").value(), root() + "/bin/ffprobe");
    EXPECT_EQ(startCount(), 1);
}
