// The category pages and the rebuild route. The pages never classify: they
// show what the last rebuild stored, filtered through the videos present
// now, 20 to a page; an unknown library selects the first listed one, an
// unknown category selects none and a page out of range is clamped, so they
// answer 200 or 500, never 400 or 404. The rebuild route starts a
// "name_categories" task job of a library the caller owns.
#pragma once

#include "app/app_fwd.hpp"
#include "http/request.hpp"

namespace selvane::tags {

void handleCategoriesState(app::App& app, http::Request& r, http::ResponseWriter& w);
void handleCategoryVideos(app::App& app, http::Request& r, http::ResponseWriter& w);
void handleRebuildNameCategories(app::App& app, http::Request& r, http::ResponseWriter& w);

}  // namespace selvane::tags
