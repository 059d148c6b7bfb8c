/*
 * Checks how relative asset paths are built under the thumbnails tree. Each path is a kind folder,
 * then the trimmed stable id (or unknown-video when blank), then a name carrying whole
 * milliseconds and the time in Unix nanoseconds. Preview paths are derived from asset paths by
 * changing only the last element's extension.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "media/asset_paths.hpp"

using namespace selvane;
using namespace selvane::media;

namespace {

// One fixed time, so every expected name can spell its nanoseconds as kNs.
const Time kT = Time::fromUnixNanos(1700000000123456789);
const std::string kNs = "1700000000123456789";

// Seconds become milliseconds truncated, not rounded: 12.3456 gives 12345 and 0.9999 gives 999.
// Negative and NaN seconds give 0, and an empty extension adds no suffix.
TEST(AssetPaths, CaptureNamesUseWholeMillisecondsAndTheStableIdFolder) {
    struct Case {
        std::string sid;
        std::string ext;
        double second;
        std::string want;
    } cases[] = {
        {"  ", ".png", 12.3456, "captures/unknown-video/capture-12345-" + kNs + ".png"},
        {" abc ", ".jpg", 0.9999, "captures/abc/capture-999-" + kNs + ".jpg"},
        {"abc", ".jpg", 0, "captures/abc/capture-0-" + kNs + ".jpg"},
        {"abc", ".jpg", -3, "captures/abc/capture-0-" + kNs + ".jpg"},
        {"abc", ".jpg", std::nan(""), "captures/abc/capture-0-" + kNs + ".jpg"},
        {"abc", "", 1, "captures/abc/capture-1000-" + kNs},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(videoCaptureRelativePath(c.sid, c.ext, kT, c.second), c.want) << c.sid << " " << c.second;
    }
    EXPECT_EQ(capturePreviewRelativePath(videoCaptureRelativePath("", ".png", kT, 12.3456)),
              "captures/unknown-video/capture-12345-" + kNs + "-preview.jpg");
}

TEST(AssetPaths, GifClipAndLowPlaybackPaths) {
    // Both times are written as milliseconds: 1.5 becomes 1500 and 4 becomes 4000. The GIF preview
    // keeps the name and swaps .gif for .jpg.
    EXPECT_EQ(videoGIFRelativePath("s1", kT, 1.5, 4), "gifs/s1/gif-1500-4000-" + kNs + ".gif");
    EXPECT_EQ(gifPreviewRelativePath(videoGIFRelativePath("s1", kT, 1.5, 4)), "gifs/s1/gif-1500-4000-" + kNs + ".jpg");
    EXPECT_EQ(videoClipRelativePath("", kT, 2.0009, 7.5), "clips/unknown-video/clip-2000-7500-" + kNs + ".mp4");
    // The low-playback path depends only on the trimmed id.
    EXPECT_EQ(lowPlaybackRelativePath(" s2 "), "transcodes/s2/360p-550k.mp4");
}

// Only the last path element is looked at, for "/" as well as "\" separators. A dot in a folder
// such as a.b is left alone, and a name without an extension gets the new one appended.
TEST(AssetPaths, ExtensionSwapLooksOnlyAtTheLastElement) {
    struct Case {
        std::string in;
        std::string gifPreview;
        std::string capturePreview;
    } cases[] = {
        {"gifs/x/name", "gifs/x/name.jpg", "gifs/x/name-preview.jpg"},
        {"gifs/a.b/name", "gifs/a.b/name.jpg", "gifs/a.b/name-preview.jpg"},
        {"gifs\\a.b\\name", "gifs\\a.b\\name.jpg", "gifs\\a.b\\name-preview.jpg"},
        {"/t/gifs/s/g.x.gif", "/t/gifs/s/g.x.jpg", "/t/gifs/s/g.x-preview.jpg"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(gifPreviewFullPath(c.in), c.gifPreview) << c.in;
        EXPECT_EQ(capturePreviewRelativePath(c.in), c.capturePreview) << c.in;
    }
}

}  // namespace
