/*
 * Checks the path text helpers and the root resolver: lexical normalising, joining under a base,
 * whole-element nesting, compacting folder sets, and refusing NUL bytes and system trees. Table
 * cases print their input on failure, and the resolver cases use a real temp folder with a
 * symlink.
 */
#include <gtest/gtest.h>

#include "core/library_paths.hpp"

#include <unistd.h>

#include <filesystem>

#include "support/test_util.hpp"

namespace selvane {
namespace {

TEST(LibraryPaths, NormaliseIsLexicalPosix) {
    struct Case {
        const char* in;
        const char* out;
    };
    // Normalising is lexical only: surrounding whitespace and trailing slashes go, ".." cancels
    // the element before it, "/.." stops at the root, a relative path keeps a leading ".."
    // ("a/../../b" gives "../b"), and backslashes and letter case stay as written.
    for (auto c : {Case{"  /media/videos/movies/  ", "/media/videos/movies"}, Case{"/media/videos/../music", "/media/music"},
                   Case{"/", "/"}, Case{"", ""}, Case{"  \t ", ""}, Case{"//a//./b/", "/a/b"}, Case{"/..", "/"},
                   Case{"a/../../b", "../b"}, Case{"rel/dir/", "rel/dir"}, Case{"/a\\b/", "/a\\b"},
                   Case{"/Case/Kept", "/Case/Kept"}}) {
        EXPECT_EQ(normalizeLibraryRootPath(c.in), c.out) << c.in;
    }
}

TEST(LibraryPaths, JoinNeverLetsAnAbsoluteRightSideReplaceTheBase) {
    // The absolute right side is read as relative to the base, so the join cannot leave "/v" by
    // starting a new root.
    EXPECT_EQ(joinPath("/v", "/etc/passwd"), "/v/etc/passwd");
    EXPECT_EQ(joinPath("/v", "a/../b"), "/v/b");
    EXPECT_EQ(joinPath("/", "x"), "/x");
    EXPECT_EQ(joinPath("", "x/"), "x");
    EXPECT_EQ(joinPath("/v", ""), "/v");
}

TEST(LibraryPaths, NestingIsByElementAndCaseSensitive) {
    struct Case {
        const char* path;
        const char* base;
        bool same;
        bool strict;
    };
    // Whole elements are compared, not prefixes, so "/v2" is not in "/v"; both sides are
    // normalised first, so "/v/" and " /v" are one folder; a relative path never nests in an
    // absolute base; "/" holds every absolute path strictly.
    for (auto c : {Case{"/v/movies", "/v", true, true}, Case{"/v", "/v", true, false}, Case{"/v/", " /v", true, false},
                   Case{"/v2", "/v", false, false}, Case{"/V/movies", "/v", false, false},
                   Case{"/other/v", "/v", false, false}, Case{"/v", "/v/movies", false, false},
                   Case{"/anything", "/", true, true}, Case{"v/a", "/v", false, false}, Case{"", "/v", false, false},
                   Case{"rel/a", "rel", true, true}}) {
        EXPECT_EQ(isSameOrNestedLibraryPath(c.path, c.base), c.same) << c.path << " in " << c.base;
        EXPECT_EQ(isStrictNestedLibraryPath(c.path, c.base), c.strict) << c.path << " in " << c.base;
    }
}

TEST(LibraryPaths, CompactKeepsOutermostNested) {
    // Paths outside the base ("/o", "/v2") and the base itself are dropped, and "/v/A/B" goes
    // because "/v/A" already covers it.
    EXPECT_EQ(compactNestedLibraryPaths("/v", {"/v/A/B", "/v/A", "/v/C", "/o", "/v", "/v2"}),
              (std::vector<std::string>{"/v/A", "/v/C"}));
    // The result is normalised and sorted, not kept in input order.
    EXPECT_EQ(compactNestedLibraryPaths("/v", {"/v/bb", "/v/a/", "/v/cc"}),
              (std::vector<std::string>{"/v/a", "/v/bb", "/v/cc"}));
    EXPECT_TRUE(compactNestedLibraryPaths("", {"/v/a"}).empty());
}

// A root with a NUL byte is no root: it matches nothing and lists nothing.
TEST(LibraryPaths, NulByteIsNoPath) {
    // The explicit length keeps the NUL and the "/etc" after it; built from a C string the text
    // would end at the NUL.
    const std::string withNul("/tmp\0/etc", 9);
    EXPECT_TRUE(checkPathText("/tmp/etc"));
    ASSERT_FALSE(checkPathText(withNul));
    EXPECT_TRUE(checkPathText(withNul).error().is(kErrPathHasNul));
    EXPECT_EQ(normalizeLibraryRootPath(withNul), "");
    EXPECT_FALSE(isSameOrNestedLibraryPath(withNul, "/tmp"));
    EXPECT_FALSE(isSameOrNestedLibraryPath("/tmp/etc", withNul));
    EXPECT_FALSE(isStrictNestedLibraryPath(withNul, "/"));
    EXPECT_EQ(compactNestedLibraryPaths("/", {withNul, "/srv"}), (std::vector<std::string>{"/srv"}));
    auto listing = listBrowsableDirectories(withNul);
    ASSERT_FALSE(listing);
    EXPECT_EQ(listing.error().message(), "path contains a NUL byte");
}

TEST(LibraryPaths, RootsResolveToTheirRealFolderAndSystemTreesAreRefused) {
    selvane::testing::TempDir tmp;
    std::string real = std::filesystem::canonical(tmp.path).string();
    std::filesystem::create_directory(real + "/lib");
    std::filesystem::create_directory_symlink(real + "/lib", real + "/link");
    struct Case {
        std::string in;
        std::string want;  // the root, or the error text
        bool ok;
    };
    // Accepted inputs resolve links and ".." to the real folder, even through "/proc/self/root";
    // inputs inside /proc, /sys or /dev are refused with the same error text.
    for (auto& c : {Case{real + "/lib/", real + "/lib", true},
                    Case{real + "/link", real + "/lib", true},
                    Case{real + "/link/../lib", real + "/lib", true},
                    Case{"/proc/self/root" + real + "/link", real + "/lib", true},
                    Case{"/proc/self/root", "/", true},
                    Case{"/proc/self", "输入的路径不是文件夹", false},
                    Case{"/proc", "输入的路径不是文件夹", false},
                    Case{"/sys/kernel", "输入的路径不是文件夹", false},
                    Case{"/dev/", "输入的路径不是文件夹", false}}) {
        auto r = resolveLibraryRootPath(c.in);
        ASSERT_EQ(bool(r), c.ok) << c.in;
        EXPECT_EQ(c.ok ? *r : r.error().message(), c.want) << c.in;
    }
    // A link out of an ordinary folder into a system tree is refused too.
    std::filesystem::create_directory_symlink("/proc/self", real + "/self");
    auto r = resolveLibraryRootPath(real + "/self");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "输入的路径不是文件夹");
    // A system tree is matched by its whole leading element, so a similar name, or "dev" further
    // down a path, is not one.
    EXPECT_FALSE(isSystemTreePath("/processes"));
    EXPECT_FALSE(isSystemTreePath("/srv/dev"));
}

TEST(LibraryPaths, ParentDirectory) {
    EXPECT_EQ(parentDirectoryPath("/"), "");
    EXPECT_EQ(parentDirectoryPath("/home"), "/");
    EXPECT_EQ(parentDirectoryPath("/home/user/"), "/home");
}

}  // namespace
}  // namespace selvane
