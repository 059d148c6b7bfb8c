// Installing unpacked packages as new versioned folders and switching the
// pointer files only once an install is complete.
#include <gtest/gtest.h>

#include "ai/package_fixture.hpp"
#include "ai/package_install.hpp"
#include "runtimeenv/install_roots.hpp"

namespace selvane::ai {
namespace {

using namespace selvane::testing;

// Each case writes only the interpreter file (or, in the failing case, a file inside the venv)
// under the unpack folder "e", then checks which folder locateRuntimePackageRoot reports as the
// runtime root.
TEST(PackageInstall, FindsTheRuntimeRootWhereverThePackageKeepsIt) {
    struct Case {
        std::string name;
        std::string python;  // relative to the unpack folder; "" = none
        // An empty value means the unpack folder itself is the root; "!" means the lookup must
        // fail.
        std::string wantRoot;
    };
    std::vector<Case> cases = {
        {"top-level shared-runtime", "shared-runtime/venv/bin/python", "shared-runtime"},
        {"second candidate", "python-runtimes/shared-runtime/venv/bin/python", "python-runtimes/shared-runtime"},
        {"nested folder found by the walk", "pkg/deep/shared-runtime/venv/bin/python", "pkg/deep/shared-runtime"},
        {"venv at the top", "venv/bin/python", ""},
        {"venv without an interpreter", "shared-runtime/venv/lib/x", "!"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        // The folder layout is created by this one write alone, so no empty sibling folders exist
        // to mislead the lookup.
        writeAllText(dir / ("e/" + c.python), "py");
        auto root = locateRuntimePackageRoot(dir / "e");
        // This case has a venv folder but no bin/python in it, so the lookup must fail rather than
        // accept the folder.
        if (c.wantRoot == "!") {
            ASSERT_FALSE(root);
            EXPECT_EQ(root.error().message(), "未在安装包中找到 shared-runtime/venv");
            continue;
        }
        ASSERT_TRUE(root) << root.error().message();
        // In the "venv at the top" case the venv sits directly in "e", so the expected root is "e"
        // itself.
        EXPECT_EQ(*root, c.wantRoot.empty() ? dir / "e" : dir / ("e/" + c.wantRoot));
    }
}

// A model-cache folder is accepted only if it holds a recognised marker: case "a" has insightface
// and passes, while case "b" has only "other" and fails.
TEST(PackageInstall, ModelCacheRootNeedsOneOfItsMarkers) {
    TempDir dir;
    fs::create_directories(dir / "a/model-cache/insightface");
    EXPECT_EQ(*locateModelCachePackageRoot(dir / "a"), dir / "a/model-cache");
    fs::create_directories(dir / "b/model-cache/other");
    auto none = locateModelCachePackageRoot(dir / "b");
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message(), "未在安装包中找到 model-cache");
}

// The install must delete the whole .locks folder and any stray *.lock file, keep real model
// files, and leave no staging folder behind. Its progress must end at 100 with the completion
// label and never go backwards.
TEST(PackageInstall, ModelCacheInstallDropsLockFilesAndSwitchesThePointer) {
    TempDir dir;
    auto paths = dataPathsUnder(dir / "data");
    writeAllText(dir / "e/model-cache/manifest.txt", "face_model=buffalo_l\n");
    // This lock file sits inside a .locks folder, so the whole folder must go.
    writeAllText(dir / "e/model-cache/huggingface/hub/.locks/m/x.lock", "");
    // This lock file sits beside real weights, so only this file must go and weights.bin must
    // stay.
    writeAllText(dir / "e/model-cache/huggingface/hub/models--a/blob.lock", "");
    writeAllText(dir / "e/model-cache/huggingface/hub/models--a/weights.bin", "w");
    std::vector<std::pair<std::string, double>> steps;
    auto installed = installModelCachePackage(dir / "e", paths, [&](const std::string& l, double p) {
        steps.push_back({l, p});
    });
    ASSERT_TRUE(installed) << installed.error().message();
    // The model cache pointer must now name exactly the folder that the install returned.
    EXPECT_EQ(runtimeenv::ManagedModelCacheRoot(paths), *installed);
    EXPECT_FALSE(fs::exists(*installed + "/huggingface/hub/.locks"));
    EXPECT_FALSE(fs::exists(*installed + "/huggingface/hub/models--a/blob.lock"));
    EXPECT_EQ(readAllText(*installed + "/huggingface/hub/models--a/weights.bin"), "w");
    // Nothing with the ".tmp-install" suffix may remain next to the finished install.
    EXPECT_FALSE(fs::exists(*installed + ".tmp-install"));
    ASSERT_FALSE(steps.empty());
    EXPECT_EQ(steps.back(), (std::pair<std::string, double>{"模型缓存安装完成", 100}));
    // Progress values must be non-decreasing; the label is streamed so that a failure shows which
    // step went backwards.
    for (size_t i = 1; i < steps.size(); ++i) EXPECT_GE(steps[i].second, steps[i - 1].second) << steps[i].first;
}

// Two installs in a row must land in different folders. Only the newer one may remain, and the
// pointer must name it.
TEST(PackageInstall, EachRuntimeInstallIsANewFolderTheLastIsActiveAndTheOlderGo) {
    TempDir dir;
    auto paths = dataPathsUnder(dir / "data");
    writeAllText(dir / "e1/shared-runtime/venv/bin/python", "one");
    writeAllText(dir / "e2/shared-runtime/venv/bin/python", "two");
    // Passing a null progress callback is accepted.
    auto first = installRuntimePackage(dir / "e1", paths, nullptr);
    ASSERT_TRUE(first) << first.error().message();
    auto second = installRuntimePackage(dir / "e2", paths, nullptr);
    ASSERT_TRUE(second) << second.error().message();
    EXPECT_NE(*first, *second);
    // The previous install goes once the new one is active.
    EXPECT_FALSE(fs::exists(*first));
    // The parent folder of the installs must hold exactly one entry, the second install.
    EXPECT_EQ(std::distance(fs::directory_iterator(fs::path(*second).parent_path()), fs::directory_iterator()), 1);
    EXPECT_EQ(runtimeenv::ManagedRuntimeRoot(paths), *second);
    EXPECT_EQ(readAllText(runtimeenv::ManagedRuntimeRoot(paths) + "/venv/bin/python"), "two");

    // A package without an interpreter leaves the active install alone.
    fs::create_directories(dir / "e3/shared-runtime/venv");
    // The interpreter is missing, so the install fails before switching the pointer, and the
    // pointer still names the second install.
    ASSERT_FALSE(installRuntimePackage(dir / "e3", paths, nullptr));
    EXPECT_EQ(runtimeenv::ManagedRuntimeRoot(paths), *second);
}

}  // namespace
}  // namespace selvane::ai
