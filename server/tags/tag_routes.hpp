// The tag routes: the state read of a library's groups and tags, and the
// actions that create, rename, delete, reorder and copy groups and tags and
// put tags on videos. Each action checks its body, then that the
// caller owns every library, group, tag or video it names (400 with the
// route's own text when not; 500 when the look-up fails), then calls one
// tag store writer, whose refusal comes back unchanged as a 400 `error`.
#pragma once

#include "app/app_fwd.hpp"
#include "http/request.hpp"

namespace selvane::tags {

void handleTagsState(app::App& app, http::Request& r, http::ResponseWriter& w);
void handleTagGroups(app::App& app, http::Request& r, http::ResponseWriter& w);
void handleUpdateTagGroup(app::App& app, http::Request& r, http::ResponseWriter& w);
void handleDeleteTagGroup(app::App& app, http::Request& r, http::ResponseWriter& w);
void handleReorderTagGroups(app::App& app, http::Request& r, http::ResponseWriter& w);
void handleCopyTagGroup(app::App& app, http::Request& r, http::ResponseWriter& w);
void handleTags(app::App& app, http::Request& r, http::ResponseWriter& w);
void handleUpdateTag(app::App& app, http::Request& r, http::ResponseWriter& w);
void handleDeleteTag(app::App& app, http::Request& r, http::ResponseWriter& w);
void handleReorderTags(app::App& app, http::Request& r, http::ResponseWriter& w);
void handleVideoTags(app::App& app, http::Request& r, http::ResponseWriter& w);
void handleClearVideoTag(app::App& app, http::Request& r, http::ResponseWriter& w);

}  // namespace selvane::tags
