/*
 * Tests the start-up helpers that read settings from the environment, pick and create the data
 * folder, lay out the fixed file names under it, open the desktop log file and create or read the
 * center node id. Most tests change variables through an EnvGuard and work inside a TempDir, so
 * each case sets every variable it depends on before calling resolveDataDir or resolveDataPaths.
 * The data folder is resolved from SELVANE_DATA_DIR, then XDG_CONFIG_HOME, then HOME, and the
 * layout from dataPathsUnder feeds both SetupDesktopFileLogging and resolveCenterNodeID.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "accounts/node_identity.hpp"
#include "app/process_env.hpp"
#include "core/environ.hpp"
#include "core/fs_paths.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "support/test_util.hpp"

using namespace selvane;
using namespace selvane::app;
using namespace selvane::accounts;
using selvane::testing::EnvGuard;
using selvane::testing::TempDir;
namespace fs = std::filesystem;

namespace {

// Reads the whole file into one string; when the file cannot be opened nothing is inserted and the
// result is empty.
std::string fileText(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

}  // namespace

TEST(Env, OrDefaultHelpers) {
    EnvGuard env;
    struct IntCase { std::optional<std::string> value; int64_t want; };
    // Whitespace is trimmed and parsing stops at the first non-digit, so " 8080abc " gives 8080.
    // Zero, negatives, non-numbers, blank, unset and values that overflow int64 all give the
    // default. 70000 is returned as is, so this helper does no port range check.
    for (auto c : {IntCase{"8080", 8080}, IntCase{" 8080abc ", 8080}, IntCase{"+8080", 8080}, IntCase{"0", 51345},
                   IntCase{"-1", 51345}, IntCase{"abc", 51345}, IntCase{std::nullopt, 51345}, IntCase{"", 51345},
                   IntCase{"99999999999999999999", 51345}, IntCase{"70000", 70000}}) {
        env.set("SELVANE_TEST_PORT", c.value);
        EXPECT_EQ(envOrDefaultInt("SELVANE_TEST_PORT", 51345), c.want) << c.value.value_or("<unset>");
    }
    env.set("SELVANE_TEST_HOST", " 192.168.1.5\t");
    EXPECT_EQ(envOrDefault("SELVANE_TEST_HOST", "0.0.0.0"), "192.168.1.5");
    // A value that is only whitespace counts as unset and yields the default.
    env.set("SELVANE_TEST_HOST", "   ");
    EXPECT_EQ(envOrDefault("SELVANE_TEST_HOST", "0.0.0.0"), "0.0.0.0");
}

TEST(DataDir, FromEnvironmentOrUserConfig) {
    EnvGuard env;
    TempDir tmp;
    // The value is trimmed before use, and missing parent folders are created along with the last
    // one.
    env.set("SELVANE_DATA_DIR", "  " + tmp.path + "/data/nested  ");
    auto dir = resolveDataDir();
    ASSERT_TRUE(dir) << dir.error().message();
    EXPECT_EQ(*dir, tmp.path + "/data/nested");
    struct stat st;
    ASSERT_EQ(::stat(dir->c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));

    // A blank SELVANE_DATA_DIR is skipped, so XDG_CONFIG_HOME with "/selvane" appended is used
    // next.
    env.set("SELVANE_DATA_DIR", "   ");
    env.set("XDG_CONFIG_HOME", tmp.path + "/xdg");
    EXPECT_EQ(resolveDataDir().value_or("?"), tmp.path + "/xdg/selvane");

    // With XDG_CONFIG_HOME unset the fallback is HOME plus "/.config/selvane", and that folder is
    // created too.
    env.set("XDG_CONFIG_HOME", std::nullopt);
    env.set("HOME", tmp.path + "/home");
    EXPECT_EQ(resolveDataDir().value_or("?"), tmp.path + "/home/.config/selvane");
    EXPECT_TRUE(fs::is_directory(tmp.path + "/home/.config/selvane"));

    // With no data dir, XDG_CONFIG_HOME or HOME set, resolution fails instead of guessing a
    // folder.
    env.set("HOME", std::nullopt);
    auto none = resolveDataDir();
    ASSERT_FALSE(none);
    EXPECT_TRUE(startsWith(none.error().message(), "resolve user config dir: ")) << none.error().message();
}

TEST(DataDir, FileInTheWayFails) {
    EnvGuard env;
    TempDir tmp;
    // A regular file where the folder should be makes the mkdir fail. The error prefix tells an
    // explicit SELVANE_DATA_DIR apart from a derived folder.
    std::ofstream(tmp.path + "/blocker") << "x";
    env.set("SELVANE_DATA_DIR", tmp.path + "/blocker");
    auto dir = resolveDataDir();
    ASSERT_FALSE(dir);
    EXPECT_TRUE(startsWith(dir.error().message(), "create SELVANE_DATA_DIR: mkdir ")) << dir.error().message();

    env.set("SELVANE_DATA_DIR", std::nullopt);
    env.set("XDG_CONFIG_HOME", tmp.path);
    std::ofstream(tmp.path + "/selvane") << "x";
    dir = resolveDataDir();
    ASSERT_FALSE(dir);
    EXPECT_TRUE(startsWith(dir.error().message(), "create data dir: ")) << dir.error().message();
}

TEST(DataPaths, NamedUnderTheRootOnce) {
    // The root is trimmed but keeps its trailing slash ("/data/"), while child paths are joined
    // without doubling it ("/data/library.db").
    DataPaths p = dataPathsUnder(" /data/ ");
    EXPECT_EQ(p.root, "/data/");
    EXPECT_EQ(p.database, "/data/library.db");
    EXPECT_EQ(p.thumbnails, "/data/thumbnails");
    EXPECT_EQ(p.desktopLog, "/data/logs/desktop.log");
    EXPECT_EQ(p.nodeIdentity, "/data/center-node-id.txt");
    EXPECT_EQ(p.ffmpegTools, "/data/ffmpeg-tools");
    EXPECT_EQ(p.pythonRuntimes, "/data/python-runtimes");
    // A blank root gives a layout whose empty() is true and whose every derived path is empty, not
    // a path relative to the working directory.
    DataPaths blank = dataPathsUnder("  ");
    EXPECT_TRUE(blank.empty());
    EXPECT_EQ(blank.database, "");
    EXPECT_EQ(blank.desktopLog, "");
}

TEST(DataPaths, ResolvedFolderIsOwnerOnly) {
    EnvGuard env;
    TempDir tmp;
    env.set("SELVANE_DATA_DIR", " " + tmp.path + "/data/nested ");
    auto paths = resolveDataPaths();
    ASSERT_TRUE(paths) << paths.error().message();
    EXPECT_EQ(paths->database, tmp.path + "/data/nested/library.db");
    struct stat st;
    ASSERT_EQ(::stat(paths->root.c_str(), &st), 0);
    // Only the permission bits are compared, and the resolved root must be 0700.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(DesktopLog, AppendsAcrossRunsOwnerOnly) {
    // With no data folder, setup succeeds and returns a closer that does nothing.
    auto noop = SetupDesktopFileLogging(dataPathsUnder("   "));
    ASSERT_TRUE(noop);
    (*noop)();

    TempDir tmp;
    // Two setups on the same folder must append to one file, so run 1's line comes before run 2's
    // and nothing is truncated.
    for (int run = 1; run <= 2; ++run) {
        auto closer = SetupDesktopFileLogging(dataPathsUnder(tmp.path));
        ASSERT_TRUE(closer) << closer.error().message();
        logf("log line of run {}", run);
        (*closer)();
        logf("after close of run {}", run);  // must not reach the file
    }
    std::string text = fileText(tmp.path + "/logs/desktop.log");
    auto first = text.find("log line of run 1");
    auto second = text.find("log line of run 2");
    ASSERT_NE(first, std::string::npos) << text;
    ASSERT_NE(second, std::string::npos) << text;
    EXPECT_LT(first, second);
    EXPECT_EQ(text.find("after close"), std::string::npos) << text;
    // "YYYY/MM/DD HH:MM:SS " prefix on every line.
    EXPECT_EQ(text[4], '/');
    // Only the first line's prefix is checked, at offsets 4 ('/'), 10 and 19 (spaces).
    EXPECT_EQ(text[10], ' ');
    EXPECT_EQ(text[19], ' ');
    struct stat st;
    ASSERT_EQ(::stat((tmp.path + "/logs").c_str(), &st), 0);
    // The log folder is created 0700 and the log file 0600.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat((tmp.path + "/logs/desktop.log").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(DesktopLog, UnwritableLogFolderFails) {
    TempDir tmp;
    // A file named "logs" blocks creating the log folder, and setup reports it rather than logging
    // elsewhere.
    std::ofstream(tmp.path + "/logs") << "x";
    auto closer = SetupDesktopFileLogging(dataPathsUnder(tmp.path));
    ASSERT_FALSE(closer);
    EXPECT_TRUE(startsWith(closer.error().message(), "create desktop log dir: ")) << closer.error().message();
}

TEST(LocalIPv4, IsEmptyOrDottedQuad) {
    std::string ip = localIPv4();
    // An empty result is accepted for hosts with no usable interface; otherwise it must be four
    // dot-separated parts and not a 127.x loopback address.
    if (ip.empty()) return;
    auto parts = split(ip, ".");
    ASSERT_EQ(parts.size(), 4u) << ip;
    EXPECT_NE(parts[0], "127");
}

TEST(NodeIdentity, CreatedOnceThenRead) {
    TempDir tmp;
    // The root given here is padded with spaces, and the id file must still land in the trimmed
    // folder.
    auto id = accounts::resolveCenterNodeID(dataPathsUnder(" " + tmp.path + " "));
    ASSERT_TRUE(id) << id.error().message();
    // A generated id is "edge-" plus 32 lowercase hex digits, 37 characters in all, stored with
    // one trailing newline.
    EXPECT_EQ(id->size(), 5u + 32u);
    EXPECT_TRUE(startsWith(*id, "edge-"));
    for (char c : id->substr(5)) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << *id;
    std::string path = tmp.path + "/center-node-id.txt";
    EXPECT_EQ(fileText(path), *id + "\n");
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(accounts::resolveCenterNodeID(dataPathsUnder(tmp.path)).value_or("?"), *id);

    // A hand-written id is trimmed and used as is; only its length is checked, not its form.
    std::ofstream(path, std::ios::trunc) << "  custom-node \n";
    EXPECT_EQ(accounts::resolveCenterNodeID(dataPathsUnder(tmp.path)).value_or("?"), "custom-node");
}

TEST(NodeIdentity, BrokenFileIsAnError) {
    TempDir tmp;
    std::string path = tmp.path + "/center-node-id.txt";
    EXPECT_EQ(accounts::resolveCenterNodeID(dataPathsUnder("  ")).error().message(), "data dir is empty");
    std::ofstream(path) << " \n";
    EXPECT_EQ(accounts::resolveCenterNodeID(dataPathsUnder(tmp.path)).error().message(), "read " + path + ": center node id is empty");
    // The limit is 128 characters: 129 is rejected and 128 is accepted.
    std::ofstream(path, std::ios::trunc) << std::string(129, 'a');
    EXPECT_EQ(accounts::resolveCenterNodeID(dataPathsUnder(tmp.path)).error().message(), "read " + path + ": center node id is too long");
    std::ofstream(path, std::ios::trunc) << std::string(128, 'a');
    EXPECT_EQ(accounts::resolveCenterNodeID(dataPathsUnder(tmp.path)).value_or("?"), std::string(128, 'a'));
}
