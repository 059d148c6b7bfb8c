// Folding one video's face clusters into the running persons of a job, the
// vector measures the pipeline and the persons API share, and the person rows
// made from running persons. Nothing here touches the database or the disk.
#pragma once

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "persons/face_records.hpp"
#include "persons/running_centres.hpp"

namespace selvane::persons {

// Changes state in place: each cluster joins a redirect target, else the
// nearest running person strictly below threshold (ties: the smaller key),
// else a new "person_<nextPersonIndex>". The faces come back with the running
// keys. The keys of the running persons it created or changed are added to
// touched when given. A job passes its copy of the centres, which must match
// state and is kept matching it; without one the centres are read for the call.
Result<std::vector<AnalyzedFace>> mergePersonVideoResponse(PersonCheckpointState* state,
                                                           const std::vector<FaceClassificationFace>& faces,
                                                           const std::vector<FaceClassificationPerson>& persons,
                                                           double threshold, std::string_view libraryPath,
                                                           std::set<std::string>* touched = nullptr,
                                                           RunningCentres* centres = nullptr);

double personCosineDistance(const std::vector<double>& a, const std::vector<double>& b);
double cosineSimilarity(const std::vector<double>& a, const std::vector<double>& b);
std::pair<std::vector<double>, double> mergeEmbeddingCenters(const std::vector<double>& a,
                                                             const std::vector<double>& b, double weightA,
                                                             double weightB);

std::string runningPersonAutoLabel(std::string_view key);
// N of a key "person_N" (N at least 0), else -1.
int64_t runningPersonNumber(std::string_view key);
// Keeps new keys clear of floor and of every running "person_N". Merges keep
// that so, so a job calls it only when it has read the state anew.
void raiseNextPersonIndex(PersonCheckpointState& state, int64_t floor);
PersonClusterRecord checkpointPersonRecord(const std::string& key, const PersonCheckpointPerson& p);
std::vector<PersonClusterRecord> buildPersonRecordsFromCheckpoint(const PersonCheckpointState& state);
std::vector<PersonClusterRecord> buildPersonRecordsFromCheckpointKeys(const std::vector<std::string>& keys,
                                                                      const PersonCheckpointState& state);
std::vector<std::string> personKeysFromFaces(const std::vector<AnalyzedFace>& faces);
std::vector<AnalyzedFace> convertCachedFaces2ToAnalyzed(std::string_view libraryPath,
                                                        const std::vector<CachedAnalyzedFace>& faces);
std::vector<CachedAnalyzedFace> analyzedToCachedFaces(const std::vector<AnalyzedFace>& faces);
// Lexically cleaned, "/" separators; empty stays empty.
std::string cleanSlashPath(std::string_view path);

}  // namespace selvane::persons
