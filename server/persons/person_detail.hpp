// The detail of a person: its face crops and the videos they come from,
// paged by video. At most 10 faces per video leave the database (ranked by
// quality, detection score, then id), so a person with thousands of faces
// still answers with a bounded payload per video. The running detail reuses
// the records, the quality order and the grouping of faces into videos.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"
#include "core/time.hpp"
#include "persons/person_rows.hpp"
#include "store/db.hpp"

namespace selvane::persons {

inline constexpr int64_t kPersonFacesPerVideo = 10;

struct PersonFaceRecord {
    int64_t id = 0;
    std::string cropURL;
    std::string videoCode;
    std::string videoName;
    std::string currentPath;
    int64_t thumbnailSlot = 0;
    double sampleTimeSeconds = 0;
    double detectionScore = 0;
    double qualityScore = 0;
    Time updatedAt;

    json::value toJSON() const;
};

struct PersonVideoRecord {
    std::string uniqueCode;
    std::string fileName;
    std::string currentPath;
    std::string thumbnailURL;
    int64_t faceCount = 0;
    std::vector<std::string> faceURLs;
    double bestQuality = -1;  // ordering only, not sent

    json::value toJSON() const;
};

// A person with one page of its videos; faces unset when not asked for.
struct PersonDetail {
    PersonRecord person;
    std::optional<std::vector<PersonFaceRecord>> faces;
    std::vector<PersonVideoRecord> videos;
    int64_t faceTotal = 0;
    int64_t videoTotal = 0;
};

struct PersonVideosPage {
    std::vector<PersonVideoRecord> videos;
    int64_t videoTotal = 0;
    int64_t faceSum = 0;
};

// Higher quality first, then higher detection score, then the smaller id.
bool comparePersonFacesByQuality(const PersonFaceRecord& a, const PersonFaceRecord& b);
// Appends; once more than limit + min(limit, 32) faces are held they are
// sorted and cut to limit, so callers finish with trimPersonFacesByQuality.
void appendBoundedPersonFace(std::vector<PersonFaceRecord>& faces, int64_t limit, PersonFaceRecord face);
void trimPersonFacesByQuality(std::vector<PersonFaceRecord>& faces, int64_t limit);

// The 10 best faces of every video of the person, best first.
Result<std::vector<PersonFaceRecord>> listPersonFaces(store::Conn& c, int64_t personID);
Result<std::vector<PersonFaceRecord>> listPersonFacesForVideoCodes(store::Conn& c, int64_t personID,
                                                                   const std::vector<std::string>& codes);
// Videos by face count, best quality, file name ignoring case, then code.
Result<PersonVideosPage> listPersonVideosPage(store::Conn& c, int64_t personID, int64_t limit, int64_t offset);

std::vector<PersonVideoRecord> buildPersonVideoRecordsFromFaces(const std::vector<PersonFaceRecord>& faces);
std::vector<PersonFaceRecord> orderPersonFacesByVideoRecords(const std::vector<PersonFaceRecord>& faces,
                                                             const std::vector<PersonVideoRecord>& videos);

// The published detail of a person read by id. page counts from 1; a page
// size below 1 with faces gives every face and no videos.
Result<PersonDetail> loadPublishedPersonDetail(store::Conn& c, int64_t personID, bool includeFaces, int64_t page,
                                               int64_t pageSize);

json::value personDetailJSON(const PersonDetail& d, int64_t videoPage, int64_t videoPageSize);

}  // namespace selvane::persons
