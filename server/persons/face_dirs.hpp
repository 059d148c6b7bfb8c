// A library's face folders under the thumbnails directory and the moves of
// crops between them. All paths relative to the thumbnails directory use "/":
// base "faces/<12 hex of SHA-1 of the root path>", "current" below it for the
// published crops (one folder per video code), "job-<id>" below it where a
// job's script writes new crops before they are moved.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "persons/face_records.hpp"

namespace selvane::persons {

std::string faceLibraryHash(std::string_view libraryPath);
std::string faceLibraryBaseRelativeDir(std::string_view libraryPath);
std::string faceLibraryCurrentRelativeDir(std::string_view libraryPath);
std::string faceLibraryJobRelativeDir(std::string_view libraryPath, int64_t jobID);
std::string legacyFaceLibraryBaseRelativeDir(std::string_view libraryPath);
// "/thumbnails/" + the trimmed path with "\" as "/"; empty for a blank path.
std::string thumbnailURLForRelativePath(std::string_view path);

Status activateFaceLibraryJobDir(const std::string& thumbsDir, const std::string& currentDir,
                                 const std::string& workDir);
Status promoteFaceLibraryVideoDir(const std::string& thumbsDir, const std::string& currentDir,
                                  const std::string& workDir, std::string_view videoCode);
Status mergeFaceLibraryJobDir(const std::string& thumbsDir, const std::string& currentDir,
                              const std::string& workDir);

// work/<code>/ becomes current/<code>/ at the start of a path; other paths stay.
std::string rewriteVideoPrefix(std::string_view path, std::string_view workDir, std::string_view currentDir,
                               std::string_view code);
void rewriteFacePathsForCurrentVideo(std::vector<AnalyzedFace>& faces, std::string_view workDir,
                                     std::string_view currentDir, std::string_view code);
void rewritePersonRowsForCurrentVideo(std::vector<PersonClusterRecord>& rows, std::string_view workDir,
                                      std::string_view currentDir, std::string_view code);
// The paths of the persons named in keys (those whose crops of the video
// can be named: the video's merge touched them); a key not running is
// passed over. The keys of the persons whose paths changed are added to
// touched when given.
void rewriteCheckpointPathsForCurrentVideo(PersonCheckpointState& state, const std::set<std::string>& keys,
                                           std::string_view workDir, std::string_view currentDir, std::string_view code,
                                           std::set<std::string>* touched = nullptr);
void rewriteCachedFacesForCurrentVideo(std::vector<CachedAnalyzedFace>& faces, std::string_view workDir,
                                       std::string_view currentDir, std::string_view code);

}  // namespace selvane::persons
