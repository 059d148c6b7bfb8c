// Merging persons that the clustering split: the faces of the source persons
// go to the target and the sources disappear. Published persons merge in the
// database, in one transaction that also carries the merge into the running
// job's checkpoint (so the job does not split them again); running persons
// (negative temporary ids) merge inside the checkpoint only. Callers hold the
// library's checkpoint lock.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "persons/face_records.hpp"
#include "store/db.hpp"

namespace selvane::persons {

Status mergePersons(store::Db& db, int64_t targetID, const std::vector<int64_t>& sourceIDs);
Status mergeRunningPersonsByTemporaryIDs(store::Db& db, std::string_view libraryPath, int64_t targetID,
                                         const std::vector<int64_t>& sourceIDs);

// What a published merge hands to the running checkpoint.
struct PublishedMerge {
    std::string libraryPath;
    std::string targetKey;
    std::vector<double> targetCenter;  // before the merge
    std::map<std::string, std::vector<double>> sourceCenters;  // by trimmed key
    std::vector<std::string> sourceKeys;
    std::string targetDisplayName;
    std::string targetCoverPath;
    std::string targetManualCoverPath;
    std::vector<double> mergedCenter;
    double mergedWeight = 0;
};
Status mergeRunningPersonsCheckpointTx(store::Conn& tx, const PublishedMerge& merge);

// The key of the normalised state whose temporary id is id (< 0); empty otherwise.
std::string resolveCheckpointPersonKeyByTemporaryID(int64_t id, const PersonCheckpointState& state);
// Folds the source person into the target and steers the source's centre to
// the target from now on; the state comes back normalised.
Result<PersonCheckpointState> mergeCheckpointPersonKeyTx(store::Conn& tx, int64_t jobID, std::string_view targetKey,
                                                         std::string_view sourceKey,
                                                         const std::vector<double>& sourceCenter,
                                                         PersonCheckpointState state);
// The cached faces of a job's videos move from one person key to another.
Status rewritePersonVideoCacheKeysTx(store::Conn& tx, int64_t jobID, std::string_view fromKey,
                                     std::string_view toKey);

}  // namespace selvane::persons
