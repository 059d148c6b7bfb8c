// Writing persons and faces rows: the progress publish after every finished
// video, the pruning at the end of a full rebuild, the whole replacement at
// the end of an incremental refresh, the statistics and cover refresh, and
// the wipe before a new full rebuild. Each runs as one transaction, retried
// as a whole while the database is busy (8 tries, 250 ms apart). A publish
// never overwrites a stored display name or manual cover, so edits made
// through the persons API survive a running job.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/time.hpp"
#include "persons/face_records.hpp"
#include "store/db.hpp"

namespace selvane::persons {

Status publishLibraryPersonsProgress(store::Db& db, std::string_view libraryPath,
                                     const std::vector<AnalyzedFace>& faces,
                                     const std::vector<PersonClusterRecord>& persons,
                                     const std::vector<std::string>& videoCodes, const Time& at);
Status finalizePublishedLibraryPersons(store::Db& db, std::string_view libraryPath, std::string_view currentDir,
                                       std::string_view workDir, const std::vector<std::string>& personKeys,
                                       const std::vector<std::string>& processedCodes);
Status persistLibraryPersonsRebuild(store::Db& db, std::string_view libraryPath,
                                    const std::vector<AnalyzedFace>& faces,
                                    const std::vector<PersonClusterRecord>& persons, const Time& at);
// Restricted to ids when restrict is set (non-positive ids and repeats dropped).
Status refreshPersonStatsForPersonIDsWithOptions(store::Conn& tx, std::string_view libraryPath,
                                                 std::vector<int64_t> ids, bool restrict, bool refreshCovers);
// (cover, manual cover): the manual cover while it is one of the person's
// faces, else the best face by quality, detection score, then lowest id.
Result<std::pair<std::string, std::string>> bestCoverFacePath(store::Conn& tx, int64_t personID);
Status resetLibraryPersonsRebuildState(store::Db& db, const std::string& thumbsDir, std::string_view libraryPath);
Status replaceTempStringSet(store::Conn* tx, std::string_view table, const std::vector<std::string>& strings);
std::string normalizeFaceCropPathForCurrentLibrary(std::string_view libraryPath, std::string_view path);
std::vector<int64_t> compactSortedInt64s(std::vector<int64_t> ids);

}  // namespace selvane::persons
