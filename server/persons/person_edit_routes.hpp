// The persons routes that change persons: POST /api/persons/name,
// /api/persons/cover and /api/persons/merge. A request the user got wrong
// answers 400 with a Chinese text, a failed ownership check 500; a rename or
// merge holds the library's checkpoint lock, so a running job never writes
// its older copy of the checkpoint over the edit.
#pragma once

#include "app/app_fwd.hpp"
#include "http/request.hpp"

namespace selvane::persons {

void handlePersonName(app::App& app, http::Request& r, http::ResponseWriter& w);
void handlePersonCover(app::App& app, http::Request& r, http::ResponseWriter& w);
void handleMergePersons(app::App& app, http::Request& r, http::ResponseWriter& w);

}  // namespace selvane::persons
