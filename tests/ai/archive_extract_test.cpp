// Unpacking stays inside its folder: entry names and link targets are
// confined, links become copies, and the format follows the path's ending.
#include <gtest/gtest.h>

#include "ai/archive_extract.hpp"
#include "ai/package_fixture.hpp"

namespace selvane::ai {
namespace {

using namespace selvane::testing;
using K = ArchiveItem;

// Each case writes a fresh archive, unpacks it into an "out" folder inside a temp dir, and expects
// either failure with exactly the listed message or success. On success, every listed path must be
// a regular file or folder, never a symlink, with the listed content.
TEST(ArchiveExtract, ConfinesNamesAndTurnsLinksIntoCopies) {
    struct Case {
        std::string name;
        std::string format;
        std::vector<ArchiveItem> items;
        std::string wantError;
        // Only the listed paths are checked, so a case proves that each one exists with its
        // content, not that nothing else was written.
        std::map<std::string, std::string> wantFiles;  // relative path -> content ("<dir>" for a folder)
    };
    std::vector<Case> cases = {
        {"dot-dot leaving the folder", "tar.gz", {{"ok.txt", "1"}, {"a/../../evil.txt", "x"}},
         "archive contains invalid path: a/../../evil.txt", {}},
        {"leading slash lands inside", "tar", {{"/abs/file.txt", "in"}}, "", {{"abs/file.txt", "in"}}},
        {"backslashes are separators", "tar.gz", {{"dir\\sub\\f.txt", "bs"}}, "", {{"dir/sub/f.txt", "bs"}}},
        {"symlink out by dot-dot", "tar.gz", {{"l", "../outside", K::Symlink}},
         "archive contains invalid link target: ../outside", {}},
        {"symlink to an absolute path elsewhere", "tar", {{"l", "/etc/passwd", K::Symlink}},
         "archive contains invalid link target: /etc/passwd", {}},
        {"symlink to a file and to a folder become copies", "tar.gz",
         {{"d/f.txt", "data"}, {"lf", "d/f.txt", K::Symlink}, {"ld", "d", K::Symlink}}, "",
         {{"d/f.txt", "data"}, {"lf", "data"}, {"ld/f.txt", "data"}}},
        {"hard link to an earlier member", "tar", {{"f.txt", "same"}, {"h.txt", "f.txt", K::Hardlink}}, "",
         {{"f.txt", "same"}, {"h.txt", "same"}}},
        {"empty link target", "tar", {{"l", " ", K::Symlink}}, "archive contains empty link target", {}},
        {"zip entries", "zip", {{"z/", "", K::Dir}, {"z/a.txt", "za"}}, "", {{"z/a.txt", "za"}}},
        {"zip dot-dot", "zip", {{"../z.txt", "za"}}, "archive contains invalid path: ../z.txt", {}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        // The archive sits beside dest rather than inside it, so an entry that escaped "out" by
        // one level would land in dir itself, which is where the two existence checks below look.
        std::string archive = dir / ("pkg." + c.format);
        writeArchive(archive, c.format, c.items);
        std::string dest = dir / "out";
        fs::create_directories(dest);
        auto st = extractArchive(archive, dest);
        // These run in every case, failing ones included. Resolved from dir/out,
        // "a/../../evil.txt" reaches dir/evil.txt and "../z.txt" reaches dir/z.txt, so either file
        // existing would mean an entry escaped.
        EXPECT_FALSE(fs::exists(dir / "evil.txt"));
        EXPECT_FALSE(fs::exists(dir / "z.txt"));
        // On an expected error only the message is compared; whether earlier good entries such as
        // ok.txt were written is not checked.
        if (!c.wantError.empty()) {
            ASSERT_FALSE(st);
            EXPECT_EQ(st.error().message(), c.wantError);
            continue;
        }
        ASSERT_TRUE(st) << st.error().message();
        for (auto& [rel, content] : c.wantFiles) {
            std::string p = dest + "/" + rel;
            // Links must be unpacked as copies. "lf" holds the bytes of d/f.txt, and "ld", which
            // points at folder d, must be a real folder that holds its own f.txt.
            EXPECT_FALSE(fs::is_symlink(p)) << rel;
            EXPECT_EQ(readAllText(p), content) << rel;
        }
    }
}

// Links are copies, so one leading to, into or over another link would
// multiply the archive: chains and loops are refused before anything is
// copied.
TEST(ArchiveExtract, LinksAtOtherLinksAreRefused) {
    // Every case here is a plain tar and must fail with the same message prefix; the cases differ
    // only in how one link reaches another, including a target of ".." and a link to itself.
    struct Case {
        std::string name;
        std::vector<ArchiveItem> items;
    } cases[] = {
        {"link to a link", {{"d/f.txt", "x"}, {"l1", "d", K::Symlink}, {"l2", "l1", K::Symlink}}},
        {"link into a linked folder", {{"d/f.txt", "x"}, {"l1", "d", K::Symlink}, {"l2", "l1/f.txt", K::Symlink}}},
        {"link over a folder holding a link", {{"d/f.txt", "x"}, {"d/l1", "f.txt", K::Symlink}, {"l2", "d", K::Symlink}}},
        {"loop to its own parent", {{"d/f.txt", "x"}, {"d/up", "..", K::Symlink}}},
        {"link to itself", {{"self", "self", K::Symlink}}},
        {"hard link to a symbolic link", {{"d/f.txt", "x"}, {"l1", "d/f.txt", K::Symlink}, {"h", "l1", K::Hardlink}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        writeArchive(dir / "p.tar", "tar", c.items);
        // The destination is not created beforehand, and extraction creates it, as the format test
        // below shows. The failure therefore has to come from the link check.
        auto st = extractArchive(dir / "p.tar", dir / "out");
        ASSERT_FALSE(st);
        // Only the prefix is compared, because the rest of the message differs from case to case.
        EXPECT_TRUE(st.error().message().starts_with("archive link points at another link: ")) << st.error().message();
    }
}

// Both limits come from environment variables set here, 1000 bytes and 4 entries, and each case
// sits just inside or just past one of them.
TEST(ArchiveExtract, TotalBytesAndEntriesAreBounded) {
    EnvGuard env("SELVANE_PACKAGE_UNPACK_MAX_BYTES", "1000");
    env.set("SELVANE_PACKAGE_UNPACK_MAX_ENTRIES", "4");
    struct Case {
        std::string name;
        std::string format;
        std::vector<ArchiveItem> items;
        // An empty value means success. Worked bounds: 500+500 = 1000 bytes passes, so the byte
        // limit is inclusive, while 500+501 = 1001 fails. In the link case the 600-byte file plus
        // its 600-byte copy under l comes to 1200, so copies count toward the total. Five empty
        // files exceed four entries even though they hold zero bytes.
        std::string wantError;
    } cases[] = {
        {"within both bounds", "tar", {{"a", std::string(500, 'a')}, {"b", std::string(500, 'b')}}, ""},
        {"one byte over", "tar.gz", {{"a", std::string(500, 'a')}, {"b", std::string(501, 'b')}},
         "archive unpacks to more than 1000 bytes"},
        {"zip over the bytes", "zip", {{"a", std::string(1001, 'a')}}, "archive unpacks to more than 1000 bytes"},
        {"link copies count", "tar", {{"d/a", std::string(600, 'a')}, {"l", "d", K::Symlink}},
         "archive unpacks to more than 1000 bytes"},
        {"too many entries", "tar", {{"1", ""}, {"2", ""}, {"3", ""}, {"4", ""}, {"5", ""}},
         "archive holds more than 4 entries"},
        {"zip too many entries", "zip", {{"1", ""}, {"2", ""}, {"3", ""}, {"4", ""}, {"5", ""}},
         "archive holds more than 4 entries"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        std::string archive = dir / ("p." + c.format);
        writeArchive(archive, c.format, c.items);
        auto st = extractArchive(archive, dir / "out");
        if (c.wantError.empty()) {
            EXPECT_TRUE(st) << st.error().message();
        } else {
            ASSERT_FALSE(st);
            EXPECT_EQ(st.error().message(), c.wantError);
        }
    }
}

// "PKG.ZIP" in capitals is unpacked as zip, so the ending is matched without regard to case.
TEST(ArchiveExtract, FormatFollowsTheEnding) {
    TempDir dir;
    writeArchive(dir / "PKG.ZIP", "zip", {{"a.txt", "zip"}});
    ASSERT_TRUE(extractArchive(dir / "PKG.ZIP", dir / "out"));
    EXPECT_EQ(readAllText(dir / "out/a.txt"), "zip");
    // pkg.tar.bz2 was never written, yet the error concerns its format, so the ending is judged
    // before the file is opened.
    auto st = extractArchive(dir / "pkg.tar.bz2", dir / "out");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "不支持的压缩包格式: " + (dir / "pkg.tar.bz2"));
    // A zip renamed to .tar.gz is not a gzip stream.
    fs::copy_file(dir / "PKG.ZIP", dir / "fake.tar.gz");
    // The renamed zip is routed by its name to the gzip reader, which then fails on its bytes.
    // Using "out2" keeps this run apart from the first output.
    auto gz = extractArchive(dir / "fake.tar.gz", dir / "out2");
    ASSERT_FALSE(gz);
    EXPECT_TRUE(gz.error().message().starts_with("open gzip stream: ")) << gz.error().message();
}

TEST(ArchiveExtract, ProgressEndsWithTheTotalAndCancelStops) {
    TempDir dir;
    // 3 << 20 is 3,145,728 bytes, which is large enough that copying is still under way when the
    // first progress report arrives.
    std::string big(3 << 20, 'q');
    // With a single folder entry and no file bytes, exactly one report of (0, 0) is made, so
    // progress is reported even when there is nothing to count.
    writeArchive(dir / "p.zip", "zip", {{"d/", "", K::Dir}});
    std::vector<std::pair<int64_t, int64_t>> reports;
    ASSERT_TRUE(extractArchiveContext(Context::background(), dir / "p.zip", dir / "o1",
                                      [&](int64_t d, int64_t t) { reports.push_back({d, t}); }));
    EXPECT_EQ(reports, (std::vector<std::pair<int64_t, int64_t>>{{0, 0}}));

    writeArchive(dir / "p.tar", "tar", {{"big.bin", big}});
    auto [ctx, cancel] = Context::withCancel(Context::background());
    // The callback cancels on its first call, so the call has to end with an error that is
    // kErrCanceled instead of finishing the file.
    auto st = extractArchiveContext(ctx, dir / "p.tar", dir / "o2", [&](int64_t, int64_t) { cancel(); });
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().is(kErrCanceled)) << st.error().message();
}

TEST(ArchiveExtract, ArchiveNameFromTheAddress) {
    struct Case {
        std::string url, want;
    };
    for (auto& c : std::vector<Case>{{"https://h/p/v1/selvane-runtime-v1.zip", "selvane-runtime-v1.zip"},
                                     {"https://h/p/v1/mc.tar.gz?x=1", "mc.tar.gz"},
                                     {"https://h/p/dir/", "dir"},
                                     {"https://h", "package.tar.gz"},
                                     {"https://h///", "package.tar.gz"},
                                     {"http://[bad", "package.tar.gz"}})
        EXPECT_EQ(modelPackageArchiveName(c.url), c.want) << c.url;
}

}  // namespace
}  // namespace selvane::ai
