// The running persons job of a library and its checkpoint, as the persons
// edits need them: which pending or running job's checkpoint a name or a
// merge is written into, the temporary ids of running persons, the published
// names by key and the crop paths a running job has since moved.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "persons/face_records.hpp"
#include "store/db.hpp"
#include "store/task_job_store.hpp"

namespace selvane::persons {

struct RunningPersonsCheckpoint {
    store::ScanJobRecord job;
    PersonCheckpointRecord checkpoint;
};

// -(FNV-1a 32 of the trimmed key) - 1: between -4294967296 and -1.
int64_t temporaryPersonID(std::string_view key);
// The library's newest "persons" job, else its newest pending or running job
// of any kind, whichever first is pending or running and has a checkpoint
// with a processed video or a person.
Result<std::optional<RunningPersonsCheckpoint>> loadLatestRunningPersonsCheckpoint(store::Conn& c,
                                                                                   std::string_view libraryPath);
// The same choice on the connection of a transaction, newest by start time,
// comparing the trimmed library path as given.
Result<std::optional<RunningPersonsCheckpoint>> loadLatestRunningPersonsCheckpointTx(store::Conn& tx,
                                                                                     std::string_view libraryPath);
// Trimmed key -> trimmed display name of the library's named, keyed rows.
Result<std::map<std::string, std::string>> loadPublishedPersonDisplayNamesByLibrary(store::Conn& c,
                                                                                    std::string_view libraryPath);
// A crop a job wrote under its job folder and later moved to the library's
// current folder; the cleaned path when it cannot be found.
std::string repairRunningFaceCropPath(std::string_view thumbsDir, std::string_view libraryPath,
                                      std::string_view cropPath);

}  // namespace selvane::persons
