// The subtitle routes: the subtitle state of one video, the subtitle jobs of
// one library, starting a video's job and deleting its subtitles. Starting
// decides whether a job is needed at all: finished subtitles whose files
// exist and a job running in this process are reused, not restarted. Every
// route answers only for videos and libraries the session's user owns.
#pragma once

#include <string_view>

#include "app/app_fwd.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "http/request.hpp"
#include "subtitles/subtitle_job_store.hpp"

namespace selvane::subtitles {

struct StartSubtitleResult {
    bool started = false;
    json::object state;
};

// {"videoCode", "aiReadiness", "job", "tracks"}.
Result<json::object> buildVideoSubtitleState(app::App& app, std::string_view code);
// The decision of the generate route; a readiness block is an
// ai::aiTaskBlockedError.
Result<StartSubtitleResult> startSubtitleGeneration(app::App& app, std::string_view code,
                                                    const SubtitleVideoTarget* target);

void handleVideoSubtitleState(app::App& app, http::Request& r, http::ResponseWriter& w);
void handleSubtitleLibraryState(app::App& app, http::Request& r, http::ResponseWriter& w);
void handleGenerateVideoSubtitles(app::App& app, http::Request& r, http::ResponseWriter& w);
void handleDeleteVideoSubtitles(app::App& app, http::Request& r, http::ResponseWriter& w);

}  // namespace selvane::subtitles
