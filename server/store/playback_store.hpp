// Playback heartbeats, per-video history and daily playback statistics.
#pragma once

#include <boost/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/context.hpp"
#include "core/error.hpp"
#include "core/time.hpp"
#include "store/db.hpp"
#include "store/video_records.hpp"

namespace selvane::store {

// Totals of one video's playback history, as getPlaybackHistorySummary returns them for a video
// code; both times default to Time's default value until set.
struct playbackHistorySummary {
    double totalPlayedSeconds = 0;
    double lastPositionSeconds = 0;
    int64_t heartbeatCount = 0;
    int64_t playSessionCount = 0;
    Time firstPlayedAt;
    Time lastPlayedAt;

    boost::json::object toJSON() const;
};

// Thumbnail fields shared by the history and daily pages.
using PlaybackVideoThumbnailData = VideoThumbnailFields;

// The video's fields, its thumbnail fields, then its history numbers.
struct playbackHistoryRecord : VideoSummaryFields, playbackHistorySummary {
    // A member rather than a third base, holding the same thumbnail fields that
    // loadPlaybackVideoThumbnailData returns for a code.
    PlaybackVideoThumbnailData thumbs;

    boost::json::object toJSON() const;
};

// Totals of one library for one date; playedOn is a date key in the "YYYY-MM-DD" form that
// playbackStatsDateKey produces.
struct playbackDailySummaryRecord {
    std::string libraryPath;
    std::string playedOn;
    double totalPlayedSeconds = 0;
    // The number of videos played on that date, alongside the heartbeat and session totals.
    int64_t videoCount = 0;
    int64_t heartbeatCount = 0;
    int64_t playSessionCount = 0;
    Time firstPlayedAt;
    Time lastPlayedAt;

    boost::json::object toJSON() const;
};

// Written with playedOn first, then the video's fields.
struct playbackDailyVideoRecord : VideoSummaryFields {
    // The date key this row belongs to, matching playbackDailySummaryRecord::playedOn for the same
    // library and date.
    std::string playedOn;
    PlaybackVideoThumbnailData thumbs;
    double totalPlayedSeconds = 0;
    int64_t heartbeatCount = 0;
    int64_t playSessionCount = 0;
    Time firstPlayedAt;
    Time lastPlayedAt;

    boost::json::object toJSON() const;
};

// Adds one heartbeat to the history and the local day's row in one
// transaction under ctx (the writer gives 1.5 s).
Status recordVideoPlaybackHeartbeatContext(const Context& ctx, Db& db, std::string_view code, const Time& at,
                                           bool sessionStart, double playedSeconds, double positionSeconds);

// The Result carries failures; a code with no summary comes back as nullopt rather than as a
// zeroed record.
Result<std::optional<playbackHistorySummary>> getPlaybackHistorySummary(Conn& c, std::string_view code);
// The total behind listPlaybackHistoryPage for the same library, so a caller can work out how many
// pages there are.
Result<int64_t> countPlaybackHistory(Conn& c, std::string_view libraryPath);
// One page of history rows, chosen by limit and offset after ordering by sortKey in direction.
Result<std::vector<playbackHistoryRecord>> listPlaybackHistoryPage(Conn& c, std::string_view libraryPath,
                                                                   std::string_view sortKey,
                                                                   std::string_view direction, int64_t limit,
                                                                   int64_t offset);

// "YYYY-MM-DD" of t in the local zone (or at the given offset in seconds).
std::string playbackStatsDateKey(const Time& t, std::optional<int> zoneOffsetSeconds = std::nullopt);
// Each of these returns a Result, so text the normalizer does not accept is reported as an error
// instead of being passed on.
Result<std::string> normalizePlaybackStatsDate(std::string_view text);
Result<std::string> normalizeOptionalPlaybackStatsDate(std::string_view text);
Result<std::pair<std::string, std::string>> normalizePlaybackStatsDateRange(std::string_view start,
                                                                            std::string_view end);

// Summaries for every date from startDate to endDate of one library.
Result<std::vector<playbackDailySummaryRecord>> listPlaybackDailySummaries(Conn& c, std::string_view libraryPath,
                                                                          std::string_view startDate,
                                                                          std::string_view endDate);
// nullopt when the library has no summary for that date.
Result<std::optional<playbackDailySummaryRecord>> getPlaybackDailySummary(Conn& c, std::string_view libraryPath,
                                                                          std::string_view date);
// The total behind listPlaybackDailyVideosPage for the same library and date.
Result<int64_t> countPlaybackDailyVideos(Conn& c, std::string_view libraryPath, std::string_view date);
Result<std::vector<playbackDailyVideoRecord>> listPlaybackDailyVideosPage(Conn& c, std::string_view libraryPath,
                                                                         std::string_view date, int64_t limit,
                                                                         int64_t offset);

// The thumbnail fields shown for one video, looked up by its code.
Result<PlaybackVideoThumbnailData> loadPlaybackVideoThumbnailData(Conn& c, std::string_view code);

}  // namespace selvane::store
