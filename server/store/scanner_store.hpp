// The library scanner's own reads and writes: the paths a scan job already
// saved (a resumed job skips them), the index of a library's stored videos
// that incremental decisions use, the refresh of a video seen again, a
// processed video stored with its thumbnails, one row per physical file, and
// the quarantine of files that failed.
//
// A `videos` row is one piece of content in one library; a `video_files` row
// one physical file. None of these take a context: once started they run to
// completion, and SQLite's busy timeout is their only wait. Only
// upsertVideoAndThumbnails uses a transaction, so a video and its thumbnail
// rows are stored together or not at all. The manual cover slot is never
// written here, so it survives every rescan.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/error.hpp"
#include "core/time.hpp"
#include "store/db.hpp"
#include "store/video_records.hpp"

namespace selvane::store {

// A stored video as the scanner sees it.
struct ScanLibraryVideoRecord {
    std::string stableID;
    std::string uniqueCode;
    std::string fileName;
    std::string currentPath;
    std::string libraryPath;
    int64_t fileSize = 0;
    Time fileCreatedAt;
    Time modTime;
    double durationSeconds = 0;
    int64_t bitRate = 0;
    int64_t width = 0;
    int64_t height = 0;
    std::string thumbnailDir;
    int64_t coverThumbnailSlot = 0;
    int64_t manualCoverThumbnailSlot = 0;
    bool missing = false;
    Time updatedAt;
    Time lastSeenAt;
    int64_t lastScanJobID = 0;
};

using ScanVideoPtr = std::shared_ptr<ScanLibraryVideoRecord>;

// One library's stored videos for one scan job: two maps over the same
// records, so a record changed through one is seen changed through the other.
struct LibraryScanVideoIndex {
    std::unordered_map<std::string, ScanVideoPtr> byPath;      // non-blank current paths only
    std::unordered_map<std::string, ScanVideoPtr> byStableID;  // every record
};

// The values of one processed video as a scan writes them.
struct VideoUpsert {
    std::string stableID;
    std::string uniqueCode;
    std::string fileName;
    std::string currentPath;
    std::string libraryPath;
    int64_t fileSize = 0;
    Time fileCreatedAt;
    Time modTime;
    double durationSeconds = 0;
    int64_t bitRate = 0;
    int64_t width = 0;
    int64_t height = 0;
    std::string thumbnailDir;
    int64_t coverThumbnailSlot = 0;
    Time lastSeenAt;
    int64_t lastScanJobID = 0;
};

// One physical file of a video.
struct ScannedVideoFileRecord {
    std::string stableID;
    std::string uniqueCode;
    std::string fileName;
    std::string currentPath;
    std::string libraryPath;
    int64_t fileSize = 0;
    Time fileCreatedAt;
    Time modTime;
    Time lastSeenAt;
    int64_t lastScanJobID = 0;
};

// Current paths of the videos whose last scan job is jobID.
Result<std::unordered_set<std::string>> listProcessedPathsForJob(Conn& c, int64_t jobID);

// Every videos row of the library, missing ones included. A blank path gives
// an empty index. On an error the index may be partly filled.
Result<LibraryScanVideoIndex> loadLibraryScanVideoIndex(Conn& c, std::string_view libraryPath);

// The scan met known content again. On success `rec` is brought in step with
// the row; on failure it is left as it was. keepUpdateTime: the content was
// found at the very path the record holds. The file name follows the path
// only when the path changed or no name is stored: at the same path a
// different name is the user's rename, kept and not counted as a change.
struct TouchScannedVideo {
    std::string currentPath;
    std::string libraryPath;
    int64_t fileSize = 0;
    int64_t jobID = 0;
    bool keepUpdateTime = false;
    Time fileCreatedAt;
    Time modTime;
    Time seenAt;
};
Status touchScannedVideo(Conn& c, ScanLibraryVideoRecord* rec, const TouchScannedVideo& t);

// Inserts the file row, or refreshes the row at that path (which then moves
// to the new content). The video must already be stored. A row that keeps
// its video keeps its non-blank name (a rename of the video names its files).
Status upsertScannedVideoFile(Conn& c, const ScannedVideoFileRecord& f);

// Stores the video and replaces all its thumbnail rows, in one transaction.
Status upsertVideoAndThumbnails(Conn& c, const std::vector<thumbnailRecord>& thumbs, const VideoUpsert& v);

// Quarantine of files that failed processing or saving, keyed by the
// normalised library root and the trimmed file path; blank input does
// nothing and reports no error.
// Given the file's current size and modification time, a row recorded for
// another size or time does not count: the file changed since it failed (a
// copy caught half-way, a replaced file) and is handled again.
struct FileStamp {
    int64_t size = 0;
    Time modTime;
};
Result<bool> isVideoQuarantined(Conn& c, std::string_view libraryPath, std::string_view filePath,
                                const std::optional<FileStamp>& current = std::nullopt);
Status removeVideoQuarantine(Conn& c, std::string_view libraryPath, std::string_view filePath);
Status upsertVideoQuarantine(Conn& c, std::string_view reason, const Time& at, const ScanLibraryVideoRecord& rec);

// Marks the library's present videos and file rows below the given folders
// as seen by the job, without touching anything else of them: a folder the
// walk could not list says nothing about whether its files still exist.
// Returns the number of videos kept.
Result<int64_t> keepLibraryVideosBelowFoldersSeenInJob(Conn& c, std::string_view libraryPath,
                                                       const std::vector<std::string>& folders, int64_t jobID);

// Replaces the message of a task job row (and its update time) after the job
// has ended.
Status setTaskJobMessage(Conn& c, int64_t jobID, std::string_view message, const Time& now);

}  // namespace selvane::store
