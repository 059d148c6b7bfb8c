// The steps of the application object's construction and close that belong
// to other subsystems. Each is one function here; a subsystem that lands
// adds its call(s) to the body in server/app/subsystem_hooks.cpp, in the order
// the comments give. A step whose subsystem has not landed does nothing.
#pragma once

#include <cstdint>
#include <string>

#include "core/error.hpp"
#include "store/db.hpp"

namespace selvane::app {

struct App;

// Purge of libraries without an owner; returns how many were removed.
Result<int64_t> appCleanupLegacyUnownedLibraries(store::Db& db, const std::string& thumbsDir);
// The AI runtimes and the desktop update manager; none of them fails.
void appCreateRuntimes(App& app);
// Migration of older face artifacts.
Status appMigrateLegacyFaceArtifacts(store::Db& db, const std::string& thumbsDir);
// Restores of interrupted work; the first error is returned unchanged.
Status appRestoreInterruptedWork(App& app);
// Background tasks started at the end of construction; none fails.
void appStartBackgroundTasks(App& app);
// The part of App::close before the database closes.
void appStopBackgroundTasks(App& app);

}  // namespace selvane::app
