// POST /api/libraries/delete: removes one library of the session's user,
// its rows, its asset folders and the in-memory traces of its background
// work; the video files in the library's folder stay. The work that would
// keep writing for the library is stopped first, so the purge never races
// a running job.
#pragma once

#include <string_view>

#include "app/app_fwd.hpp"
#include "core/error.hpp"
#include "http/request.hpp"

namespace selvane::library {

void handleDeleteLibrary(app::App& app, http::Request& r, http::ResponseWriter& w);

// Stops the library's blocking work and waits for it (up to the task
// runtime's stop wait); the first failure ends it. A blank path does nothing.
Status stopLibraryDeletionBlockingTasks(app::App& app, std::string_view libraryPath);

// Forgets the library's in-memory task state and its duplicate scan resume
// setting (a failure there is only logged). A blank path does nothing.
void clearDeletedLibraryTaskState(app::App& app, std::string_view libraryPath);

}  // namespace selvane::library
