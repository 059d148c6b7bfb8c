// The 360p playback-cache jobs (`playback_jobs`) as lists read them: each job
// joined with its video and its thumbnails, only videos that are present and
// not quarantined, newest update first, then the higher id. The task list
// counts and pages one library's jobs by task tab and lists the newest jobs
// of every library; the playback-cache page lists one library's jobs of one
// status. A failing row or thumbnail lookup fails the whole list.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"
#include "core/time.hpp"
#include "store/db.hpp"

namespace selvane::store {

inline constexpr std::string_view kPlaybackQualityLow = "low";

// One job with its video, the columns of the entry query in their order.
struct PlaybackCacheListEntry {
    int64_t id = 0;
    std::string videoCode;
    std::string fileName;
    std::string currentPath;
    std::string libraryPath;  // the video's
    int64_t sourceFileSize = 0;
    std::string quality;      // always "low"
    std::string status;       // "generating", "ready" or "failed"
    std::string relativePath;
    std::string thumbnailURL;  // of the preferred thumbnail, else the first one
    std::string coverThumbnailURL;
    double coverThumbnailSecond = 0;
    std::vector<std::string> thumbnailURLs;
    std::vector<double> thumbnailCaptureSeconds;
    std::string url;           // the source route's address of the low quality
    int64_t fileSize = 0;      // of the copy, once its file was looked at
    double durationSeconds = 0;
    int64_t progressCurrent = 0;
    int64_t progressTotal = 0;
    Time createdAt;
    Time startedAt;
    Time updatedAt;
    std::optional<Time> finishedAt;
    std::string error;  // trimmed
    double elapsedSeconds = 0;  // run time, up to now while running
    double speedRatio = 0;      // video seconds per second of run time

    json::value toJSON() const;
};

// A running job's elapsed time grows with now; a finished job's is fixed;
// 0 for no start time or a start after the end.
double playbackCacheElapsedSeconds(const Time& startedAt, const std::optional<Time>& finishedAt, const Time& now);

// The library's jobs of exactly that status (trimmed), no limit.
Result<std::vector<PlaybackCacheListEntry>> listPlaybackCacheEntriesByLibrary(Conn& c, std::string_view libraryPath,
                                                                              std::string_view status);

// The library's jobs on a task tab: "running" is generating, "completed"
// ready, "failed" failed, any other tab every status. A blank library is 0.
// "count playback cache entries for <library>: <cause>".
Result<int64_t> countPlaybackCacheEntriesByLibraryAndStatus(Conn& c, std::string_view libraryPath,
                                                            std::string_view tab);
// One page of the same rows; a blank library or a limit below 1 gives none,
// a negative offset counts as 0.
Result<std::vector<PlaybackCacheListEntry>> listPlaybackCacheEntriesByLibraryAndStatus(
    Conn& c, std::string_view libraryPath, std::string_view tab, int64_t limit, int64_t offset);
// The newest generating, ready or failed jobs of every library; a limit
// below 1 gives none.
Result<std::vector<PlaybackCacheListEntry>> listPlaybackCacheEntries(Conn& c, int64_t limit);

}  // namespace selvane::store
