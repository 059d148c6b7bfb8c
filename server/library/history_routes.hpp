// The read-only pages that look back at how a library was used: playback
// history, daily playback statistics and one day's videos, multi-player
// history, liked videos and the recycle bin. Each picks one of the caller's
// listed libraries (the named one, else the first), reads one list and its
// counts, and answers with them and the caller's library list.
#pragma once

#include "app/app_fwd.hpp"
#include "http/request.hpp"

namespace selvane::library {

void handlePlaybackHistoryState(app::App& app, http::Request& r, http::ResponseWriter& w);
void handlePlaybackDailyState(app::App& app, http::Request& r, http::ResponseWriter& w);
void handlePlaybackDailyVideos(app::App& app, http::Request& r, http::ResponseWriter& w);
void handleMultiPlayerHistoryState(app::App& app, http::Request& r, http::ResponseWriter& w);
void handleLikedVideosState(app::App& app, http::Request& r, http::ResponseWriter& w);
void handleRecycleBinState(app::App& app, http::Request& r, http::ResponseWriter& w);

}  // namespace selvane::library
