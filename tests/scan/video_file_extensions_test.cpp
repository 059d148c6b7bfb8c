/*
 * Checks that the extension test reads only the final path element, ignoring letter case, and
 * rejects partial downloads, extensionless names and extensions on a parent folder.
 */
#include "scan/video_file_extensions.hpp"

#include <gtest/gtest.h>

namespace selvane::scan {
namespace {

TEST(VideoFileExtensions, DecidesByLastElementInAnyCase) {
  struct Case {
    const char* path;
    bool video;
  };
  // A name that is only ".ts" still counts as a video.
  const Case cases[] = {
      {"/lib/A.MP4", true},        {"/lib/b.Mkv", true},
      {"/lib/c.mpg", true},        {"/lib/d.txt", false},
      {"/lib/e.mp4.part", false},  {"/lib/dir.mp4/noext", false},
      {"/lib/.ts", true},          {"/lib/plain", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isVideoFileExtension(lowerFileExtension(c.path)), c.video) << c.path;
  }
}

}  // namespace
}  // namespace selvane::scan
