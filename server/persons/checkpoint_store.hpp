// The durable working state of a persons job: one checkpoint row per job
// (processed videos and running persons) and one cache row per finished video
// (its analysed faces), plus the normalisation every loaded or saved state
// goes through and the rule for when a job saves. Plain-database writers
// retry a busy database (8 tries, 250 ms apart); the transaction variants
// leave retries to their caller.
//
// A running job saves its progress with the persons and the target and
// processed video lists kept apart, one row each, and writes only the
// persons a video changed and the videos it marked processed, so a save
// costs the same at 100 persons and videos as at 10,000; every other writer
// saves the whole state and both lists in the row's texts and drops those
// rows. A load takes the texts' persons and lists (as earlier versions also
// stored them), then the rows; the job's first save moves them into rows.
// Every save raises the row's revision, which lets the job's re-read before
// a merge skip the load when no one else wrote.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/time.hpp"
#include "persons/face_records.hpp"
#include "persons/running_centres.hpp"
#include "store/db.hpp"
#include "scan/task_runtime.hpp"
#include "store/video_query.hpp"

namespace selvane::persons {

inline constexpr std::string_view kTaskModeVideo = "video";

PersonCheckpointState normalizePersonCheckpointState(PersonCheckpointState s);
// The redirects as normalising the state leaves them: keys trimmed, those
// without a key or centre dropped, repeats after the first dropped.
std::vector<PersonCheckpointMergeRedirect> normalizePersonMergeRedirects(
    const std::vector<PersonCheckpointMergeRedirect>& redirects);
// Every value printed with eight decimals, joined by ",".
std::string encodePersonCenterKey(const std::vector<double>& center);

Result<std::optional<PersonCheckpointRecord>> loadPersonCheckpoint(store::Db& db, int64_t jobID);
Result<std::optional<PersonCheckpointRecord>> loadPersonCheckpointTx(store::Conn* tx, int64_t jobID);
Status upsertPersonCheckpoint(store::Db& db, const PersonCheckpointRecord& rec);
Status upsertPersonCheckpointTx(store::Conn* tx, const PersonCheckpointRecord& rec);
// A job's save after a video: changed names the persons added, altered or
// removed since rec was read or last saved, and the processed videos added
// are those addProcessedVideo marked since (everything is written when the
// stored row is not that one, and the processed list when it grew or shrank
// some other way). rec's revision follows the save. The persons and lists written
// are taken back as a load reads them, and centres, when given, follows them.
Status savePersonCheckpointProgress(store::Db& db, PersonCheckpointRecord& rec, const std::set<std::string>& changed,
                                    RunningCentres* centres = nullptr);
Status deletePersonCheckpoint(store::Db& db, int64_t jobID);
// The stored row when there is one (blank library, mode and work directory
// filled from rec), else rec unchanged.
Result<PersonCheckpointRecord> reloadRunningPersonCheckpoint(store::Db* db, const PersonCheckpointRecord& rec);
// The job's re-read before a merge, in place: the same as the reload when
// someone else saved the row since rec was read or saved, else nothing.
// centres, when given, is cleared when rec is read anew, and reread, when
// given, is then set (and left as it is otherwise).
Status refreshRunningPersonCheckpoint(store::Db& db, PersonCheckpointRecord& rec, RunningCentres* centres = nullptr,
                                      bool* reread = nullptr);
// The processed and target video counts of a job's checkpoint, for the task
// runtime's paused-job repair; none without a checkpoint.
Result<std::optional<scan::PersonCheckpointCounts>> loadPersonCheckpointCountsOf(store::Db& db, int64_t jobID);
// Marks code processed unless it is already, for the next progress save to
// add; a sorted list stays sorted, so the saves need not sort it again.
void addProcessedVideo(PersonCheckpointRecord& rec, const std::string& code);
bool shouldPersistPersonCheckpoint(int64_t processedCount, const Time& lastSave, const Time& now,
                                   bool pauseRequested);

Status upsertPersonVideoCache(store::Db& db, int64_t jobID, std::string_view libraryPath, std::string_view taskMode,
                              std::string_view videoCode, const std::vector<CachedAnalyzedFace>& faces,
                              const Time& at);
Result<std::vector<PersonVideoCacheRecord>> listPersonVideoCaches(store::Db& db, int64_t jobID);
Result<std::vector<PersonVideoCacheRecord>> listPersonVideoPreviewCachesByVideoCodes(
    store::Db& db, int64_t jobID, const std::vector<std::string>& codes);
Result<std::optional<PersonVideoCacheRecord>> loadPersonVideoCache(store::Db& db, int64_t jobID,
                                                                   std::string_view code);
Status deletePersonVideoCachesByJob(store::Db& db, int64_t jobID);

std::vector<std::string> compactSortedStrings(const std::vector<std::string>& items);
std::vector<std::string> sortedPersonStateKeys(const std::map<std::string, PersonCheckpointPerson>& persons);
std::vector<std::string> faceClassificationVideoCodes(const std::vector<FaceClassificationVideoInput>& videos);
std::vector<std::string> incrementalPersonsAffectedVideoCodes(const PersonCheckpointState& s);
// prefix + "(?, ?, ...)" for the non-blank trimmed strings, which become the
// arguments; "()" when none.
std::pair<std::string, store::SqlArgs> buildStringInClause(std::string_view prefix,
                                                           const std::vector<std::string>& strings);

}  // namespace selvane::persons
