/*
 * Tests the helpers that remove thumbnail files and folders under a base folder, turn a thumbnail
 * URL into a path relative to it, build the missing-tool messages and normalize file creation
 * times. Tree makes a temporary data folder with files just outside the thumbnails folder, so an
 * escaping path would be caught by a file disappearing. Both removal helpers share the same path
 * rules: either slash works, input is trimmed, missing targets count as removed, and any path that
 * leaves the base, by ".." or through a symbolic link, is refused.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "core/assets.hpp"

using namespace selvane;
namespace fs = std::filesystem;

namespace {

struct Tree {
    std::string root, thumbs;
    // library.db and x at the root are the targets that the escape cases aim at; clips/ab/x.mp4 is
    // a real asset inside.
    Tree() {
        char tmpl[] = "/tmp/selvane-assets-XXXXXX";
        root = ::mkdtemp(tmpl);
        thumbs = root + "/thumbnails";
        fs::create_directories(thumbs + "/clips/ab");
        touch(root + "/library.db");
        touch(root + "/x");
        touch(thumbs + "/clips/ab/x.mp4");
    }
    // Removes the whole temporary tree, links included.
    ~Tree() { fs::remove_all(root); }
    static void touch(const std::string& p) { std::ofstream(p) << "data"; }
};

}  // namespace

TEST(ThumbnailAssets, RefusesPathsThatLeaveTheFolder) {
    Tree t;
    fs::create_symlink(t.root, t.thumbs + "/link-out");
    // "..hidden" is refused as well, and so is a path through a link that points outside;
    // backslashes count as separators here.
    for (const char* rel : {"../library.db", "a/../../x", "..\\library.db", "..", "..hidden", "link-out/library.db"}) {
        auto st = removeThumbnailAsset(t.thumbs, rel);
        ASSERT_FALSE(st) << rel;
        EXPECT_EQ(st.error().message(), "thumbnail asset path escapes base dir") << rel;
        auto tree = removeThumbnailTree(t.thumbs, rel);
        ASSERT_FALSE(tree) << rel;
        EXPECT_EQ(tree.error().message(), "thumbnail dir path escapes base dir") << rel;
    }
    EXPECT_TRUE(fs::exists(t.root + "/library.db"));
    EXPECT_TRUE(fs::exists(t.root + "/x"));
}

TEST(ThumbnailAssets, RemovesWithEitherSlash) {
    Tree t;
    EXPECT_TRUE(removeThumbnailAsset(t.thumbs, "clips\\ab\\x.mp4"));
    EXPECT_FALSE(fs::exists(t.thumbs + "/clips/ab/x.mp4"));
    Tree::touch(t.thumbs + "/clips/ab/x.mp4");
    // Leading and trailing spaces are trimmed before the path is resolved.
    EXPECT_TRUE(removeThumbnailAsset(t.thumbs, " clips/ab/x.mp4 "));
    EXPECT_FALSE(fs::exists(t.thumbs + "/clips/ab/x.mp4"));

    // Removing something that does not exist, even under missing folders, counts as success.
    EXPECT_TRUE(removeThumbnailAsset(t.thumbs, "clips/ab/missing.mp4"));
    EXPECT_TRUE(removeThumbnailAsset(t.thumbs, "no/such/folder/x"));
    // Each of these reduces to the base folder itself; both calls succeed and leave the base in
    // place.
    for (const char* nothing : {"", "   ", ".", "/", "a/.."}) {
        EXPECT_TRUE(removeThumbnailAsset(t.thumbs, nothing)) << nothing;
        EXPECT_TRUE(removeThumbnailTree(t.thumbs, nothing)) << nothing;
    }
    EXPECT_TRUE(fs::is_directory(t.thumbs));

    Tree::touch(t.thumbs + "/clips/ab/y.mp4");
    // Removing a single asset does not delete a non-empty folder; it reports an error instead.
    auto full = removeThumbnailAsset(t.thumbs, "clips/ab");
    ASSERT_FALSE(full);
    EXPECT_TRUE(full.error().message().starts_with("remove thumbnail asset: ")) << full.error().message();

    // Removing a tree deletes that folder and its contents only, and backslashes work here too.
    EXPECT_TRUE(removeThumbnailTree(t.thumbs, "clips\\ab"));
    EXPECT_FALSE(fs::exists(t.thumbs + "/clips/ab"));
    EXPECT_TRUE(fs::is_directory(t.thumbs + "/clips"));  // folders above stay
    EXPECT_TRUE(removeThumbnailTree(t.thumbs, "clips/ab"));  // already gone
}

TEST(ThumbnailAssets, LinkInsideIsRemovedNotFollowed) {
    Tree t;
    fs::create_directories(t.root + "/outside");
    Tree::touch(t.root + "/outside/keep");
    fs::create_directory_symlink(t.root + "/outside", t.thumbs + "/linked");
    // The link itself is removed and the folder it points to is left untouched.
    EXPECT_TRUE(removeThumbnailTree(t.thumbs, "linked"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(t.thumbs + "/linked")));
    EXPECT_TRUE(fs::exists(t.root + "/outside/keep"));
}

TEST(ThumbnailAssets, RelativePathFromURL) {
    struct Case {
        const char* url;
        const char* want;  // nullptr: error
        const char* err;
    };
    // The "/thumbnails/" prefix with a leading slash is required, the query is dropped,
    // backslashes become slashes, "." and ".." are resolved, and percent escapes are left as they
    // are. An empty remainder or a path that climbs out is rejected with one message; blank input
    // gets a separate one.
    for (auto c : {Case{"/thumbnails/gifs/a.gif?v=3", "gifs/a.gif", nullptr},
                   Case{"  /thumbnails/clips\\ab/./x.mp4  ", "clips/ab/x.mp4", nullptr},
                   Case{"/thumbnails/a/../b.jpg", "b.jpg", nullptr},
                   Case{"/thumbnails/a%20b.jpg", "a%20b.jpg", nullptr},
                   Case{"/other/a.gif", nullptr, "资源地址无效"},
                   Case{"thumbnails/a.gif", nullptr, "资源地址无效"},
                   Case{"/thumbnails/..", nullptr, "资源地址无效"},
                   Case{"/thumbnails/../x", nullptr, "资源地址无效"},
                   Case{"/thumbnails/a/../../x", nullptr, "资源地址无效"},
                   Case{"/thumbnails/", nullptr, "资源地址无效"},
                   Case{"/thumbnails/?x=1", nullptr, "资源地址无效"},
                   Case{"   ", nullptr, "缺少资源地址"}}) {
        auto r = thumbnailRelativePathFromURL(c.url);
        if (c.want) {
            ASSERT_TRUE(r) << c.url << ": " << r.error().message();
            EXPECT_EQ(*r, c.want) << c.url;
        } else {
            ASSERT_FALSE(r) << c.url << " gave " << *r;
            EXPECT_EQ(r.error().message(), c.err) << c.url;
        }
    }
}

TEST(ThumbnailAssets, MissingToolMessages) {
    EXPECT_EQ(missingFFmpegMessage("生成 GIF"),
              "未找到 ffmpeg，系统已开始在后台自动下载 ffmpeg/ffprobe，请等待下载完成后再生成 GIF");
    // The action text is trimmed and appended; when it is blank, a fixed generic ending is used
    // instead.
    EXPECT_EQ(missingFFmpegMessage("  "), "未找到 ffmpeg，系统已开始在后台自动下载 ffmpeg/ffprobe，请稍后重试");
    EXPECT_EQ(missingFFprobeMessage(" 扫描视频库 "),
              "未找到 ffprobe，系统已开始在后台自动下载 ffmpeg/ffprobe，请等待下载完成后再扫描视频库");
    EXPECT_EQ(missingFFprobeMessage(""), "未找到 ffprobe，系统已开始在后台自动下载 ffmpeg/ffprobe，请稍后重试");
}

TEST(FileTimes, CreatedAtFallsBackAndIsUTC) {
    auto modified = *Time::parse("2024-05-01T10:00:00.5+08:00");
    auto created = *Time::parse("2023-01-02T03:04:05Z");
    // A zero creation time falls back to the modified time, converted to UTC: 10:00+08:00 becomes
    // 02:00Z, and the half second is kept.
    EXPECT_EQ(normalizeFileCreatedAt(Time(), modified).rfc3339Nano(), "2024-05-01T02:00:00.5Z");
    EXPECT_EQ(normalizeFileCreatedAt(created, modified).rfc3339Nano(), "2023-01-02T03:04:05Z");
    EXPECT_TRUE(normalizeFileCreatedAt(Time(), Time()).isZero());

    // With no stat data the result is the zero time.
    EXPECT_TRUE(detectFileCreatedAt("/x", nullptr).isZero());
    struct stat st {};
    st.st_mtim.tv_sec = 1700000000;
    st.st_mtim.tv_nsec = 250;
    // Here only the modified time is set, and it is returned: 1700000000 s is
    // 2023-11-14T22:13:20Z, and 250 ns shows as .00000025.
    EXPECT_EQ(detectFileCreatedAt("/x", &st).rfc3339Nano(), "2023-11-14T22:13:20.00000025Z");
}
