// Like counters of videos with the liked-videos page, and the recycle bin.
#pragma once

#include <boost/json.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/time.hpp"
#include "store/db.hpp"
#include "store/video_records.hpp"

namespace selvane::store {

struct likedVideoRecord : VideoSummaryFields, VideoThumbnailFields {
    int64_t likeCount = 0;
    Time likedAt;

    boost::json::object toJSON() const;
};

struct recycleBinVideoRecord {
    std::string uniqueCode;
    std::string fileName;
    std::string currentPath;
    std::string libraryPath;
    int64_t fileSize = 0;
    double durationSeconds = 0;
    int64_t bitRate = 0;
    std::string thumbnailURL;
    Time lastSeenAt;
    Time missingAt;

    boost::json::object toJSON() const;
};

struct LikedVideosPage {
    std::vector<likedVideoRecord> items;
    int64_t total = 0;
    int64_t pages = 0;
    int64_t page = 1;
    int64_t pageSize = 20;
};

// The kind of the refusal of a like that would go below 0, whose text is
// "当前点赞数等于 0 不能踩"; the like route answers it with 409.
extern const ErrorKind kErrLikeBelowZero;

Result<int64_t> getVideoLikeCount(Conn& c, std::string_view code);
// Adds delta (+1 like, -1 dislike); 40 attempts 250 ms apart on a busy database.
Result<int64_t> adjustVideoLikeCount(Conn& c, std::string_view code, int64_t delta);
Result<int64_t> adjustVideoLikeCountOnce(Conn& c, std::string_view code, int64_t delta);

std::string normalizeLikedVideoSort(std::string_view key);
std::string normalizeLikedVideoDirection(std::string_view direction);
int64_t normalizeLikedVideoPage(std::string_view text);
int64_t parseLikedVideoPageSize(std::string_view text);
std::string likedVideosOrderClause(std::string_view key, std::string_view direction);
Result<int64_t> countLikedVideos(Conn& c, std::string_view libraryPath);
Result<std::vector<likedVideoRecord>> queryLikedVideos(Conn& c, std::string_view libraryPath, std::string_view sortKey,
                                                       std::string_view direction, int64_t limit, int64_t offset);
Result<LikedVideosPage> listLikedVideosPage(Conn& c, std::string_view libraryPath, std::string_view sortKey,
                                            std::string_view direction, int64_t page, int64_t pageSize);

// Missing videos and quarantined files of a library, newest first.
Result<std::vector<recycleBinVideoRecord>> listRecycleBinVideos(Conn& c, std::string_view libraryPath);

}  // namespace selvane::store
