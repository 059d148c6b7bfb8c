// The pieces of the incremental refresh that read the published rows: the
// base it starts from, the persons and crops touched by the affected
// videos, and the centre recomputation of the persons that lost or gained
// faces.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "persons/face_records.hpp"
#include "store/db.hpp"

namespace selvane::persons {

struct IncrementalBase {
    std::vector<AnalyzedFace> faces;
    PersonCheckpointState state;  // running persons keyed "existing_<id>"
};

Result<IncrementalBase> loadLibraryPersonsIncrementalBase(store::Db& db, std::string_view libraryPath,
                                                          const std::vector<std::string>& excluded);
Result<std::set<std::string>> listAffectedPersonKeysByVideoCodes(store::Db& db, std::string_view libraryPath,
                                                                 const std::vector<std::string>& codes);
Result<std::vector<std::string>> listLibraryFaceCropPathsByVideoCodes(store::Db& db, std::string_view libraryPath,
                                                                      const std::vector<std::string>& codes);
void recomputePersonCentersFromFaces(PersonCheckpointState* state, const std::set<std::string>& keys,
                                     const std::vector<AnalyzedFace>& faces);
int64_t countUniqueFaceVideoCodes(const std::vector<AnalyzedFace>& faces);

}  // namespace selvane::persons
