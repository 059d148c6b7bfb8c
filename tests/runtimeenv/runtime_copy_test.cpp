/*
 * Exercises copying the bundled Python runtime from an executable folder into a versioned install
 * under the data directory and switching the active pointer to it. The fixture builds a source
 * tree with an interpreter, a directory symlink, a file symlink and a manifest, and swaps in an
 * FFmpeg package with an empty address, so the FFmpeg preparation that prepareBundledRuntimeEnvAt
 * also starts fails at once. The tests cover what the copy contains, when a new copy is made, what
 * happens with no bundled runtime, and that a source without an interpreter leaves the old pointer
 * unchanged.
 */
#include <gtest/gtest.h>

#include "runtimeenv/fixtures.hpp"
#include "runtimeenv/install_roots.hpp"
#include "runtimeenv/bundled_runtime.hpp"

using namespace selvane;
using namespace selvane::runtimeenv;
using namespace selvane::testing;

namespace {

// An executable folder with a bundled runtime, and a data directory whose
// FFmpeg install fails at once (no address), contacting nobody.
class RuntimeCopy : public ::testing::Test {
protected:
    TempDir exeDir;
    TempDir data;
    // The bundled runtime sits at python-runtimes/shared-runtime below the executable folder.
    std::string source() { return exeDir / "python-runtimes/shared-runtime"; }

    void SetUp() override {
        setManagedFFmpegPackageForTesting(testPackage("", ""));
        writeAll(source() + "/venv/bin/python", "#!/bin/sh\n");
        fs::permissions(source() + "/venv/bin/python", static_cast<fs::perms>(0755));
        writeAll(source() + "/venv/lib/python3.11/site-packages/pkg/__init__.py", "x = 1\n");
        // Both links are relative: lib64 names a directory and pyvenv.cfg a file, and the copy is
        // expected to keep the first as a link but turn the second into a regular file.
        fs::create_directory_symlink("lib", source() + "/venv/lib64");
        writeAll(source() + "/venv/real.cfg", "home = /usr/bin\n");
        fs::create_symlink("real.cfg", source() + "/venv/pyvenv.cfg");
        writeAll(source() + "/manifest.txt", "runtime=1\n");
    }
    void TearDown() override {
        // Waits for the background FFmpeg install before the package override is cleared and the
        // temporary folders are removed.
        waitInstallIdle(data.path);
        setManagedFFmpegPackageForTesting(std::nullopt);
    }
    std::vector<std::string> installs() {
        std::vector<std::string> out;
        // No install base yet means no installs, rather than a directory_iterator error.
        if (!fs::exists(ManagedRuntimeInstallBase(dataPathsUnder(data.path)))) return out;
        for (auto& e : fs::directory_iterator(ManagedRuntimeInstallBase(dataPathsUnder(data.path))))
            out.push_back(e.path().filename().string());
        return out;
    }
};

}  // namespace

TEST_F(RuntimeCopy, CopiesActivatesAndThenStaysPut) {
    ASSERT_TRUE(prepareBundledRuntimeEnvAt(dataPathsUnder(data.path), exeDir.path));
    auto ids = installs();
    ASSERT_EQ(ids.size(), 1u);
    // Install ids for runtimes are "runtime-<pid>-…", and the pointer holds the id plus a newline.
    EXPECT_EQ(ids[0].rfind("runtime-" + std::to_string(::getpid()) + "-", 0), 0u);
    EXPECT_EQ(readAll(ManagedRuntimePointerPath(dataPathsUnder(data.path))), ids[0] + "\n");
    std::string active = ManagedRuntimeRoot(dataPathsUnder(data.path));
    EXPECT_EQ(active, ManagedRuntimeInstallBase(dataPathsUnder(data.path)) + "/" + ids[0]);

    EXPECT_TRUE(fs::is_symlink(active + "/venv/lib64"));
    EXPECT_EQ(fs::read_symlink(active + "/venv/lib64"), "lib");
    EXPECT_FALSE(fs::is_symlink(active + "/venv/pyvenv.cfg"));  // a link to a file becomes the file
    EXPECT_EQ(readAll(active + "/venv/pyvenv.cfg"), "home = /usr/bin\n");
    EXPECT_EQ(readAll(active + "/venv/lib64/python3.11/site-packages/pkg/__init__.py"), "x = 1\n");
    EXPECT_EQ(readAll(active + "/manifest.txt"), "runtime=1\n");
    EXPECT_NE(fs::status(active + "/venv/bin/python").permissions() & fs::perms::owner_exec, fs::perms::none);
    EXPECT_FALSE(fs::exists(active + ".tmp"));

    // Equal manifests and an interpreter: nothing more is copied.
    ASSERT_TRUE(prepareBundledRuntimeEnvAt(dataPathsUnder(data.path), exeDir.path));
    // Still one install: an equal manifest with an interpreter present makes no new copy.
    EXPECT_EQ(installs().size(), 1u);

    // A new bundled manifest makes a new copy.
    writeAll(source() + "/manifest.txt", "runtime=2\n");
    ASSERT_TRUE(prepareBundledRuntimeEnvAt(dataPathsUnder(data.path), exeDir.path));
    // The earlier install stays next to the new one, giving two folders.
    EXPECT_EQ(installs().size(), 2u);
    EXPECT_EQ(readAll(ManagedRuntimeRoot(dataPathsUnder(data.path)) + "/manifest.txt"), "runtime=2\n");
}

TEST_F(RuntimeCopy, SourceWithoutInterpreterStopsTheStart) {
    fs::remove(source() + "/venv/bin/python");
    // A pointer set beforehand shows that a failed preparation does not switch it.
    ASSERT_TRUE(WriteManagedInstallPointer(ManagedRuntimePointerPath(dataPathsUnder(data.path)), "runtime-old"));
    auto st = prepareBundledRuntimeEnvAt(dataPathsUnder(data.path), exeDir.path);
    ASSERT_FALSE(st);
    auto ids = installs();
    ASSERT_EQ(ids.size(), 1u);
    // The copy is still made, one install folder, but the interpreter check on that copy fails and
    // the pointer keeps its old id.
    EXPECT_EQ(st.error().message(), "bundled runtime install missing python interpreter: " +
                                        ManagedRuntimeInstallBase(dataPathsUnder(data.path)) + "/" + ids[0] + "/venv/bin/python");
    EXPECT_EQ(readAll(ManagedRuntimePointerPath(dataPathsUnder(data.path))), "runtime-old\n");
}

TEST_F(RuntimeCopy, WhetherToCopy) {
    std::string active = data / "active";
    // value() throws if the check itself returns an error.
    auto should = [&] { return shouldSyncBundledRuntime(source(), active).value(); };
    EXPECT_TRUE(should());  // active has no interpreter
    // A trailing slash still names the source itself, so nothing is copied.
    EXPECT_FALSE(shouldSyncBundledRuntime(source(), source() + "/").value());
    // An absent source never asks for a copy.
    EXPECT_FALSE(shouldSyncBundledRuntime(exeDir / "absent", active).value());
    writeAll(active + "/venv/bin/python", "");
    EXPECT_TRUE(should());  // no active manifest
    writeAll(active + "/manifest.txt", "runtime=1\n");
    EXPECT_FALSE(should());
    writeAll(active + "/manifest.txt", "runtime=0\n");
    // Manifests that differ in content ask for a copy.
    EXPECT_TRUE(should());
    fs::remove(source() + "/manifest.txt");
    EXPECT_FALSE(should());  // the source has no manifest
    fs::remove(active + "/venv/bin/python");
    EXPECT_TRUE(should());  // but a missing interpreter always copies
}

TEST_F(RuntimeCopy, NoBundledRuntimePreparesFFmpegOnly) {
    TempDir bare;
    // No FFmpeg on the search path either: the managed copy is fetched.
    EnvOverride path("PATH", bare.path);
    ASSERT_TRUE(prepareBundledRuntimeEnvAt(dataPathsUnder(data.path), bare.path));
    // An empty executable folder also counts as having no bundled runtime.
    ASSERT_TRUE(prepareBundledRuntimeEnvAt(dataPathsUnder(data.path), ""));
    EXPECT_TRUE(installs().empty());
    auto st = waitInstallIdle(data.path);
    EXPECT_EQ(st.status, "failed");
    // The failure comes from the empty address in the package override and names the platform and
    // the asset index.
    EXPECT_EQ(st.lastError, "ffmpeg download address not configured for linux-x64 (asset 0)");
}
