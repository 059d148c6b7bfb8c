// The video store: list queries of the grid and the thumbnail wall, one
// video's detail, thumbnails and cover, rename, probe data, and the captures,
// GIFs and clips of a video. Every function is synchronous over a leased
// connection (or the pool where a deadline or a retried transaction needs
// its own lease) and plain values; finding nothing is a result, not an error.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/time.hpp"
#include "store/db.hpp"
#include "store/video_query.hpp"
#include "store/video_records.hpp"

namespace selvane::store {

// ---- List queries (grid and thumbnail wall) ----

// The query text and its arguments.
struct BuiltQuery {
    std::string sql;
    SqlArgs args;
};

BuiltQuery buildVideoQuery(std::string_view selectText, std::string_view orderText, int64_t limit, int64_t offset,
                           const videoListFilter& filter);
BuiltQuery buildLibraryThumbnailQuery(std::string_view selectText, std::string_view orderText, int64_t limit,
                                      int64_t offset, const videoListFilter& filter);
void appendVideoThresholdFilters(std::string& query, SqlArgs& args, std::string_view alias,
                                 const videoListFilter& filter);

std::string videoOrderClause(std::string_view key, std::string_view direction);
std::string libraryThumbnailOrderClause(std::string_view key, std::string_view direction);
std::string libraryThumbnailRandomOrderClause(int64_t seed);

// A seed chosen by the server: the current time in nanoseconds, kept below
// 2^53 so that it survives a round trip through a JSON number; never 0.
int64_t pickRandomSeed();

// Deterministic Fisher–Yates order of n items for a seed: a permutation of
// 0..n-1, the same on every platform.
std::vector<size_t> seededShuffleOrder(size_t n, int64_t seed);

Result<int64_t> countVideos(Conn& c, const videoListFilter& filter);
Result<int64_t> countLibraryThumbnails(Conn& c, const videoListFilter& filter);
// One grid page; nullopt (JSON null) when the ordered page has no rows.
Result<std::optional<std::vector<videoRecord>>> listVideos(Conn& c, const videoListFilter& filter, int64_t limit,
                                                           int64_t offset);
Result<std::vector<videoRecord>> listVideosRandom(Conn& c, const videoListFilter& filter, int64_t limit,
                                                  int64_t offset);
Result<std::vector<libraryThumbnailRecord>> listLibraryThumbnails(Conn& c, const videoListFilter& filter,
                                                                  int64_t limit, int64_t offset);
Result<std::vector<libraryThumbnailRecord>> listLibraryThumbnailsRandom(Conn& c, const videoListFilter& filter,
                                                                        int64_t limit, int64_t offset);
Status loadLibraryThumbnailVideoData(Conn& c, libraryThumbnailRecord& entry);

// ---- Detail, thumbnails, cover ----

Result<std::optional<videoRecord>> getVideoByUniqueCode(Conn& c, std::string_view code);
// Renames a present video (8 attempts 250 ms apart on a busy database).
Result<std::optional<videoRecord>> updateVideoFileName(Conn& c, std::string_view code, std::string_view name,
                                                       const Time& now);
Result<std::optional<videoCaptureTarget>> getVideoCaptureTarget(Conn& c, std::string_view code);
// Stores probed values under a 250 ms deadline.
Status updateVideoPlaybackProbeMetadata(Db& db, std::string_view code, int64_t bitRate, int64_t width,
                                        int64_t height);
Result<std::vector<thumbnailRecord>> listThumbnailRecords(Conn& c, std::string_view code);
Result<std::vector<std::string>> listThumbnails(Conn& c, std::string_view code);

struct VideoCoverSelection {
    int64_t manual = 0;
    int64_t automatic = 1;
    int64_t effective = 1;
};
Result<VideoCoverSelection> loadVideoCoverSelection(Conn& c, std::string_view code);

struct CoverThumbnailData {
    int64_t slot = 0;
    std::string relativePath;
    bool found = false;
    double captureSecond = 0;
};
Result<CoverThumbnailData> loadCoverThumbnailData(Conn& c, std::string_view code);

Status setVideoManualCoverThumbnailSlot(Conn& c, std::string_view code, int64_t slot);
Status clearVideoManualCoverThumbnailSlot(Conn& c, std::string_view code);
Status loadVideoThumbnailData(Conn& c, videoRecord& video);
// The same completion for many records at once (one query per page).
Status loadVideoThumbnailDataBatch(Conn& c, std::vector<videoRecord>& videos);

Result<std::vector<videoFrameRecord>> listPlayerFrames(Conn& c, std::string_view code);
Result<std::vector<videoGIFRecord>> listVideoGIFs(Conn& c, std::string_view code);
Result<std::vector<videoClipRecord>> listVideoClips(Conn& c, std::string_view code);

// The video's tag in each group, in group order.
Result<std::vector<videoTagAssignmentRecord>> listVideoTagAssignments(Conn& c, std::string_view code);

// Per-code thumbnails and cover choice of many videos, read in one query per
// chunk; codes without thumbnails are absent from the map.
struct VideoThumbnailSet {
    std::vector<thumbnailRecord> thumbnails;  // slot order
    VideoCoverSelection cover;
    // The cover thumbnail: effective slot, else the lowest.
    const thumbnailRecord* coverThumbnail() const;
};
Result<std::vector<std::pair<std::string, VideoThumbnailSet>>> loadThumbnailSets(Conn& c,
                                                                                const std::vector<std::string>& codes);
// One video's thumbnails and cover choice; nullopt when it has no thumbnails.
Result<std::optional<VideoThumbnailSet>> loadThumbnailSet(Conn& c, std::string_view code);

// Appends a set's thumbnail URLs and capture seconds to a record and takes its
// cover; a null set adds nothing.
template <class Rec>
void putThumbnailSet(Rec& r, const VideoThumbnailSet* set) {
    if (!set) return;
    for (const auto& t : set->thumbnails) {
        r.thumbnailURLs.push_back(thumbnailURL(t.relativePath));
        r.thumbnailCaptureSeconds.push_back(t.captureSecond);
    }
    if (const auto* cover = set->coverThumbnail()) {
        r.coverThumbnailURL = thumbnailURL(cover->relativePath);
        r.coverThumbnailSecond = cover->captureSecond;
    }
}

// putThumbnailSet, and the first thumbnail as thumbnailURL when the row has none.
void fillThumbnailFields(VideoThumbnailFields& f, const VideoThumbnailSet* set);

// Reads the thumbnail sets of every row's video in one go and calls
// attach(row, set) for each row; set is null for a video without thumbnails.
template <class Rec, class F>
Status attachThumbnailSets(Conn& c, std::vector<Rec>& rows, F&& attach) {
    std::vector<std::string> codes;
    std::unordered_set<std::string> seen;
    for (const auto& r : rows) {
        if (seen.insert(r.uniqueCode).second) codes.push_back(r.uniqueCode);
    }
    auto sets = loadThumbnailSets(c, codes);
    if (!sets) return fail(sets.error());
    std::unordered_map<std::string, const VideoThumbnailSet*> byCode;
    for (const auto& [code, set] : *sets) byCode[code] = &set;
    for (auto& r : rows) {
        auto it = byCode.find(r.uniqueCode);
        attach(r, it == byCode.end() ? nullptr : it->second);
    }
    return ok();
}

// ---- Captures, GIFs, clips and media assets ----

extern const ErrorKind kErrVideoCaptureExists;  // "video capture already exists at this timestamp"
extern const ErrorKind kErrVideoGIFExists;      // "video gif already exists for this time range"
extern const ErrorKind kErrVideoClipExists;     // "video clip already exists for this time range"
Error errVideoCaptureExists();
Error errVideoGIFExists();
Error errVideoClipExists();

double normalizeVideoCaptureSecond(double second);
int64_t normalizeVideoCaptureSecondBucket(double second);
std::pair<double, double> normalizeVideoAssetRangeSecond(double start, double end);
std::pair<int64_t, int64_t> normalizeVideoAssetRangeSecondBuckets(double start, double end);

Status insertVideoCapture(Conn& c, int64_t videoID, std::string_view relativePath, std::string_view previewRelativePath,
                          int64_t width, int64_t height, double captureSecond, const Time& createdAt);
// Whether the video has a capture in the same whole-second bucket, the one
// insertVideoCapture refuses a second capture for.
Result<bool> videoCaptureExistsAtSecond(Conn& c, int64_t videoID, double captureSecond);
Status insertVideoGIF(Conn& c, int64_t videoID, std::string_view relativePath, int64_t width, int64_t height,
                      const Time& createdAt, double startSecond, double endSecond, double durationSeconds);
Status insertVideoClip(Conn& c, int64_t videoID, std::string_view relativePath, int64_t width, int64_t height,
                       const Time& createdAt, double startSecond, double endSecond, double durationSeconds);
Result<bool> videoGIFExistsBySecondRange(Conn& c, std::string_view code, double startSecond, double endSecond);
Result<bool> videoClipExistsBySecondRange(Conn& c, std::string_view code, double startSecond, double endSecond);
// Returns the relative paths to remove: the capture, then its preview.
Result<std::vector<std::string>> deleteVideoCaptureByRelativePath(Conn& c, std::string_view code,
                                                                  std::string_view relativePath);
// table is "video_gifs" or "video_clips" (never from a request).
Result<std::string> deleteVideoAssetByRelativePath(Conn& c, std::string_view code, std::string_view relativePath,
                                                   std::string_view table, std::string_view label);

Result<std::vector<libraryMediaAssetRecord>> listLibraryMediaAssetsPage(Conn& c, std::string_view libraryPath,
                                                                        std::string_view assetType, int64_t limit,
                                                                        int64_t offset);
Result<int64_t> countLibraryMediaAssets(Conn& c, std::string_view libraryPath, std::string_view assetType);
Result<int64_t> countLibraryAssetsTable(Conn& c, std::string_view libraryPath, std::string_view table,
                                        std::string_view alias);
Result<std::vector<libraryMediaAssetRecord>> listLibraryCaptureAssetsPage(Conn& c, std::string_view libraryPath,
                                                                          int64_t limit, int64_t offset);
Result<std::vector<libraryMediaAssetRecord>> listLibraryGIFAssetsPage(Conn& c, std::string_view libraryPath,
                                                                      int64_t limit, int64_t offset);
Result<std::vector<libraryMediaAssetRecord>> listLibraryClipAssetsPage(Conn& c, std::string_view libraryPath,
                                                                       int64_t limit, int64_t offset);

}  // namespace selvane::store
