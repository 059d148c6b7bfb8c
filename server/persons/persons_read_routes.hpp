// The reading routes of the persons API: the persons page state (library,
// job status, one page of persons), person search and person detail.
// Negative ids are running persons of a job's checkpoint; a temporary id
// whose key the job has since published opens the published person.
// A GET writes nothing beyond the cover repair of the published persons it
// shows.
#pragma once

#include <string>
#include <string_view>

#include "api/request_scope.hpp"
#include "app/app_fwd.hpp"
#include "core/error.hpp"
#include "http/request.hpp"
#include "persons/person_detail.hpp"
#include "store/db.hpp"

namespace selvane::persons {

inline constexpr int64_t kPersonsPageSize = 24;
inline constexpr std::string_view kPersonNotFoundMessage = "没有找到对应的人物";

void handlePersonsState(app::App& app, http::Request& r, http::ResponseWriter& w);
void handlePersonSearch(app::App& app, http::Request& r, http::ResponseWriter& w);
void handlePersonDetail(app::App& app, http::Request& r, http::ResponseWriter& w);

// The library of a running person: the trimmed given path when not blank,
// else the library of the newest pending or running persons job anywhere
// when the request's user owns it; else "没有找到对应的人物".
Result<std::string> resolveRunningPersonDetailLibraryPath(const api::RequestScope& scope,
                                                          std::string_view libraryPath);

// The detail a request may see; every failure is the route's 404 text.
Result<PersonDetail> loadPersonDetailForRequest(app::App& app, const http::Request& r, int64_t personID,
                                                std::string_view libraryPath, bool includeFaces, int64_t page,
                                                int64_t pageSize);

}  // namespace selvane::persons
