// The bodies of the start-up and close hooks. Each subsystem adds its call
// to the hook its kind of work belongs to (see subsystem_hooks.hpp); within
// a hook, calls run in the order they are written.
#include "app/subsystem_hooks.hpp"

#include "app/app.hpp"

namespace selvane::app {

Result<int64_t> appCleanupLegacyUnownedLibraries(store::Db&, const std::string&) { return 0; }

void appCreateRuntimes(App&) {}

Status appMigrateLegacyFaceArtifacts(store::Db&, const std::string&) { return ok(); }

Status appRestoreInterruptedWork(App&) { return ok(); }

void appStartBackgroundTasks(App&) {}

void appStopBackgroundTasks(App&) {}

}  // namespace selvane::app
