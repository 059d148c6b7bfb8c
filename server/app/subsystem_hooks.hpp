// Where the subsystems join the application object's start-up and close.
// initApp calls these in the order below, after the database opened; a
// subsystem that lands puts its call into the matching body in
// subsystem_hooks.cpp and changes nothing else. A body with no subsystem
// yet does nothing.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "app/app.hpp"
#include "core/error.hpp"

namespace selvane::app {

// Clean-up of library rows left without an owner (the owners' deletes run in
// each purge); returns how many were removed.
Result<int64_t> appCleanupLegacyUnownedLibraries(store::Db& db, const std::string& thumbsDir,
                                                 const std::vector<LibraryRowsDelete>& ownerDeletes);
// Construction of the subsystems' long-lived objects; none of them fails.
void appCreateRuntimes(App& app);
// Migration of artifacts an older layout left in the thumbnails folder.
Status appMigrateLegacyFaceArtifacts(store::Db& db, const std::string& thumbsDir);
// Restores of work a stop interrupted; the first error fails the start unchanged.
Status appRestoreInterruptedWork(App& app);
// Background work started last; none of it fails the start.
void appStartBackgroundTasks(App& app);
// The part of App::close that runs before the database closes.
void appStopBackgroundTasks(App& app);

}  // namespace selvane::app
