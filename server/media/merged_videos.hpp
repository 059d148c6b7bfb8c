// Merged videos: the MP4 files merge jobs write for a library, plain files
// in one folder per library under the thumbnails directory. No row describes
// them, so the folder is the list. This file holds the folder and name
// rules, the listing, the way back from a merged video's URL to its file,
// the rules for a new name and the rename that never replaces a file.
//
// A merge writes its output under a hidden temporary name in the same folder
// (".merged-<ns>.tmp.mp4", still ending in ".mp4" so FFmpeg picks the MP4
// muxer) and renames it when FFmpeg succeeded; the listing leaves such files
// out, so a client never sees a file still being written.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"
#include "core/time.hpp"

namespace selvane::media {

// The folder under the thumbnails folder that holds every library's.
inline constexpr std::string_view kMergedVideosDir = "merged-clips";
// "merged-clips/<first 12 hex digits of the SHA-1 of the trimmed path>".
std::string mergedVideoLibraryDirRelativePath(std::string_view libraryPath);
// "<library folder>/merged-<t in Unix nanoseconds>.mp4".
std::string mergedVideoClipRelativePath(std::string_view libraryPath, const Time& at);
// The temporary name a merge run writes before the final one, in the same
// folder: "a/merged-1.mp4" and tag "t" give "a/.merged-1.t.tmp.mp4".
std::string mergedVideoTempPath(std::string_view outputPath, std::string_view runTag);
// Removes every temporary output of the merge, of whichever run.
void removeMergedVideoTempFiles(std::string_view outputPath);
bool isMergedVideoTempName(std::string_view fileName);

struct mergedVideoRecord {
    std::string fileName;
    std::string url;
    int64_t fileSize = 0;
    Time createdAt;  // the file's modification time, UTC

    json::object toJSON() const;
};

// Newest first, equal times by name descending; a missing folder lists
// nothing. Errors: "read merged video dir: <cause>", "stat merged video
// <name>: <cause>".
Result<std::vector<mergedVideoRecord>> listMergedVideos(std::string_view thumbsDir, std::string_view libraryPath);

struct ResolvedMergedVideo {
    std::string absolutePath;
    std::string relativePath;  // "/" separators
};
// A merged video's URL back to its file inside the library's folder. Errors
// are user texts: "缺少视频库路径", "缺少合并视频地址", "无效的合并视频地址",
// "该合并视频不属于当前视频库", "仅支持处理 mp4 合并视频".
Result<ResolvedMergedVideo> resolveMergedVideoPath(std::string_view thumbsDir, std::string_view libraryPath,
                                                   std::string_view url);

inline constexpr size_t kMaxMergedVideoFileNameBytes = 255;

// The characters " * / : < > ? \ | # % dropped (the last two so the file's
// address stays fetchable), ".mp4" added unless the name ends in it (any
// case). Control characters, a result over 255 bytes or one shaped like a
// temporary output are refused. Errors: "文件名不能为空", "文件名无效".
Result<std::string> normalizeMergedVideoFileName(std::string_view name);

// A path relative to the thumbnails directory (cleaned, no ".." in front)
// turned into an absolute one whose folder, links resolved, still lies
// inside the thumbnails directory; anything else is refused with
// "thumbnail asset path escapes base dir". The file itself need not exist.
Result<std::string> confinedThumbnailPath(std::string_view thumbsDir, std::string_view relativePath);

// Moves from to to without ever replacing a file at to (renameat2 with
// RENAME_NOREPLACE, else link and unlink). An existing target fails with an
// error whose sysErrno() is EEXIST.
Status renameNoReplace(const std::string& from, const std::string& to);

}  // namespace selvane::media
