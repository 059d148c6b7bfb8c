/*
 * Tests the like counter, the liked-videos page, multi-player join history and the recycle bin
 * against a fresh database for each test. Rows are seeded through the fixture's insert helpers or
 * plain SQL, then read back through the store functions on the fixture's connection c(). Clamping
 * of page numbers and sizes, trimming of codes and paths, thumbnail fallback, hiding of missing
 * and quarantined videos, and the errors the store returns are each checked on small, hand-traced
 * data.
 */
#include <gtest/gtest.h>

#include "store/multi_player_store.hpp"
#include "store/video_store_likes.hpp"
#include "store/database_fixture.hpp"

namespace selvane::store {
namespace {

// likeRows reads the table directly, to check that a count brought to zero leaves no row behind.
class VideoLikesTest : public testing::DatabaseTest {
protected:
    int64_t likeRows() {
        SQLite::Statement st(c().sql(), "SELECT COUNT(*) FROM video_likes");
        st.executeStep();
        return st.getColumn(0).getInt64();
    }
};

// The code is trimmed, so " VID-1 " adds to the same counter; a delta of 0 returns the count
// unchanged.
TEST_F(VideoLikesTest, LikeUnlikeAndRefusalBelowZero) {
    addVideo("VID-1", "one.mp4");
    EXPECT_EQ(*adjustVideoLikeCount(c(), "VID-1", 1), 1);
    EXPECT_EQ(*adjustVideoLikeCount(c(), " VID-1 ", 1), 2);
    EXPECT_EQ(*adjustVideoLikeCount(c(), "VID-1", 0), 2);
    // From 2, a delta of -3 would go below zero and is refused with the same message as at zero;
    // the count stays 2, so the next -1 gives 1.
    EXPECT_EQ(adjustVideoLikeCount(c(), "VID-1", -3).error().message(), "当前点赞数等于 0 不能踩");
    EXPECT_EQ(*adjustVideoLikeCount(c(), "VID-1", -1), 1);
    EXPECT_EQ(*adjustVideoLikeCount(c(), "VID-1", -1), 0);
    // Back at zero, no row remains in video_likes.
    EXPECT_EQ(likeRows(), 0);
    auto refused = adjustVideoLikeCount(c(), "VID-1", -1);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "当前点赞数等于 0 不能踩");
    // The like route answers 409 on the kind, not on the text.
    EXPECT_TRUE(refused.error().is(kErrLikeBelowZero));
    EXPECT_EQ(likeRows(), 0);
    // A code that is blank after trimming yields 0 rather than an error.
    EXPECT_EQ(*adjustVideoLikeCount(c(), " ", 1), 0);
    EXPECT_EQ(*getVideoLikeCount(c(), "VID-1"), 0);
}

TEST_F(VideoLikesTest, LikedPageSortsClampsAndHidesMissing) {
    int64_t a = addVideo("VID-A", "a.mp4");
    addVideo("VID-B", "b.mp4");
    addVideo("VID-C", "c.mp4", "/other");
    addThumbnail(a, 2, 4, "a/2.jpg");
    addThumbnail(a, 3, 6, "a/3.jpg");
    exec("UPDATE videos SET cover_thumbnail_slot = 3 WHERE id = " + std::to_string(a));
    // Columns are positional: code, like count, then two timestamps; VID-C has 5 likes but lives
    // in /other.
    exec("INSERT INTO video_likes VALUES ('VID-A', 3, '2024-01-01T00:00:00Z', '2024-01-02T00:00:00Z'), "
         "('VID-B', 1, '2024-01-01T00:00:00Z', '2024-01-03T00:00:00Z'), "
         "('VID-C', 5, '2024-01-01T00:00:00Z', '2024-01-04T00:00:00Z')");
    // Page 9 and page size 500 are asked for; only VID-A (3 likes) and VID-B (1 like) are in /lib,
    // so the size clamps to 100, the single page makes page 9 fall back to 1, and ascending likes
    // puts VID-B first.
    auto page = listLikedVideosPage(c(), "/lib", "likes", "asc", 9, 500);
    ASSERT_TRUE(page) << page.error().message();
    EXPECT_EQ(page->pageSize, 100);
    EXPECT_EQ(page->total, 2);
    EXPECT_EQ(page->pages, 1);
    EXPECT_EQ(page->page, 1);
    ASSERT_EQ(page->items.size(), 2u);
    EXPECT_EQ(page->items[0].uniqueCode, "VID-B");
    const auto& liked = page->items[1];
    EXPECT_EQ(liked.thumbnailURL, "/thumbnails/a/2.jpg");  // no slot 1: the first thumbnail
    EXPECT_EQ(liked.coverThumbnailURL, "/thumbnails/a/3.jpg");
    // The cover uses cover_thumbnail_slot 3, so its capture second is slot 3's, 6.
    EXPECT_EQ(liked.coverThumbnailSecond, 6);

    // An empty library path does not filter by library: VID-C from /other comes first.
    auto recent = queryLikedVideos(c(), "", "", "", 0, 0);
    ASSERT_TRUE(recent);
    EXPECT_EQ(recent->front().uniqueCode, "VID-C");
    exec("UPDATE videos SET missing = 1 WHERE unique_code = 'VID-C'");
    // Once VID-C is marked missing, the count over all libraries drops from 3 to 2.
    EXPECT_EQ(*countLikedVideos(c(), ""), 2);

    // With no rows, page 3 still clamps to 1 while pages is 0, and page size 0 falls back to 20.
    auto empty = listLikedVideosPage(c(), "/none", "", "", 3, 0);
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->page, 1);
    EXPECT_EQ(empty->pages, 0);
    EXPECT_EQ(empty->pageSize, 20);
    // A non-numeric size falls back to 20; page text is trimmed and a leading plus accepted, and a
    // negative page becomes 1.
    EXPECT_EQ(parseLikedVideoPageSize("abc"), 20);
    EXPECT_EQ(normalizeLikedVideoPage(" +3 "), 3);
    EXPECT_EQ(normalizeLikedVideoPage("-2"), 1);
}

TEST_F(VideoLikesTest, MultiPlayerJoinsAndHistory) {
    int64_t a = addVideo("VID-A", "a.mp4");
    // The backslash in the stored path becomes a forward slash in the URL: "a\\1.jpg" gives
    // "/thumbnails/a/1.jpg".
    addThumbnail(a, 1, 1, "a\\1.jpg");
    addVideo("VID-B", "b.mp4");
    Time t1 = Time::fromUnix(1700000000), t2 = Time::fromUnix(1700000100);
    ASSERT_TRUE(recordVideoMultiPlayerJoin(c(), "VID-A", t1));
    auto s = recordVideoMultiPlayerJoin(c(), "VID-A", t2);
    // The result must succeed and also hold a summary.
    ASSERT_TRUE(s && *s);
    EXPECT_EQ((*s)->joinCount, 2);
    EXPECT_EQ((*s)->firstJoinedAt, t1);
    EXPECT_EQ((*s)->lastJoinedAt, t2);
    ASSERT_TRUE(recordVideoMultiPlayerJoin(c(), "VID-B", t1));
    // A code with no video yields a false result.
    EXPECT_FALSE(recordVideoMultiPlayerJoin(c(), "VID-404", t1));
    // History counts videos (2) while the sum counts joins (2 for VID-A plus 1 for VID-B).
    EXPECT_EQ(*countVideoMultiPlayerHistory(c(), "/lib"), 2);
    EXPECT_EQ(*sumVideoMultiPlayerJoinCount(c(), ""), 3);
    auto page = listVideoMultiPlayerHistoryPage(c(), "/lib", 12, 0);
    ASSERT_TRUE(page);
    ASSERT_EQ(page->size(), 2u);
    EXPECT_EQ((*page)[0].uniqueCode, "VID-A");
    EXPECT_EQ((*page)[0].coverThumbnailURL, "/thumbnails/a/1.jpg");
    // Quarantining VID-A's path hides it from the /lib sum, leaving VID-B's single join.
    quarantine("/lib", "/lib/a.mp4");
    EXPECT_EQ(*sumVideoMultiPlayerJoinCount(c(), "/lib"), 1);
}

// The bin holds missing videos and quarantine rows; a quarantine row at a missing video's path is
// shown once, as the video with its own duration, while quarantined present files and code-less
// rows show a duration of 0.
TEST_F(VideoLikesTest, RecycleBinListsMissingVideosAndQuarantinedFiles) {
    int64_t a = addVideo("VID-A", "a.mp4");
    addThumbnail(a, 1, 1, "a/1.jpg");
    addThumbnail(a, 4, 4, "a/4.jpg");
    // Cover slot 4 makes the bin thumbnail a/4.jpg rather than the first, a/1.jpg.
    exec("UPDATE videos SET missing = 1, missing_marked_at = '2024-02-01T00:00:00Z', cover_thumbnail_slot = 4 "
         "WHERE id = " + std::to_string(a));
    addVideo("VID-P", "present.mp4");
    quarantine("/lib", "/lib/present.mp4", "VID-P", "present.mp4", "2024-01-15T00:00:00Z");
    quarantine("/lib", "/lib/a.mp4", "VID-A", "a.mp4");  // shown once, as the missing video
    quarantine("/lib", "/lib/new.mp4", "", "new.mp4", "2024-03-01T00:00:00Z");
    // The library path is trimmed; a blank one gives an empty list.
    auto bin = listRecycleBinVideos(c(), " /lib ");
    ASSERT_TRUE(bin) << bin.error().message();
    ASSERT_EQ(bin->size(), 3u);
    // Entries come out with later times first: new.mp4's quarantine time, then VID-A's missing
    // mark, then VID-P's quarantine time.
    EXPECT_EQ((*bin)[0].fileName, "new.mp4");
    EXPECT_EQ((*bin)[0].durationSeconds, 0);
    EXPECT_EQ((*bin)[1].uniqueCode, "VID-A");
    EXPECT_EQ((*bin)[1].thumbnailURL, "/thumbnails/a/4.jpg");
    EXPECT_EQ((*bin)[1].durationSeconds, 60);
    EXPECT_EQ((*bin)[2].uniqueCode, "VID-P");
    EXPECT_EQ((*bin)[2].durationSeconds, 0);
    // VID-P's entry comes from its quarantine row, has no thumbnail, and its JSON leaves the
    // thumbnailUrl key out.
    EXPECT_FALSE((*bin)[2].toJSON().contains("thumbnailUrl"));
    EXPECT_TRUE(listRecycleBinVideos(c(), " ")->empty());

    // One unparseable last_seen_at fails the whole listing instead of dropping that row.
    exec("UPDATE video_quarantines SET last_seen_at = 'yesterday' WHERE file_name = 'new.mp4'");
    auto broken = listRecycleBinVideos(c(), "/lib");
    ASSERT_FALSE(broken);
    // rfind at position 0 checks only that the message starts with the prefix naming the library
    // with a trailing slash.
    EXPECT_EQ(broken.error().message().rfind("parse recycle bin last_seen_at for /lib/: ", 0), 0u)
        << broken.error().message();
}

}  // namespace
}  // namespace selvane::store
