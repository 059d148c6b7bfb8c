// The library routes that start, pause and resume a library's persons job:
// POST /api/libraries/rebuild-persons, /api/libraries/persons/pause and
// /api/libraries/persons/resume. Each reads {"path"}, checks that the
// request's user owns the library, and answers 202 with a message and the
// job's status.
#pragma once

#include "app/app_fwd.hpp"
#include "http/request.hpp"

namespace selvane::persons {

void handleRebuildPersons(app::App& app, http::Request& r, http::ResponseWriter& w);
void handlePausePersons(app::App& app, http::Request& r, http::ResponseWriter& w);
void handleResumePersons(app::App& app, http::Request& r, http::ResponseWriter& w);

}  // namespace selvane::persons
