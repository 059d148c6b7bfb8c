/*
 * Converts the store's records into boost::json objects whose keys are the camelCase names clients
 * read. Each toJSON writes its identity fields unconditionally and routes optional strings and
 * numbers through the omit-empty and omit-zero helpers, so clients see absent keys rather than
 * blanks. Times go through timeJSON. Nested record lists go through recordsJSON, which calls each
 * element's own toJSON. The put* helpers write the field groups that several pages share.
 */
#include "store/video_records.hpp"

#include "core/json.hpp"

namespace selvane::store {

namespace json = boost::json;

// Keeps the input order; an empty vector gives an empty array.
json::array stringArray(const std::vector<std::string>& items) {
    json::array a;
    for (const auto& s : items) a.emplace_back(s);
    return a;
}

json::array doubleArray(const std::vector<double>& items) {
    json::array a;
    for (double d : items) a.emplace_back(d);
    return a;
}

// When the vector is empty the key is left out entirely rather than written as [], so clients must
// treat a missing key as "no items".
void putOmitEmptyStrings(json::object& o, std::string_view key, const std::vector<std::string>& items) {
    if (!items.empty()) o[key] = stringArray(items);
}

void putOmitEmptyDoubles(json::object& o, std::string_view key, const std::vector<double>& items) {
    if (!items.empty()) o[key] = doubleArray(items);
}

// Writes all eight keys on every call, zeros and empty strings included, so pages that start from
// VideoSummaryFields always carry the same base shape.
void putVideoSummaryFields(json::object& o, const VideoSummaryFields& v) {
    o["uniqueCode"] = v.uniqueCode;
    o["fileName"] = v.fileName;
    o["currentPath"] = v.currentPath;
    o["libraryPath"] = v.libraryPath;
    o["fileSize"] = v.fileSize;
    o["durationSeconds"] = v.durationSeconds;
    o["bitRate"] = v.bitRate;
    o["updatedAt"] = timeJSON(v.updatedAt);
}

// Every key here is optional. A cover captured at second 0 goes through putOmitZero, so it
// produces no coverThumbnailSecond key, and clients cannot tell it apart from "no cover".
void putThumbnailFields(json::object& o, const VideoThumbnailFields& t) {
    putOmitEmpty(o, "thumbnailUrl", t.thumbnailURL);
    putOmitEmpty(o, "coverThumbnailUrl", t.coverThumbnailURL);
    putOmitZero(o, "coverThumbnailSecond", t.coverThumbnailSecond);
    putOmitEmptyStrings(o, "thumbnailUrls", t.thumbnailURLs);
    putOmitEmptyDoubles(o, "thumbnailCaptureSeconds", t.thumbnailCaptureSeconds);
}

// All four keys are always written, even when ids are 0 or names are empty.
json::object videoTagAssignmentRecord::toJSON() const {
    json::object o;
    o["groupId"] = groupID;
    o["groupName"] = groupName;
    o["tagId"] = tagID;
    o["tagName"] = tagName;
    return o;
}

// kind, url, captureSecond and createdAt are always present; captureSecond is written even at 0.
// The store builds thumbnail frames with width and height 0 and capture frames with slot 0, and
// those zeros go through putOmitZero.
json::object videoFrameRecord::toJSON() const {
    json::object o;
    o["kind"] = kind;
    o["url"] = url;
    putOmitEmpty(o, "previewUrl", previewURL);
    o["captureSecond"] = captureSecond;
    putOmitZero(o, "slot", slot);
    putOmitZero(o, "width", width);
    putOmitZero(o, "height", height);
    o["createdAt"] = timeJSON(createdAt);
    return o;
}

// The same object serves both GIFs and clips. The time range is always written, even at 0, while
// width and height go through putOmitZero.
json::object videoGIFRecord::toJSON() const {
    json::object o;
    o["url"] = url;
    o["startSecond"] = startSecond;
    o["endSecond"] = endSecond;
    o["durationSeconds"] = durationSeconds;
    putOmitZero(o, "width", width);
    putOmitZero(o, "height", height);
    o["createdAt"] = timeJSON(createdAt);
    return o;
}

// Unlike the other records, thumbnailUrls is always written, as [] when there are none. The three
// cover-slot fields and the nested frame, GIF, clip and tag lists are added only when nonzero or
// non-empty; list members are serialised by their own toJSON.
json::object videoRecord::toJSON() const {
    json::object o;
    o["uniqueCode"] = uniqueCode;
    o["fileName"] = fileName;
    o["currentPath"] = currentPath;
    o["libraryPath"] = libraryPath;
    o["fileSize"] = fileSize;
    o["createdAt"] = timeJSON(createdAt);
    o["fileCreatedAt"] = timeJSON(fileCreatedAt);
    o["durationSeconds"] = durationSeconds;
    o["bitRate"] = bitRate;
    o["updatedAt"] = timeJSON(updatedAt);
    putOmitEmpty(o, "coverThumbnailUrl", coverThumbnailURL);
    putOmitZero(o, "coverThumbnailSlot", coverThumbnailSlot);
    putOmitZero(o, "autoCoverThumbnailSlot", autoCoverThumbnailSlot);
    putOmitZero(o, "manualCoverThumbnailSlot", manualCoverThumbnailSlot);
    putOmitZero(o, "coverThumbnailSecond", coverThumbnailSecond);
    o["thumbnailUrls"] = stringArray(thumbnailURLs);
    putOmitEmptyDoubles(o, "thumbnailCaptureSeconds", thumbnailCaptureSeconds);
    if (!playerFrames.empty()) o["playerFrames"] = recordsJSON(playerFrames);
    if (!playerGIFs.empty()) o["playerGifs"] = recordsJSON(playerGIFs);
    if (!playerClips.empty()) o["playerClips"] = recordsJSON(playerClips);
    if (!assignedTags.empty()) o["assignedTags"] = recordsJSON(assignedTags);
    return o;
}

// One shape covers captures, GIFs and clips; which timing keys appear depends on which fields the
// asset has. captureSecond, startSecond, endSecond and durationSeconds are omitted at 0, while url
// and createdAt are always written.
json::object libraryMediaAssetRecord::toJSON() const {
    json::object o;
    o["assetType"] = assetType;
    o["videoCode"] = videoCode;
    o["fileName"] = fileName;
    o["libraryPath"] = libraryPath;
    o["videoUpdatedAt"] = timeJSON(videoUpdatedAt);
    putOmitEmpty(o, "coverThumbnailUrl", coverThumbnailURL);
    putOmitZero(o, "coverThumbnailSecond", coverThumbnailSecond);
    putOmitEmptyStrings(o, "thumbnailUrls", thumbnailURLs);
    putOmitEmptyDoubles(o, "thumbnailCaptureSeconds", thumbnailCaptureSeconds);
    o["url"] = url;
    putOmitEmpty(o, "previewUrl", previewURL);
    putOmitZero(o, "captureSecond", captureSecond);
    putOmitZero(o, "startSecond", startSecond);
    putOmitZero(o, "endSecond", endSecond);
    putOmitZero(o, "durationSeconds", durationSeconds);
    putOmitZero(o, "width", width);
    putOmitZero(o, "height", height);
    o["createdAt"] = timeJSON(createdAt);
    return o;
}

// thumbnailUrl is written even when it is empty. captureSecond, thumbnailSlot and durationSeconds
// are always written, while the cover and list fields are optional.
json::object libraryThumbnailRecord::toJSON() const {
    json::object o;
    o["uniqueCode"] = uniqueCode;
    o["fileName"] = fileName;
    o["currentPath"] = currentPath;
    o["libraryPath"] = libraryPath;
    o["updatedAt"] = timeJSON(updatedAt);
    o["thumbnailUrl"] = thumbnailURL;
    putOmitEmpty(o, "coverThumbnailUrl", coverThumbnailURL);
    putOmitZero(o, "coverThumbnailSecond", coverThumbnailSecond);
    putOmitEmptyStrings(o, "thumbnailUrls", thumbnailURLs);
    putOmitEmptyDoubles(o, "thumbnailCaptureSeconds", thumbnailCaptureSeconds);
    o["captureSecond"] = captureSecond;
    o["thumbnailSlot"] = thumbnailSlot;
    o["durationSeconds"] = durationSeconds;
    return o;
}

}  // namespace selvane::store
