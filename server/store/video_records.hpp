// Records of the video store as clients and the media code see them.
#pragma once

#include <boost/json.hpp>

#include <cstdint>
#include <string>
#include <vector>

#include "core/time.hpp"

namespace selvane::store {

// The tag a video carries in one tag group.
struct videoTagAssignmentRecord {
    int64_t groupID = 0;
    std::string groupName;
    int64_t tagID = 0;
    std::string tagName;

    boost::json::object toJSON() const;
};

// One still frame of a video for the player: a thumbnail or a capture.
struct videoFrameRecord {
    std::string kind;
    std::string url;
    std::string previewURL;
    double captureSecond = 0;
    int64_t slot = 0;
    int64_t width = 0;
    int64_t height = 0;
    Time createdAt;

    boost::json::object toJSON() const;
};

// One GIF or clip of a video.
struct videoGIFRecord {
    std::string url;
    double startSecond = 0;
    double endSecond = 0;
    double durationSeconds = 0;
    int64_t width = 0;
    int64_t height = 0;
    Time createdAt;

    boost::json::object toJSON() const;
};
using videoClipRecord = videoGIFRecord;

// One stored thumbnail (internal).
struct thumbnailRecord {
    int64_t slot = 0;
    double captureSecond = 0;
    std::string relativePath;
};

// The internal handle of a present video for playback and derived media.
struct videoCaptureTarget {
    int64_t videoID = 0;
    std::string stableID;
    std::string uniqueCode;
    std::string fileName;
    std::string currentPath;
    std::string libraryPath;
    double durationSeconds = 0;
    int64_t bitRate = 0;
    std::string codecName;
    std::string codecTag;
    int64_t width = 0;
    int64_t height = 0;
};

// One video as clients see it.
struct videoRecord {
    std::string uniqueCode;
    std::string fileName;
    std::string currentPath;
    std::string libraryPath;
    int64_t fileSize = 0;
    Time createdAt;
    Time fileCreatedAt;
    double durationSeconds = 0;
    int64_t bitRate = 0;
    Time updatedAt;
    std::string coverThumbnailURL;
    int64_t coverThumbnailSlot = 0;
    int64_t autoCoverThumbnailSlot = 0;
    int64_t manualCoverThumbnailSlot = 0;
    double coverThumbnailSecond = 0;
    std::vector<std::string> thumbnailURLs;
    std::vector<double> thumbnailCaptureSeconds;
    std::vector<videoFrameRecord> playerFrames;
    std::vector<videoGIFRecord> playerGIFs;
    std::vector<videoClipRecord> playerClips;
    std::vector<videoTagAssignmentRecord> assignedTags;

    boost::json::object toJSON() const;
};

// One capture, GIF or clip of a library together with its video.
struct libraryMediaAssetRecord {
    std::string assetType;
    std::string videoCode;
    std::string fileName;
    std::string libraryPath;
    Time videoUpdatedAt;
    std::string coverThumbnailURL;
    double coverThumbnailSecond = 0;
    std::vector<std::string> thumbnailURLs;
    std::vector<double> thumbnailCaptureSeconds;
    std::string url;
    std::string previewURL;
    double captureSecond = 0;
    double startSecond = 0;
    double endSecond = 0;
    double durationSeconds = 0;
    int64_t width = 0;
    int64_t height = 0;
    Time createdAt;

    boost::json::object toJSON() const;
};

// Filter of the video grid and the thumbnail wall.
struct videoListFilter {
    std::string libraryPath;
    std::string searchQuery;
    std::vector<int64_t> tagIDs;
    std::vector<int64_t> taggedGroupIDs;
    std::vector<int64_t> untaggedGroupIDs;
    int64_t fileSizeFilter = 0;
    std::string fileSizeCompare;
    int64_t durationFilter = 0;
    std::string durationCompare;
    int64_t resolutionFilter = 0;
    std::string resolutionCompare;
    std::string sort;
    std::string sortDirection;
    int64_t randomSeed = 0;
};

// One entry of the thumbnail wall.
struct libraryThumbnailRecord {
    std::string uniqueCode;
    std::string fileName;
    std::string currentPath;
    std::string libraryPath;
    Time updatedAt;
    std::string thumbnailURL;
    std::string coverThumbnailURL;
    double coverThumbnailSecond = 0;
    std::vector<std::string> thumbnailURLs;
    std::vector<double> thumbnailCaptureSeconds;
    double captureSecond = 0;
    int64_t thumbnailSlot = 0;
    double durationSeconds = 0;

    boost::json::object toJSON() const;
};

// The video row fields the history, daily, liked and multi-player pages
// start with.
struct VideoSummaryFields {
    std::string uniqueCode;
    std::string fileName;
    std::string currentPath;
    std::string libraryPath;
    int64_t fileSize = 0;
    double durationSeconds = 0;
    int64_t bitRate = 0;
    Time updatedAt;
};

// Thumbnail fields of the history, daily and liked pages.
struct VideoThumbnailFields {
    std::string thumbnailURL;
    std::string coverThumbnailURL;
    double coverThumbnailSecond = 0;
    std::vector<std::string> thumbnailURLs;
    std::vector<double> thumbnailCaptureSeconds;
};

// JSON helpers shared by the store's records.
// "uniqueCode" .. "updatedAt", all always present.
void putVideoSummaryFields(boost::json::object& o, const VideoSummaryFields& v);
// "thumbnailUrl", "coverThumbnailUrl", "coverThumbnailSecond", "thumbnailUrls",
// "thumbnailCaptureSeconds", each left out when empty.
void putThumbnailFields(boost::json::object& o, const VideoThumbnailFields& t);
boost::json::array stringArray(const std::vector<std::string>& items);
boost::json::array doubleArray(const std::vector<double>& items);
void putOmitEmptyStrings(boost::json::object& o, std::string_view key, const std::vector<std::string>& items);
void putOmitEmptyDoubles(boost::json::object& o, std::string_view key, const std::vector<double>& items);

// A list of records as a JSON array.
template <class T>
boost::json::array recordsJSON(const std::vector<T>& items) {
    boost::json::array a;
    a.reserve(items.size());
    for (const auto& it : items) a.push_back(it.toJSON());
    return a;
}

}  // namespace selvane::store
