// The records the persons pipeline passes around: the request and response
// of the face script, the running persons of a job's checkpoint, the cached
// and analysed faces and the person rows written to the database, with their
// JSON forms. The JSON keys are those the face script and the stored rows
// use, so a record read back from either gives the same values.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"
#include "core/time.hpp"
#include "scan/library_scan.hpp"

namespace selvane::persons {

using scan::FaceClassificationVideoInput;
using scan::normalizeFaceClassificationVideoInputs;

struct FaceClassificationRequest {
    std::string libraryPath;
    std::string thumbnailsRoot;
    std::string facesRelativeDir;
    std::string model = "buffalo_l";
    std::string provider = "cpu";
    int64_t sampleIntervalSeconds = 10;
    double detectionThreshold = 0.8;
    double dbscanEps = 0.5;
    int64_t dbscanMinSamples = 1;
    double mergeThreshold = 0.45;
    int64_t maxSamplesPerVideo = 1200;
    std::vector<FaceClassificationVideoInput> videos;
};

// One face of the script's answer; also the cached face of a video cache row
// (there personKey is the running person's key).
struct FaceClassificationFace {
    std::string videoCode;
    double sampleTimeSeconds = 0;
    int64_t faceIndex = 0;
    std::string cropPath;
    double detectionScore = 0;
    double qualityScore = 0;
    int64_t boundingBoxX = 0;
    int64_t boundingBoxY = 0;
    int64_t boundingBoxSize = 0;
    std::vector<double> embedding;
    std::string personKey;
};
using CachedAnalyzedFace = FaceClassificationFace;

struct FaceClassificationPerson {
    std::string personKey;
    std::string coverCropPath;
    std::vector<double> embeddingCenter;
    double centerWeight = 0;
    int64_t faceCount = 0;
    int64_t videoCount = 0;
    double averageQuality = 0;
};

struct FaceClassificationResponse {
    int64_t videoCount = 0;
    std::vector<FaceClassificationFace> faces;
    std::vector<FaceClassificationPerson> persons;
};

struct FaceClassificationProgress {
    int64_t progressCurrent = 0;
    int64_t progressTotal = 0;
    int64_t scannedVideos = 0;
    int64_t thumbnailImages = 0;
    std::string message;
};

// A face assigned to a running person.
struct AnalyzedFace {
    std::string libraryPath;
    std::string videoCode;
    double sampleTimeSeconds = 0;
    int64_t faceIndex = 0;
    std::string cropPath;
    double detectionScore = 0;
    double qualityScore = 0;
    int64_t boundingBoxX = 0;
    int64_t boundingBoxY = 0;
    int64_t boundingBoxSize = 0;
    std::vector<double> embedding;
    std::string personKey;
};

// A person row to be written.
struct PersonClusterRecord {
    std::string personKey;
    std::vector<double> embeddingCenter;
    double centerWeight = 0;
    std::string displayName;
    std::string autoLabel;
    std::string coverCropPath;
    std::string manualCoverCropPath;
    int64_t faceCount = 0;
    int64_t videoCount = 0;
    double averageQuality = 0;
};

struct PersonCheckpointPerson {
    std::vector<double> embeddingCenter;
    double centerWeight = 0;
    int64_t faceCount = 0;
    std::vector<std::string> videoCodes;
    double qualitySum = 0;
    std::string displayName;
    std::string coverCropPath;
    std::string manualCoverPath;
    double coverQuality = -1;
};

struct PersonCheckpointMergeRedirect {
    std::vector<double> sourceCenter;
    std::string targetKey;
};

struct PersonCheckpointState {
    int64_t nextPersonIndex = 0;
    std::map<std::string, PersonCheckpointPerson> persons;
    std::vector<PersonCheckpointMergeRedirect> mergeRedirects;
    std::vector<FaceClassificationVideoInput> targetVideos;
    std::vector<std::string> removedVideoCodes;
};

struct PersonCheckpointRecord {
    int64_t jobID = 0;
    std::string libraryPath;
    std::string taskMode = "video";
    std::string workRelativeDir;
    std::vector<std::string> processedVideos;
    PersonCheckpointState state;
    Time updatedAt;
    // The stored row this record matches: its revision (-1: none) and
    // whether that row keeps the running persons and the video lists in
    // rows beside it rather than inside its texts.
    int64_t revision = -1;
    bool keptApart = false;
    // What the video rows beside that row hold: the target list and the
    // number of processed videos. The videos addProcessedVideo marked since
    // are the rows the next progress save adds.
    std::shared_ptr<const std::vector<FaceClassificationVideoInput>> storedTargets;
    int64_t storedProcessedCount = 0;
    std::vector<std::string> unsavedProcessed;
};

struct PersonVideoCacheRecord {
    int64_t jobID = 0;
    std::string libraryPath;
    std::string taskMode;
    std::string videoCode;
    std::vector<CachedAnalyzedFace> faces;
    Time updatedAt;
};

// ---- JSON ----
json::value videoInputJSON(const FaceClassificationVideoInput& v);
json::value requestJSON(const FaceClassificationRequest& r);
json::value faceJSON(const FaceClassificationFace& f);
json::value stateJSON(const PersonCheckpointState& s);
json::value checkpointPersonJSON(const PersonCheckpointPerson& p);
json::value floatVectorJSON(const std::vector<double>& v);

Result<FaceClassificationResponse> decodeFaceClassificationResponse(std::string_view text);
Result<PersonCheckpointState> decodePersonCheckpointState(std::string_view text);
Result<PersonCheckpointPerson> decodePersonCheckpointPerson(std::string_view text);
Result<std::vector<CachedAnalyzedFace>> decodeCachedFaces(std::string_view text);
Result<std::vector<std::string>> decodeStringArray(std::string_view text);
// Empty text for an empty vector, else the JSON array.
std::string encodeFloatVectorJSON(const std::vector<double>& v);
// An empty vector for empty text, else the decoded array.
Result<std::vector<double>> decodeFloatVectorJSON(std::string_view text);
// The compact text of a JSON value (non-finite numbers are written as 0).
std::string jsonText(const json::value& v);

}  // namespace selvane::persons
