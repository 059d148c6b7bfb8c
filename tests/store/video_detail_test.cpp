/*
 * Covers the video detail part of the video store on a fixture database: loading a video with its
 * thumbnails and cover, setting and clearing a manual cover slot, player frames, renaming the
 * present file row and probe metadata. It also covers inserting, deduplicating, listing and
 * deleting captures and GIFs. Asset seconds are rounded to milliseconds before storage and
 * compared by whole-second buckets taken from the rounded value; the helper test pins that rule,
 * and the insert tests rely on it to refuse duplicates. Paths are passed with backslashes or
 * spaces in places to show that they are normalised.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cmath>
#include <limits>

#include "core/json.hpp"
#include "store/video_store.hpp"
#include "store/database_fixture.hpp"

namespace selvane::store {
namespace {

class VideoDetailTest : public testing::DatabaseTest {};

TEST_F(VideoDetailTest, CoverRuleAndJson) {
    int64_t id = addVideo("VID-1", "one.mp4");
    // Thumbnail paths use backslashes; the cover URL below shows they become slashes under
    // /thumbnails/.
    for (int s = 1; s <= 5; ++s) addThumbnail(id, s, s * 10.0, fmt::format("v1\\{}.jpg", s));
    exec("UPDATE videos SET cover_thumbnail_slot = 3");
    auto v = getVideoByUniqueCode(c(), "  VID-1 ");
    ASSERT_TRUE(v && *v);
    EXPECT_EQ((*v)->coverThumbnailURL, "/thumbnails/v1/3.jpg");
    auto js = (*v)->toJSON();
    // With no manual choice, the manual key is omitted and the effective slot equals the automatic
    // one.
    EXPECT_FALSE(js.contains("manualCoverThumbnailSlot"));
    EXPECT_EQ(js.at("autoCoverThumbnailSlot").as_int64(), 3);
    EXPECT_EQ(js.at("coverThumbnailSlot").as_int64(), 3);

    // A manual slot without a thumbnail is refused.
    auto bad = setVideoManualCoverThumbnailSlot(c(), "VID-1", 11);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "set manual cover thumbnail for VID-1: thumbnail slot 11 not found");
    // Slot 0 means slot 1.
    ASSERT_TRUE(setVideoManualCoverThumbnailSlot(c(), "VID-1", -4));
    auto sel = loadVideoCoverSelection(c(), "VID-1");
    ASSERT_TRUE(sel);
    EXPECT_EQ(sel->manual, 1);
    EXPECT_EQ(sel->effective, 1);
    ASSERT_TRUE(clearVideoManualCoverThumbnailSlot(c(), "VID-1"));
    ASSERT_TRUE(clearVideoManualCoverThumbnailSlot(c(), "VID-1"));  // already clear still counts

    // Effective slot 7 with only five thumbnails: the lowest slot is shown.
    exec("UPDATE videos SET cover_thumbnail_slot = 7");
    // Only the cover data falls back; the detail still reports slot 7 yet takes its second, 10.0,
    // from slot 1.
    auto cover = loadCoverThumbnailData(c(), "VID-1");
    ASSERT_TRUE(cover);
    EXPECT_TRUE(cover->found);
    EXPECT_EQ(cover->slot, 1);
    v = getVideoByUniqueCode(c(), "VID-1");
    EXPECT_EQ((*v)->coverThumbnailSlot, 7);
    EXPECT_EQ((*v)->coverThumbnailSecond, 10.0);

    exec("UPDATE videos SET cover_thumbnail_slot = -2");
    // A negative stored automatic slot reads as 1, and an unknown video is no error, giving manual
    // 0 and effective 1.
    EXPECT_EQ(loadVideoCoverSelection(c(), "VID-1")->automatic, 1);
    auto none = loadVideoCoverSelection(c(), "VID-NONE");
    ASSERT_TRUE(none);
    EXPECT_EQ(none->manual, 0);
    EXPECT_EQ(none->effective, 1);

    // Missing video: set fails with the same text, clear says not found.
    exec("UPDATE videos SET missing = 1");
    EXPECT_EQ(setVideoManualCoverThumbnailSlot(c(), "VID-1", 2).error().message(),
              "set manual cover thumbnail for VID-1: thumbnail slot 2 not found");
    EXPECT_EQ(clearVideoManualCoverThumbnailSlot(c(), "VID-1").error().message(),
              "clear manual cover thumbnail for VID-1: video not found");
}

TEST_F(VideoDetailTest, VideoWithoutThumbnailsHasEmptyListAndNoCover) {
    addVideo("VID-1", "one.mp4");
    auto v = getVideoByUniqueCode(c(), "VID-1");
    ASSERT_TRUE(v && *v);
    auto js = (*v)->toJSON();
    // No thumbnails gives an empty array rather than an omitted key, while the cover and player
    // frame keys are left out.
    EXPECT_EQ(*encodeJSON(js.at("thumbnailUrls")), "[]");
    EXPECT_FALSE(js.contains("coverThumbnailUrl"));
    EXPECT_FALSE(js.contains("coverThumbnailSlot"));
    EXPECT_FALSE(js.contains("playerFrames"));
    EXPECT_EQ(js.at("createdAt").as_string(), "2024-01-01T00:00:00Z");
    // A blank code is a success with no video.
    auto blank = getVideoByUniqueCode(c(), "  ");
    ASSERT_TRUE(blank);
    EXPECT_FALSE(*blank);
}

TEST_F(VideoDetailTest, PlayerFramesPutCapturesFirstAtOneSecond) {
    int64_t id = addVideo("VID-1", "one.mp4");
    addThumbnail(id, 1, 5.0, "t/1.jpg");
    // The blank preview path reads back as no preview URL, and the backslash path is normalised.
    ASSERT_TRUE(insertVideoCapture(c(), id, "c\\5.jpg", " ", 640, 360, 5.0, Time::fromUnix(1700000000)));
    ASSERT_TRUE(insertVideoCapture(c(), id, "c/9.jpg", "c/9-preview.jpg", 640, 360, 9.0, Time::fromUnix(1700000000)));
    auto frames = listPlayerFrames(c(), "VID-1");
    ASSERT_TRUE(frames) << frames.error().message();
    ASSERT_EQ(frames->size(), 3u);
    // The capture and the thumbnail share second 5.0 and the capture lists first; the capture at 9
    // comes after both.
    EXPECT_EQ((*frames)[0].kind, "capture");
    EXPECT_EQ((*frames)[0].url, "/thumbnails/c/5.jpg");
    EXPECT_TRUE((*frames)[0].previewURL.empty());
    EXPECT_EQ((*frames)[1].kind, "thumbnail");
    EXPECT_EQ((*frames)[2].previewURL, "/thumbnails/c/9-preview.jpg");
}

TEST_F(VideoDetailTest, RenameTrimsAndTouchesOnlyPresentRows) {
    addVideo("VID-1", "one.mp4");
    // Two file rows share the video: one present, and one marked missing with another name.
    exec("INSERT INTO video_files(stable_id, video_unique_code, file_name, current_path, library_path, file_size, "
         "mod_time, missing, created_at, updated_at, last_seen_at) VALUES ('s', 'VID-1', 'one.mp4', '/lib/one.mp4', "
         "'/lib', 1, 'x', 0, 'x', 'x', 'x'), ('s', 'VID-1', 'old.mp4', '/lib/old.mp4', '/lib', 1, 'x', 1, 'x', 'x', 'x')");
    // Both the code and the new name are trimmed. Only the present row is renamed and its path
    // returned, and the 5 ns of the given time survive into updatedAt.
    auto r = updateVideoFileName(c(), " VID-1 ", "  new name.mp4 ", Time::fromUnix(1700000000, 5));
    ASSERT_TRUE(r && *r) << (r ? "" : r.error().message());
    EXPECT_EQ((*r)->fileName, "new name.mp4");
    EXPECT_EQ((*r)->updatedAt.rfc3339Nano(), "2023-11-14T22:13:20.000000005Z");
    EXPECT_EQ((*r)->currentPath, "/lib/one.mp4");
    SQLite::Statement st(c().sql(), "SELECT file_name FROM video_files ORDER BY id");
    st.executeStep();
    EXPECT_EQ(st.getColumn(0).getString(), "new name.mp4");
    st.executeStep();
    EXPECT_EQ(st.getColumn(0).getString(), "old.mp4");
    // An unknown code is a success with no row.
    auto none = updateVideoFileName(c(), "VID-404", "x", Time::now());
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
}

TEST_F(VideoDetailTest, CaptureTargetAndProbeUpdate) {
    addVideo("VID-1", "one.mp4");
    // After passing -1 first, bitRate reads back 0; the codec stays empty and the stable id comes
    // from the fixture. An unknown code still succeeds.
    ASSERT_TRUE(updateVideoPlaybackProbeMetadata(*db, "VID-1", -1, 1920, 1080));
    auto t = getVideoCaptureTarget(c(), " VID-1 ");
    ASSERT_TRUE(t && *t);
    EXPECT_EQ((*t)->bitRate, 0);
    EXPECT_EQ((*t)->height, 1080);
    EXPECT_TRUE((*t)->codecName.empty());
    EXPECT_EQ((*t)->stableID, "stable-VID-1");
    EXPECT_TRUE(updateVideoPlaybackProbeMetadata(*db, "VID-404", 1, 1, 1));
}

TEST(VideoAssetSeconds, RoundingAndBuckets) {
    // Trace: 2.0625 rounds half up to 2.063. 12.4996 rounds to 12.5, whose bucket is 13, though
    // 12.4996 itself would round to 12, so buckets come from the rounded value. Negatives, NaN and
    // infinity store 0 in bucket 0.
    struct Case { double in; double stored; int64_t bucket; } cases[] = {
        {2.0625, 2.063, 2}, {12.4994, 12.499, 12}, {12.4996, 12.5, 13}, {0.4996, 0.5, 1}, {0.0004, 0, 0},
        {-3, 0, 0}, {std::numeric_limits<double>::quiet_NaN(), 0, 0}, {std::numeric_limits<double>::infinity(), 0, 0},
    };
    for (const auto& cs : cases) {
        EXPECT_DOUBLE_EQ(normalizeVideoCaptureSecond(cs.in), cs.stored) << cs.in;
        EXPECT_EQ(normalizeVideoCaptureSecondBucket(cs.in), cs.bucket) << cs.in;
    }
    // An end before the start is raised to the start.
    auto [s, e] = normalizeVideoAssetRangeSecond(3.2, 1.0);
    EXPECT_DOUBLE_EQ(s, 3.2);
    EXPECT_DOUBLE_EQ(e, 3.2);
}

TEST_F(VideoDetailTest, CaptureBucketsRefuseSecondCaptureInSameSecond) {
    int64_t id = addVideo("VID-1", "one.mp4");
    int64_t other = addVideo("VID-2", "two.mp4");
    Time now = Time::fromUnix(1700000000);
    // 12.6 and 13.4 both fall in bucket 13, so the second capture is refused; 13.6 is bucket 14,
    // and the same second on another video is allowed.
    ASSERT_TRUE(insertVideoCapture(c(), id, "a.jpg", "", 1, 1, 12.6, now));
    auto dup = insertVideoCapture(c(), id, "b.jpg", "", 1, 1, 13.4, now);
    ASSERT_FALSE(dup);
    EXPECT_TRUE(dup.error().is(kErrVideoCaptureExists));
    EXPECT_EQ(dup.error().message(), "video capture already exists at this timestamp: bucket=13");
    EXPECT_TRUE(insertVideoCapture(c(), id, "c.jpg", "", 1, 1, 13.6, now));
    EXPECT_TRUE(insertVideoCapture(c(), other, "d.jpg", "", 1, 1, 12.6, now));
    // Video id 0 is refused outright.
    EXPECT_EQ(insertVideoCapture(c(), 0, "e.jpg", "", 1, 1, 1, now).error().message(), "video id is required");
}

TEST_F(VideoDetailTest, InsertedAssetSecondsAreRoundedToMilliseconds) {
    int64_t id = addVideo("VID-1", "one.mp4");
    Time now = Time::fromUnix(1700000000);
    // 2.0625 and 3.1875 are exact halves of a millisecond in binary.
    ASSERT_TRUE(insertVideoCapture(c(), id, "c/1.jpg", "", 1, 1, 2.0625, now));
    ASSERT_TRUE(insertVideoGIF(c(), id, "g/1.gif", 1, 1, now, 2.0625, 3.1875, 1.125));
    SQLite::Statement cap(c().sql(), "SELECT capture_second FROM video_captures");
    ASSERT_TRUE(cap.executeStep());
    EXPECT_DOUBLE_EQ(cap.getColumn(0).getDouble(), 2.063);
    SQLite::Statement gif(c().sql(), "SELECT start_second, end_second FROM video_gifs");
    ASSERT_TRUE(gif.executeStep());
    EXPECT_DOUBLE_EQ(gif.getColumn(0).getDouble(), 2.063);
    // 3.1875 rounds up to 3.188, just as 2.0625 rounds to 2.063.
    EXPECT_DOUBLE_EQ(gif.getColumn(1).getDouble(), 3.188);
}

TEST_F(VideoDetailTest, GifRangesAndDeletion) {
    int64_t id = addVideo("VID-1", "one.mp4");
    Time now = Time::fromUnix(1700000000);
    ASSERT_TRUE(insertVideoGIF(c(), id, "g\\1.gif", 320, 240, now, 1.2, 4.4, 3.2));
    // 1.2 to 4.4 and 0.6 to 3.6 both bucket to 1 and 4, so the second GIF is a duplicate.
    auto dup = insertVideoGIF(c(), id, "g/2.gif", 320, 240, now, 0.6, 3.6, 3.0);
    ASSERT_FALSE(dup);
    EXPECT_TRUE(dup.error().is(kErrVideoGIFExists));
    EXPECT_EQ(dup.error().message(), "video gif already exists for this time range: start=1 end=4");
    EXPECT_TRUE(*videoGIFExistsBySecondRange(c(), "VID-1", 0.6, 3.6));
    // 1.2 to 3.4 is buckets 1 and 3, so there is no match and that GIF can be inserted; the clip
    // range lookup finds no clip for the GIF range.
    EXPECT_FALSE(*videoGIFExistsBySecondRange(c(), "VID-1", 1.2, 3.4));
    ASSERT_TRUE(insertVideoGIF(c(), id, "g/3.gif", 320, 240, now, 1.2, 3.4, 2.2));
    EXPECT_FALSE(*videoClipExistsBySecondRange(c(), "VID-1", 1.2, 4.4));

    auto gifs = listVideoGIFs(c(), "VID-1");
    ASSERT_TRUE(gifs);
    ASSERT_EQ(gifs->size(), 2u);
    EXPECT_EQ((*gifs)[0].url, "/thumbnails/g/1.gif");

    // Deletion trims and normalises the path and returns the stored form; the last argument names
    // the asset in the not-found message.
    auto gone = deleteVideoAssetByRelativePath(c(), "VID-1", " g\\1.gif ", "video_gifs", "GIF");
    ASSERT_TRUE(gone) << gone.error().message();
    EXPECT_EQ(*gone, "g/1.gif");
    auto again = deleteVideoAssetByRelativePath(c(), "VID-1", "g/1.gif", "video_gifs", "GIF");
    EXPECT_EQ(again.error().message(), "GIF not found for VID-1");

    ASSERT_TRUE(insertVideoCapture(c(), id, "c/1.jpg", "c/1-p.jpg", 1, 1, 1, now));
    ASSERT_TRUE(insertVideoCapture(c(), id, "c/2.jpg", "", 1, 1, 2, now));
    // Deleting a capture returns its image and preview paths, or only the image when it had no
    // preview.
    EXPECT_EQ(*deleteVideoCaptureByRelativePath(c(), "VID-1", "c/1.jpg"),
              (std::vector<std::string>{"c/1.jpg", "c/1-p.jpg"}));
    EXPECT_EQ(*deleteVideoCaptureByRelativePath(c(), "VID-1", "c/2.jpg"), (std::vector<std::string>{"c/2.jpg"}));
    EXPECT_EQ(deleteVideoCaptureByRelativePath(c(), "VID-1", " ").error().message(), "截图 relative path is required");
}

TEST_F(VideoDetailTest, LibraryAssetPagesHideMissingVideos) {
    int64_t a = addVideo("VID-1", "one.mp4");
    int64_t b = addVideo("VID-2", "two.mp4");
    Time now = Time::fromUnix(1700000000);
    ASSERT_TRUE(insertVideoCapture(c(), a, "c/a.jpg", "", 10, 10, 0, now));
    ASSERT_TRUE(insertVideoGIF(c(), a, "g/a.gif", 0, 0, now, 0, 2, 2));
    ASSERT_TRUE(insertVideoCapture(c(), b, "c/b.jpg", "", 10, 10, 3, now));
    exec("UPDATE videos SET missing = 1 WHERE id = " + std::to_string(b));
    // VID-2 is marked missing, so only VID-1's assets count; the library argument is trimmed.
    EXPECT_EQ(*countLibraryMediaAssets(c(), " /lib ", "capture"), 1);
    EXPECT_EQ(*countLibraryMediaAssets(c(), "/lib", "GIF"), 1);  // exact type: capitals mean captures
    // An empty type lists captures, and limit 0 still returns the row here.
    auto caps = listLibraryMediaAssetsPage(c(), "/lib", "", 0, 0);
    ASSERT_TRUE(caps);
    ASSERT_EQ(caps->size(), 1u);
    auto js = (*caps)[0].toJSON();
    // Zero seconds are left out of the asset JSON, as is the GIF's preview URL.
    EXPECT_FALSE(js.contains("captureSecond"));
    EXPECT_EQ(js.at("assetType").as_string(), "capture");
    auto gifs = listLibraryMediaAssetsPage(c(), "/lib", "gif", 60, 0);
    ASSERT_TRUE(gifs);
    ASSERT_EQ(gifs->size(), 1u);
    js = (*gifs)[0].toJSON();
    EXPECT_FALSE(js.contains("startSecond"));
    EXPECT_FALSE(js.contains("previewUrl"));
    EXPECT_EQ(js.at("endSecond").as_double(), 2.0);
}

}  // namespace
}  // namespace selvane::store
