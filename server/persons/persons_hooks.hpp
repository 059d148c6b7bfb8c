// The statements on the persons tables that folders below persons need. They
// cannot call up, so app hands these functions down: the library of a person
// to the ownership check of api, whether a library has face results to the
// scan, the delete of a library's rows to the library deletion (inside its
// transaction) and the failed jobs worth resuming to the task restore.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "store/db.hpp"
#include "store/task_job_store.hpp"

namespace selvane::persons {

// The library of the person row; empty when there is none. "read library for
// person <id>: <cause>".
Result<std::optional<std::string>> lookupPersonLibraryPath(store::Conn& c, int64_t personID);

// Whether the library has any person or face row; a blank path gives false.
// "check face classification state for <library>: <cause>".
Result<bool> libraryHasFaceClassificationState(store::Conn& c, std::string_view libraryPath);

// Deletes the library's faces, persons, video cache rows and job checkpoints
// (their running persons go with them), faces before the persons they name,
// on the caller's transaction. "delete faces for <library>: <cause>" and
// likewise.
Status deleteLibraryPersonsRows(store::Conn& tx, const std::string& libraryPath);

// Failed persons jobs that died of a busy database and kept a checkpoint,
// newest update first: the start-up restore takes them up again.
Result<std::vector<store::ScanJobRecord>> listRecoverableBusyPersonsJobs(store::Conn& c);

}  // namespace selvane::persons
