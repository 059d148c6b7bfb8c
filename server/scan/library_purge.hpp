// Purge of a library's stored data: its rows (one transaction, through the
// library store's deletion) and everything made for it under the thumbnails
// folder: thumbnails, captures, GIFs, clips, 360p copies, subtitles, face
// crops and its cover. Also the start-up purge of legacy libraries that have
// no owner (user id 0 or below), which no user can reach.
//
// The rows of the tables that folders above scan own (persons, name
// categories) go through their owners' deletes, which the caller hands in
// (app keeps them) and the store runs in the deletion's transaction.
//
// The purge neither stops jobs nor clears in-memory task state; callers do.
// Removals never leave the thumbnails folder: a stored path that leads out is
// refused and logged, and the purge still succeeds.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "store/db.hpp"
#include "store/library_store.hpp"

namespace selvane::scan {

// "faces/<12 hex digits of the SHA-1 of the library path>" and the same
// under "faces2" (the older layout of face crops).
std::string faceLibraryBaseRelativeDir(std::string_view libraryPath);
std::string legacyFaceLibraryBaseRelativeDir(std::string_view libraryPath);

// Subtitle folders first (they name the videos' stable ids), then the rows,
// then the files; only the first two can fail.
Status purgeLibraryStorage(store::Db& db, const std::string& thumbsDir,
                           const std::vector<store::LibraryRowsDelete>& ownerDeletes, std::string_view libraryPath);
// Removes the listed folders and the cover; logs each failure and goes on.
void removeDeletedLibraryAssetsFromDisk(const std::string& thumbsDir, std::string_view libraryPath,
                                        const std::vector<std::string>& subtitleDirs,
                                        const store::DeletedLibraryAssets& assets);
// Purges the library when its row exists with an owner id of 0 or below.
Result<bool> cleanupLegacyUnownedLibrary(store::Db& db, const std::string& thumbsDir,
                                         const std::vector<store::LibraryRowsDelete>& ownerDeletes,
                                         std::string_view libraryPath);
// Every legacy library in root path order; stops at the first failure.
struct LegacyCleanup {
    int64_t purged = 0;
    std::optional<Error> err;
};
LegacyCleanup cleanupLegacyUnownedLibrariesCounted(store::Db& db, const std::string& thumbsDir,
                                                   const std::vector<store::LibraryRowsDelete>& ownerDeletes);
Result<int64_t> cleanupLegacyUnownedLibraries(store::Db& db, const std::string& thumbsDir,
                                              const std::vector<store::LibraryRowsDelete>& ownerDeletes);

}  // namespace selvane::scan
