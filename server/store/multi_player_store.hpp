// How often videos were joined to the multi-video player, and its history page.
#pragma once

#include <boost/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/time.hpp"
#include "store/db.hpp"
#include "store/video_records.hpp"

namespace selvane::store {

// One row of video_multi_player_stats, keyed by the trimmed video code; a time that does not parse
// reads as the zero time.
struct videoMultiPlayerStatsRecord {
    std::string videoUniqueCode;
    int64_t joinCount = 0;
    Time firstJoinedAt;
    Time lastJoinedAt;
};

// A history row: the video's summary fields plus its thumbnail and join counters, written out by
// toJSON.
struct multiPlayerHistoryRecord : VideoSummaryFields {
    std::string thumbnailURL;
    std::string coverThumbnailURL;
    double coverThumbnailSecond = 0;
    int64_t joinCount = 0;
    Time firstJoinedAt;
    Time lastJoinedAt;

    boost::json::object toJSON() const;
};

// nullopt for a blank code or for a video that has never been joined.
Result<std::optional<videoMultiPlayerStatsRecord>> getVideoMultiPlayerStats(Conn& c, std::string_view code);
// Adds one join (at `at`, now when zero); returns the stats after it.
Result<std::optional<videoMultiPlayerStatsRecord>> recordVideoMultiPlayerJoin(Conn& c, std::string_view code,
                                                                              const Time& at);
// The number of history rows for the library; sumVideoMultiPlayerJoinCount adds up join_count over
// those same rows and gives 0 when there are none.
Result<int64_t> countVideoMultiPlayerHistory(Conn& c, std::string_view libraryPath);
Result<int64_t> sumVideoMultiPlayerJoinCount(Conn& c, std::string_view libraryPath);
Result<std::vector<multiPlayerHistoryRecord>> listVideoMultiPlayerHistoryPage(Conn& c, std::string_view libraryPath,
                                                                              int64_t limit, int64_t offset);

}  // namespace selvane::store
