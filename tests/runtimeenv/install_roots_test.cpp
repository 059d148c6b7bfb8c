/*
 * Checks where managed Python runtimes and model caches live under a data directory and how a
 * ".active" pointer file picks the active install. Each kind has a legacy root, an install base of
 * versioned folders and a pointer file naming one of them. Resolution falls back to the legacy
 * root when the pointer is absent, blank, or would lead to anything but a folder strictly inside
 * the install base. Writing a pointer trims the id and refuses a blank one, leaving the old file
 * and no temporary behind.
 */
#include <gtest/gtest.h>

#include "runtimeenv/fixtures.hpp"
#include "runtimeenv/install_roots.hpp"

using namespace selvane;
using namespace selvane::runtimeenv;
using namespace selvane::testing;

TEST(InstallRoots, Layout) {
    EXPECT_EQ(ManagedRuntimeLegacyRoot(dataPathsUnder("/d")), "/d/python-runtimes/shared-runtime");
    EXPECT_EQ(ManagedRuntimeInstallBase(dataPathsUnder("/d")), "/d/python-runtimes/installs");
    EXPECT_EQ(ManagedRuntimePointerPath(dataPathsUnder("/d")), "/d/python-runtimes/shared-runtime.active");
    // The id is trimmed before it is joined to the install base.
    EXPECT_EQ(ManagedRuntimeVersionedRoot(dataPathsUnder("/d"), "  runtime-1-2 "), "/d/python-runtimes/installs/runtime-1-2");
    EXPECT_EQ(ManagedModelCacheLegacyRoot(dataPathsUnder("/d")), "/d/model-cache");
    EXPECT_EQ(ManagedModelCacheInstallBase(dataPathsUnder("/d")), "/d/model-cache-installs");
    EXPECT_EQ(ManagedModelCachePointerPath(dataPathsUnder("/d")), "/d/model-cache.active");
    EXPECT_EQ(ManagedModelCacheVersionedRoot(dataPathsUnder("/d"), "model-cache-1-2"), "/d/model-cache-installs/model-cache-1-2");
    EXPECT_EQ(bundledPythonPath("/r"), "/r/venv/bin/python");
}

TEST(InstallRoots, PointerResolution) {
    TempDir d;
    std::string base = ManagedRuntimeInstallBase(dataPathsUnder(d.path));
    std::string legacy = ManagedRuntimeLegacyRoot(dataPathsUnder(d.path));
    std::string upperBase = base;
    // The same path with only the "installs" segment upper-cased, to show that the inside-the-base
    // check is case-sensitive.
    upperBase.replace(upperBase.find("installs"), 8, "INSTALLS");
    struct Case {
        std::optional<std::string> content;
        std::string want;
    };
    // Plain ids resolve inside the base and an absolute path is kept only when it lies strictly
    // within it; the base itself, escapes through "..", and blank or absent pointers give the
    // legacy root.
    std::vector<Case> cases = {
        {"runtime-1-2\n", base + "/runtime-1-2"},
        {"../shared-runtime", legacy},
        {base, legacy},
        {base + "/runtime-9", base + "/runtime-9"},  // absolute inside the base; need not exist
        {upperBase + "/runtime-9", legacy},
        {"  \n\t", legacy},
        {std::nullopt, legacy},
        {"a/../../installs-x/r", legacy},
    };
    for (auto& c : cases) {
        // The pointer is removed each round so an absent case never sees the previous case's
        // content.
        fs::remove(ManagedRuntimePointerPath(dataPathsUnder(d.path)));
        if (c.content) writeAll(ManagedRuntimePointerPath(dataPathsUnder(d.path)), *c.content);
        EXPECT_EQ(ManagedRuntimeRoot(dataPathsUnder(d.path)), c.want) << c.content.value_or("<absent>");
    }
    writeAll(ManagedModelCachePointerPath(dataPathsUnder(d.path)), "model-cache-1-2\n");
    EXPECT_EQ(ManagedModelCacheRoot(dataPathsUnder(d.path)), ManagedModelCacheInstallBase(dataPathsUnder(d.path)) + "/model-cache-1-2");
}

TEST(InstallRoots, WritePointer) {
    TempDir d;
    std::string ptr = ManagedRuntimePointerPath(dataPathsUnder(d.path));
    ASSERT_TRUE(WriteManagedInstallPointer(ptr, "  runtime-1-2  "));
    EXPECT_EQ(readAll(ptr), "runtime-1-2\n");
    auto st = WriteManagedInstallPointer(ptr, "   ");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "empty install id");
    EXPECT_EQ(readAll(ptr), "runtime-1-2\n");
    // A refused write must not leave a ".tmp" sibling of the pointer behind.
    EXPECT_FALSE(fs::exists(ptr + ".tmp"));
    ASSERT_TRUE(WriteManagedInstallPointer(ptr, "runtime-3-4"));
    EXPECT_EQ(ManagedRuntimeRoot(dataPathsUnder(d.path)), ManagedRuntimeInstallBase(dataPathsUnder(d.path)) + "/runtime-3-4");
}

TEST(InstallRoots, NewInstallID) {
    std::string a = NewManagedInstallID("  ");
    std::string b = NewManagedInstallID("runtime");
    // Ids start with the trimmed prefix ("install" when blank), then the process id; the tail
    // differs between two calls with the same prefix.
    EXPECT_EQ(a.rfind("install-" + std::to_string(::getpid()) + "-", 0), 0u) << a;
    EXPECT_EQ(b.rfind("runtime-" + std::to_string(::getpid()) + "-", 0), 0u) << b;
    EXPECT_NE(NewManagedInstallID("x"), NewManagedInstallID("x"));
}
