// Merged video files: the folder and name rules, the listing, the way back
// from a URL to a file, and the rename that never replaces a file.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/time.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include "media/merged_videos.hpp"
#include "support/test_util.hpp"

namespace selvane::media {
namespace {

namespace fs = std::filesystem;

// SHA-1 of "/lib/a", first six bytes.
constexpr const char* kLibDir = "merged-clips/c2145c8b86ec";

// A positive mtime sets both access and modification time, in whole seconds, which is what the
// listing orders by.
void writeFile(const std::string& path, std::string_view content, int64_t mtime = 0) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path) << content;
    if (mtime > 0) {
        struct timeval tv[2] = {{mtime, 0}, {mtime, 0}};
        ::utimes(path.c_str(), tv);
    }
}

std::string readAll(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The folder depends on the trimmed library path and the file name on the instant in nanoseconds.
// Temporary names start with a dot and carry an optional run token, and both forms count as
// temporary.
TEST(MergedVideoPaths, FolderNamesTheTrimmedLibraryAndFileTheInstant) {
    EXPECT_EQ(mergedVideoLibraryDirRelativePath("/lib/a"), kLibDir);
    EXPECT_EQ(mergedVideoLibraryDirRelativePath("  /lib/a "), kLibDir);
    EXPECT_NE(mergedVideoLibraryDirRelativePath("/lib/b"), kLibDir);
    EXPECT_EQ(mergedVideoClipRelativePath("/lib/a", Time::fromUnixNanos(1'700'000'000'123'456'789)),
              std::string(kLibDir) + "/merged-1700000000123456789.mp4");
    EXPECT_EQ(mergedVideoTempPath("/t/merged-clips/x/merged-5.mp4", "7-8-0"), "/t/merged-clips/x/.merged-5.7-8-0.tmp.mp4");
    EXPECT_TRUE(isMergedVideoTempName(".merged-5.7-8-0.tmp.mp4"));
    EXPECT_TRUE(isMergedVideoTempName(".merged-5.tmp.mp4"));
    EXPECT_FALSE(isMergedVideoTempName("merged-5.mp4"));
}

// Characters such as :, ?, /, \, # and % are dropped, control characters reject the whole name,
// and a name that is only spaces gets the empty-name error while one that strips to nothing is
// invalid. .mp4 is kept in any case and added otherwise, so 251 x's plus .mp4 is 255 characters
// and accepted, while 252 would be 256.
TEST(MergedVideoPaths, NewFileNames) {
    struct Case {
        std::string in;
        std::string want;
        std::string error;
    } cases[] = {
        {"a:b?.mp4", "ab.mp4", ""},
        {"  holiday  ", "holiday.mp4", ""},
        {"clip.MP4", "clip.MP4", ""},
        {"clip.mov", "clip.mov.mp4", ""},
        {"..\\..\\x", "....x.mp4", ""},
        {"a/b", "ab.mp4", ""},
        {"a#b", "ab.mp4", ""},
        {"50%.mp4", "50.mp4", ""},
        {"%41#x%", "41x.mp4", ""},
        {" # % ", "", "文件名无效"},
        {"   ", "", "文件名不能为空"},
        {" ? * ", "", "文件名无效"},
        {"..", "", "文件名无效"},
        {"/./", "", "文件名无效"},
        {std::string("a\0b", 3), "", "文件名无效"},
        {"line\nbreak", "", "文件名无效"},
        {"tab\there", "", "文件名无效"},
        {"del\x7f", "", "文件名无效"},
        {".merged-1.tmp.mp4", "", "文件名无效"},
        {std::string(251, 'x'), std::string(251, 'x') + ".mp4", ""},
        {std::string(252, 'x'), "", "文件名无效"},
        {std::string(256, 'x') + ".mp4", "", "文件名无效"},
    };
    for (const auto& c : cases) {
        auto got = normalizeMergedVideoFileName(c.in);
        if (c.error.empty()) {
            ASSERT_TRUE(got) << c.in << ": " << got.error().message();
            EXPECT_EQ(*got, c.want) << c.in;
        } else {
            ASSERT_FALSE(got) << c.in;
            EXPECT_EQ(got.error().message(), c.error) << c.in;
        }
    }
}

// Backslashes become slashes, empty and '.' parts are dropped, and the result must stay inside
// this library's folder. A prefix that only begins with the folder name is refused, and a query
// string or an extension other than mp4 (any case) is refused.
TEST(MergedVideoPaths, URLsResolveOnlyInsideTheLibraryFolder) {
    std::string own = std::string("/thumbnails/") + kLibDir;
    struct Case {
        std::string library;
        std::string url;
        std::string wantRel;
        std::string error;
    } cases[] = {
        {"/lib/a", own + "/m.mp4", std::string(kLibDir) + "/m.mp4", ""},
        {"/lib/a", "  " + own + "//./m.MP4 ", std::string(kLibDir) + "/m.MP4", ""},
        {"/lib/a", own + "\\sub\\m.mp4", std::string(kLibDir) + "/sub/m.mp4", ""},
        {" ", own + "/m.mp4", "", "缺少视频库路径"},
        {"/lib/a", " ", "", "缺少合并视频地址"},
        {"/lib/a", "/files/m.mp4", "", "无效的合并视频地址"},
        {"/lib/b", own + "/m.mp4", "", "该合并视频不属于当前视频库"},
        {"/lib/a", own + "/../other/m.mp4", "", "该合并视频不属于当前视频库"},
        {"/lib/a", own + "/../../../../etc/m.mp4", "", "该合并视频不属于当前视频库"},
        {"/lib/a", own + "x/m.mp4", "", "该合并视频不属于当前视频库"},
        {"/lib/a", own, "", "仅支持处理 mp4 合并视频"},
        {"/lib/a", own + "/m.mp4?v=1", "", "仅支持处理 mp4 合并视频"},
        {"/lib/a", own + "/m.gif", "", "仅支持处理 mp4 合并视频"},
    };
    for (const auto& c : cases) {
        auto got = resolveMergedVideoPath("/data/thumbnails", c.library, c.url);
        if (c.error.empty()) {
            ASSERT_TRUE(got) << c.url << ": " << got.error().message();
            EXPECT_EQ(got->relativePath, c.wantRel) << c.url;
            EXPECT_EQ(got->absolutePath, "/data/thumbnails/" + c.wantRel) << c.url;
        } else {
            ASSERT_FALSE(got) << c.url;
            EXPECT_EQ(got.error().message(), c.error) << c.url;
        }
    }
}

// Files are listed newest first by modification time; b.mp4 and a.MP4 share a time and come out b
// first. Non-mp4 files, temporary names and a folder named sub.mp4 are left out. A library with no
// folder gives an empty list, not an error.
TEST(MergedVideoListing, NewestFirstWithoutFoldersOtherFilesOrFilesBeingWritten) {
    selvane::testing::TempDir tmp{"selvane-merged"};
    std::string dir = tmp.path + "/" + kLibDir;
    writeFile(dir + "/old.mp4", "1", 1'600'000'000);
    writeFile(dir + "/b.mp4", "22", 1'700'000'000);
    writeFile(dir + "/a.MP4", "333", 1'700'000'000);
    writeFile(dir + "/newest.mp4", "4444", 1'800'000'000);
    writeFile(dir + "/notes.txt", "x", 1'900'000'000);
    writeFile(dir + "/.merged-9.tmp.mp4", "partial", 1'900'000'000);
    writeFile(dir + "/sub.mp4/inner.mp4", "x", 1'900'000'000);

    auto listed = listMergedVideos(tmp.path, "/lib/a");
    ASSERT_TRUE(listed) << listed.error().message();
    std::vector<std::string> names;
    for (const auto& v : *listed) names.push_back(v.fileName);
    EXPECT_EQ(names, (std::vector<std::string>{"newest.mp4", "b.mp4", "a.MP4", "old.mp4"}));
    const auto& b = (*listed)[1];
    EXPECT_EQ(b.url, std::string("/thumbnails/") + kLibDir + "/b.mp4");
    EXPECT_EQ(b.fileSize, 2);
    EXPECT_EQ(b.createdAt, Time::fromUnix(1'700'000'000));

    auto none = listMergedVideos(tmp.path, "/lib/never");
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
}

// Links are followed, so a path through the escape link is refused while folders that do not exist
// yet are accepted. The result is built on the canonical thumbnails path.
TEST(MergedVideoFiles, ConfinementFollowsLinksOutOfTheThumbnailsFolder) {
    selvane::testing::TempDir tmp{"selvane-merged"};
    std::string thumbs = tmp.path + "/thumbs";
    fs::create_directories(thumbs + "/merged-clips");
    fs::create_directories(tmp.path + "/outside");
    fs::create_directory_symlink(tmp.path + "/outside", thumbs + "/merged-clips/escape");

    auto inside = confinedThumbnailPath(thumbs, "merged-clips/x/new/m.mp4");
    ASSERT_TRUE(inside) << inside.error().message();
    EXPECT_EQ(*inside, fs::canonical(thumbs).string() + "/merged-clips/x/new/m.mp4");
    for (const char* rel : {"merged-clips/escape/m.mp4", "../outside/m.mp4", "/etc/passwd", ".."}) {
        auto got = confinedThumbnailPath(thumbs, rel);
        ASSERT_FALSE(got) << rel;
        EXPECT_EQ(got.error().message(), "thumbnail asset path escapes base dir") << rel;
    }
}

// The refused rename fails with EEXIST and leaves both files unchanged; renaming to a free name
// moves the file.
TEST(MergedVideoFiles, RenameNeverReplacesAnExistingFile) {
    selvane::testing::TempDir tmp{"selvane-merged"};
    writeFile(tmp / "a.mp4", "first");
    writeFile(tmp / "b.mp4", "second");
    auto refused = renameNoReplace(tmp / "a.mp4", tmp / "b.mp4");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().sysErrno(), EEXIST);
    EXPECT_EQ(readAll(tmp / "a.mp4"), "first");
    EXPECT_EQ(readAll(tmp / "b.mp4"), "second");

    ASSERT_TRUE(renameNoReplace(tmp / "a.mp4", tmp / "c.mp4"));
    EXPECT_FALSE(fs::exists(tmp / "a.mp4"));
    EXPECT_EQ(readAll(tmp / "c.mp4"), "first");
}

}  // namespace
}  // namespace selvane::media
