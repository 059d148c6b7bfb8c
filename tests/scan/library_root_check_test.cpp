// The data folder rule of library roots, on real folders and links.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "scan/library_root_check.hpp"
#include "support/test_util.hpp"

namespace selvane::scan {
namespace {

namespace fs = std::filesystem;

TEST(LibraryRootCheck, TheDataFolderAndWhatItHoldsAreInsideItHoweverItIsNamed) {
    selvane::testing::TempDir tmp;
    // Resolving the temporary folder keeps its links from breaking the expected results.
    std::string real = fs::canonical(tmp.path).string();
    fs::create_directories(real + "/srv/data/thumbnails");
    fs::create_directory_symlink(real + "/srv/data", real + "/data-link");
    fs::path cwd = fs::current_path();
    // The working folder is changed so that the relative "data" case resolves to srv/data. It is
    // restored at the end, since failed EXPECTs do not return early.
    fs::current_path(real + "/srv");
    struct Case {
        std::string path;
        std::string dataDir;
        bool want;
    };
    // data2 shares data's prefix as text but is not inside it, so the match must work by path
    // components. A blank data folder matches nothing.
    std::vector<Case> cases = {
        {real + "/srv/data", real + "/srv/data", true},
        {real + "/srv/data/thumbnails", real + "/srv/data/", true},
        {real + "/srv/data/thumbnails", real + "/data-link", true},
        {real + "/srv/data", "data", true},  // relative to the working folder
        {real + "/srv", real + "/srv/data", false},
        {real + "/srv/data2", real + "/srv/data", false},
        {real + "/srv/data", "  ", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(isInDataFolder(c.path, c.dataDir), c.want) << c.path << " in " << c.dataDir;
    }
    fs::current_path(cwd);
}

}  // namespace
}  // namespace selvane::scan
