// Where derived media files live: relative paths under the thumbnails
// directory for captures, their previews, GIFs, GIF previews, clips and 360p
// copies. They are what the database stores and what clients get behind
// "/thumbnails/", so they always use "/" and never touch the disk. File names
// carry the caller's time in nanoseconds, so two files made for the same
// video and second still differ.
#pragma once

#include <string>
#include <string_view>

#include "core/time.hpp"

namespace selvane::media {

// captures/<sid>/capture-<ms>-<ns><ext>
std::string videoCaptureRelativePath(std::string_view stableID, std::string_view extension, const Time& at,
                                     double captureSecond);
// The capture path without its extension, plus "-preview.jpg".
std::string capturePreviewRelativePath(std::string_view captureRelativePath);
// gifs/<sid>/gif-<start ms>-<end ms>-<ns>.gif
std::string videoGIFRelativePath(std::string_view stableID, const Time& at, double startSecond, double endSecond);
// The GIF path with ".jpg" in place of its extension (relative or full).
std::string gifPreviewRelativePath(std::string_view gifRelativePath);
std::string gifPreviewFullPath(std::string_view gifPath);
// clips/<sid>/clip-<start ms>-<end ms>-<ns>.mp4
std::string videoClipRelativePath(std::string_view stableID, const Time& at, double startSecond, double endSecond);
// transcodes/<sid>/360p-550k.mp4
std::string lowPlaybackRelativePath(std::string_view stableID);

// Whole milliseconds of a second, cut toward zero; 0 for a second that is
// not above 0 or not a number.
int64_t assetMilliseconds(double second);

// A tag no other run of this or an earlier server process has used
// ("<pid>-<nanoseconds>-<counter>"), for temporary output names: a run that
// was cut off and one that resumes it never share a file.
std::string newRunTag();

// Removes the files beside path whose names start with prefix and end in
// ".tmp.mp4", links not followed.
void removeTempSiblings(std::string_view path, std::string_view prefix);

}  // namespace selvane::media
