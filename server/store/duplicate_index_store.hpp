// The duplicate finder's index (`duplicate_video_index`): one row per file
// that a duplicate scan fingerprinted, the purge of rows an earlier scan left,
// the per-library summary and the groups of files sharing a fingerprint.
//
// Every statement runs on its own, outside any transaction: rows become
// visible to the duplicates page as soon as a scan writes them. Library paths
// given to the purge, the summary and the listing are normalised first; a
// blank one gives the zero summary and no groups. Nothing here logs.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"
#include "core/time.hpp"
#include "store/db.hpp"

namespace selvane::store {

// One row to write, as a scan found the file.
struct DuplicateVideoIndexRecord {
    std::string libraryPath;
    std::string filePath;
    std::string fileName;
    int64_t fileSize = 0;
    Time fileCreatedAt;  // the modification time is stored when unset
    Time modTime;
    std::string fingerprint;
    std::string sampleMode;
    std::string scanToken;
    Time lastScannedAt;  // now when unset
};

struct DuplicateVideoLibrarySummary {
    int64_t indexedVideos = 0;
    int64_t duplicateGroups = 0;
    int64_t duplicateVideos = 0;
    Time lastScannedAt;

    json::value toJSON() const;
};

struct DuplicateVideoFileRecord {
    std::string filePath;
    std::string fileName;
    std::string uniqueCode;
    int64_t fileSize = 0;
    double durationSeconds = 0;
    int64_t bitRate = 0;
    Time updatedAt;
    std::string coverThumbnailURL;
    double coverThumbnailSecond = 0;
    std::vector<std::string> thumbnailURLs;
    std::vector<double> thumbnailCaptureSeconds;
    Time fileCreatedAt;
    Time modTime;
    std::string sampleMode;
    Time lastScannedAt;

    json::value toJSON() const;
};

struct DuplicateVideoGroup {
    std::string fingerprint;
    int64_t count = 0;
    int64_t totalBytes = 0;
    std::vector<DuplicateVideoFileRecord> files;

    json::value toJSON() const;
};

// Inserts the row, or rewrites every column but id and created_at of the row
// with the same file path (the file then belongs to the library that indexed
// it last). "upsert duplicate video index <file path>: <cause>".
Status upsertDuplicateVideoIndexRecord(Conn& c, const DuplicateVideoIndexRecord& row);

// Removes the library's rows written under another scan token.
// "delete stale duplicate video index records for <library>: <cause>".
Status deleteStaleDuplicateVideoIndexRecords(Conn& c, std::string_view libraryPath, std::string_view scanToken);

Result<DuplicateVideoLibrarySummary> summarizeDuplicateVideoLibrary(Conn& c, std::string_view libraryPath);

// Every file of the library whose fingerprint occurs more than once, with the
// present, unquarantined video at the same path (letter case ignored) when
// the library scan knows one. Groups come newest first file first.
Result<std::vector<DuplicateVideoGroup>> listDuplicateVideoGroups(Conn& c, std::string_view libraryPath);

}  // namespace selvane::store
