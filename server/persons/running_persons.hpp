// The running view of persons: while a persons job (a full rebuild, or the
// incremental refresh a scan runs) has published nothing usable yet, its
// checkpoint is shown instead. Running persons carry a temporary negative id
// derived from their key (FNV-1a 32-bit of the trimmed key, complemented),
// recomputed on every request and stored nowhere.
//
// The running job is the library's newest "persons" job when it is pending or
// running, else the library's newest pending or running job of any kind (a
// scan carrying an incremental refresh). Each request decodes the checkpoint
// once and holds no lock: the job rewrites the row while requests read it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/time.hpp"
#include "persons/face_records.hpp"
#include "persons/person_detail.hpp"
#include "persons/person_rows.hpp"
#include "persons/running_checkpoint_lookup.hpp"
#include "store/db.hpp"
#include "store/task_job_store.hpp"
#include "store/video_code_reads.hpp"

namespace selvane::persons {

using PersonVideoMeta = store::VideoPlace;

// The running job of the library, without a checkpoint test; none for a
// blank library.
Result<std::optional<store::ScanJobRecord>> loadLatestRunningPersonsJob(store::Conn& c, std::string_view libraryPath);

// One record per checkpoint person, in key order; last played times only
// when withLastPlayed.
Result<std::vector<PersonRecord>> buildRunningPersonsRecords(store::Conn& c, std::string_view thumbsDir,
                                                             std::string_view libraryPath, bool withLastPlayed,
                                                             const PersonCheckpointRecord& checkpoint);
void sortRunningPersonsRecords(std::vector<PersonRecord>& records, std::string_view sort, std::string_view direction);

// The visible running persons of a checkpoint, filtered and sorted.
Result<std::vector<PersonRecord>> listRunningPersons(store::Conn& c, std::string_view thumbsDir,
                                                     std::string_view libraryPath,
                                                     const PersonCheckpointRecord& checkpoint, std::string_view sort,
                                                     std::string_view direction, int64_t minFaceCount);
// limit <= 0 gives every record; an offset at or past the end none.
std::vector<PersonRecord> pageRunningPersons(const std::vector<PersonRecord>& records, int64_t limit, int64_t offset);

struct RunningPersonsPage {
    std::vector<PersonRecord> persons;
    int64_t total = 0;
    bool found = false;
};
Result<RunningPersonsPage> listRunningPersonsPage(store::Conn& c, std::string_view thumbsDir,
                                                  std::string_view libraryPath, std::string_view sort,
                                                  std::string_view direction, int64_t minFaceCount, int64_t limit,
                                                  int64_t offset);

struct RunningPersonDetail {
    PersonRecord person;
    std::vector<PersonFaceRecord> faces;
};
// "person not found: <id>" without a running checkpoint, for an id of no
// key and for a mixed person.
Result<RunningPersonDetail> loadRunningPersonDetail(store::Db& db, std::string_view thumbsDir,
                                                    std::string_view libraryPath, int64_t temporaryID);
Result<PersonDetail> loadRunningPersonDetailPaged(store::Db& db, std::string_view thumbsDir,
                                                  std::string_view libraryPath, int64_t temporaryID, int64_t videoPage,
                                                  int64_t videoPageSize, bool includeFaces);

// The published row of the library whose key has this temporary id; 0 when none.
Result<int64_t> findPublishedPersonIDByTemporaryRunningID(store::Conn& c, std::string_view libraryPath,
                                                          int64_t temporaryID);

}  // namespace selvane::persons
