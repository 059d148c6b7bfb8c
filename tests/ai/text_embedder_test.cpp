/*
 * Exercises PythonTextEmbedder against a per-test data directory whose managed Python is a shell
 * script that runs /usr/bin/python3 with the title_stubs packages on PYTHONPATH and exports a log
 * path and a pid-file path. The tests read the log's line count as the number of helper runs, and
 * poll the pid file to time a cancellation. Together they cover dedupe and per-model caching,
 * cancellation, the error prefix for each failure cause, and the cache key and dedupe helpers on
 * their own. SetUp must run before an embedder is built, because the embedder takes the runtime
 * location from the data paths.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <thread>

#include "ai/readiness.hpp"
#include "ai/text_embedder.hpp"
#include "core/data_paths.hpp"
#include "core/fs_paths.hpp"
#include "support/test_util.hpp"

namespace selvane::ai {
namespace {

namespace fs = std::filesystem;

// The stand-in packages next to this file (ctest runs from the build folder,
// which a relative __FILE__ is relative to).
fs::path stubDir() { return fs::absolute(fs::path(__FILE__)).parent_path() / "title_stubs"; }

// A file that cannot be opened yields an empty string rather than an error.
std::string readAll(const fs::path& p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Counts newline characters only, so a last line without a trailing newline is not counted; the
// tests compare the result with 1 to mean a single helper run.
size_t lineCount(const fs::path& p) {
    std::string s = readAll(p);
    return static_cast<size_t>(std::count(s.begin(), s.end(), '\n'));
}

// A data directory whose managed runtime is a wrapper around this machine's
// Python with the stand-in packages on its path.
class TitleEmbedder : public ::testing::Test {
protected:
    // Fails early if the title_stubs folder is not next to this source file. The log and pid-file
    // paths must be set before installRuntime, because the script embeds both paths when it is
    // written.
    void SetUp() override {
        ASSERT_TRUE(fs::exists(stubDir() / "transformers")) << stubDir();
        paths = dataPathsUnder(dir.path);
        log = fs::path(dir.path) / "stub-runs.log";
        pidFile = fs::path(dir.path) / "stub.pid";
        installRuntime(stubDir().string());
    }
    // Writes the runtime's python as a /bin/sh script that exports PYTHONPATH and the two stub
    // paths, then execs the system python3 with the same arguments; chmod makes it runnable.
    // Calling it again overwrites the script, which lets a case swap the package folder.
    void installRuntime(const std::string& packages) {
        std::string python = managedRuntimePythonForDataDir(paths);
        ASSERT_TRUE(mkdirAll(fs::path(python).parent_path().string(), 0755));
        std::ofstream out(python);
        out << "#!/bin/sh\nexport PYTHONPATH='" << packages << "'\nexport TITLE_STUB_LOG='" << log.string()
            << "'\nexport TITLE_STUB_PIDFILE='" << pidFile.string() << "'\nexec /usr/bin/python3 \"$@\"\n";
        out.close();
        ::chmod(python.c_str(), 0755);
    }
    // Files of the runtime folder other than the helper and the cache.
    std::vector<std::string> strayFiles() {
        // After any call, whether it succeeds, fails or is canceled, the tests expect this list to
        // be empty, so no temporary file may be left in title-runtime.
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(fs::path(dir.path) / "title-runtime")) {
            std::string name = e.path().filename().string();
            if (name != "embedder.py" && name != "cache") out.push_back(name);
        }
        return out;
    }

    // Holds the data paths, the log and the pid file for a single test.
    selvane::testing::TempDir dir{"selvane-embedder"};
    DataPaths paths;
    fs::path log, pidFile;
};

TEST_F(TitleEmbedder, EmbedsEachTextOnceAndThenReadsTheCache) {
    PythonTextEmbedder embedder(paths);
    // Trimming makes the first two texts equal and the blank one is dropped, so the map holds two
    // entries keyed by the trimmed text.
    auto first = embedder.EmbedTexts(Context::background(), {" 纸牌屋 ", "纸牌屋", "", "Inception"});
    ASSERT_TRUE(first) << first.error().message();
    ASSERT_EQ(first->size(), 2u);
    const auto& v = first->at("纸牌屋");
    ASSERT_EQ(v.size(), 3u);
    // The vector has unit length, and the ratio checked next equals the title's character count,
    // which shows the helper received the trimmed text.
    EXPECT_NEAR(v[0] * v[0] + v[1] * v[1] + v[2] * v[2], 1.0, 1e-9);
    EXPECT_NEAR(v[1] / v[0], 3.0, 1e-9);  // three characters
    // Both distinct texts went through a single helper run.
    EXPECT_EQ(lineCount(log), 1u);
    EXPECT_TRUE(fs::exists(embedder.cachePath(kTitleEmbeddingModel, "纸牌屋")));
    EXPECT_TRUE(strayFiles().empty());

    // Same texts in another order and without the blank: every answer comes from the cache files,
    // so the map is equal and the log still has one line.
    auto again = embedder.EmbedTexts(Context::background(), {"Inception", "纸牌屋"});
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(*again, *first);
    EXPECT_EQ(lineCount(log), 1u) << "cached texts started a helper run";
}

TEST_F(TitleEmbedder, CacheOfAnotherModelIsAMissAndIsReplaced) {
    PythonTextEmbedder embedder(paths);
    // The test relies on the stored entry recording its model: after the rename, the file sits at
    // our key's path yet still counts as a miss.
    ASSERT_TRUE(embedder.saveCachedEmbedding("other-model", "Up", {9, 9}));
    // Written under the other model's key; move it where ours is looked up.
    fs::create_directories(fs::path(embedder.cachePath(kTitleEmbeddingModel, "Up")).parent_path());
    fs::rename(embedder.cachePath("other-model", "Up"), embedder.cachePath(kTitleEmbeddingModel, "Up"));
    // A miss starts exactly one helper run and overwrites the file, which then decodes to the
    // fresh vector.
    auto got = embedder.EmbedTexts(Context::background(), {"Up"});
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(lineCount(log), 1u);
    auto cached = embedder.loadCachedEmbedding(kTitleEmbeddingModel, "Up");
    // The load returns a Result wrapping an optional, so both layers are checked: no error, and a
    // hit.
    ASSERT_TRUE(cached && *cached);
    EXPECT_EQ(**cached, got->at("Up"));

    // A cache file that does not decode fails the call until it is replaced.
    std::ofstream(embedder.cachePath(kTitleEmbeddingModel, "Up")) << "{broken";
    // Unlike a model mismatch, a file that does not decode is not treated as a miss; the call
    // fails with the decode prefix.
    auto broken = embedder.EmbedTexts(Context::background(), {"Up"});
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().message().rfind("decode title embedding cache: ", 0), 0u) << broken.error().message();
}

TEST_F(TitleEmbedder, CancelKillsTheHelperAndReturnsTheCancellation) {
    PythonTextEmbedder embedder(paths);
    // withCancel returns a child context and its cancel function; a copy of the function is called
    // from another thread.
    auto [ctx, cancel] = Context::withCancel(Context::background());
    // The thread waits until the helper has written a non-empty pid file, so the cancel lands
    // while the helper is running, not before it starts.
    std::thread canceller([&, cancel = cancel] {
        while (!fs::exists(pidFile) || readAll(pidFile).empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        cancel();
    });
    auto got = embedder.EmbedTexts(ctx, {"slow"});
    canceller.join();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind(), &kErrCanceled);
    EXPECT_EQ(got.error().message(), "context canceled");
    pid_t pid = std::stoi(readAll(pidFile));
    // Signal 0 only checks that the process exists; -1 shows the helper did not outlive the
    // cancellation.
    EXPECT_EQ(::kill(pid, 0), -1);
    EXPECT_TRUE(strayFiles().empty());
    // A canceled text leaves no cache entry.
    EXPECT_FALSE(fs::exists(embedder.cachePath(kTitleEmbeddingModel, "slow")));
}

TEST_F(TitleEmbedder, FailuresNameTheirCause) {
    struct Case {
        std::string name;
        std::function<void()> arrange;
        std::vector<std::string> texts;
        std::string prefix;
        std::string contains;
    };
    // Each case breaks one thing: the text fail makes the helper report an error, a PYTHONPATH of
    // the temp dir hides the packages so verification fails, and deleting the python file makes
    // the runtime unavailable. The last case shows that texts which trim to nothing still check
    // the runtime.
    const Case cases[] = {
        {"helper fails", [] {}, {"fail"}, "title embedding runtime python=", "stub model cannot embed fail"},
        {"packages missing", [this] { installRuntime(dir.path); }, {"Up"}, "verify title runtime: ",
         "当前不会在运行时自动安装依赖"},
        {"no runtime", [this] { fs::remove(managedRuntimePythonForDataDir(paths)); }, {"Up"},
         "title runtime unavailable: ", ""},
        {"blank texts still check the runtime", [this] { fs::remove(managedRuntimePythonForDataDir(paths)); },
         {" ", ""}, "title runtime unavailable: ", ""},
    };
    for (const auto& c : cases) {
        // Reinstalling first undoes the previous case's arrange step, so no case depends on the
        // one before it.
        installRuntime(stubDir().string());
        c.arrange();
        PythonTextEmbedder embedder(paths);
        auto got = embedder.EmbedTexts(Context::background(), c.texts);
        ASSERT_FALSE(got) << c.name;
        EXPECT_EQ(got.error().message().rfind(c.prefix, 0), 0u) << c.name << ": " << got.error().message();
        // An empty contains always matches, because find of an empty string returns 0.
        EXPECT_NE(got.error().message().find(c.contains), std::string::npos) << c.name;
        EXPECT_TRUE(strayFiles().empty()) << c.name;
    }
}

// Unlike the blank-texts case, an empty list returns an empty map without creating the
// title-runtime folder.
TEST_F(TitleEmbedder, EmptyListTouchesNothing) {
    PythonTextEmbedder embedder(paths);
    auto got = embedder.EmbedTexts(Context::background(), {});
    ASSERT_TRUE(got);
    EXPECT_TRUE(got->empty());
    EXPECT_FALSE(fs::exists(fs::path(dir.path) / "title-runtime"));
}

TEST(TitleEmbedderCache, KeyAndDedupe) {
    // Keys trim the text and depend on the model, and they are 64 characters long. Dedupe trims,
    // drops blanks and keeps the first occurrence of each text in order.
    EXPECT_EQ(buildTextEmbeddingCacheKey("m", " x "), buildTextEmbeddingCacheKey("m", "x"));
    EXPECT_NE(buildTextEmbeddingCacheKey("m", "x"), buildTextEmbeddingCacheKey("n", "x"));
    EXPECT_EQ(buildTextEmbeddingCacheKey("m", "x").size(), 64u);
    EXPECT_EQ(dedupeTitleTexts({" 纸牌屋 ", "纸牌屋", "", "Up", " "}), (std::vector<std::string>{"纸牌屋", "Up"}));
}

}  // namespace
}  // namespace selvane::ai
