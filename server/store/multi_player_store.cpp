/*
 * Keeps a join counter per video for the multi-video player and reads the counters back as a
 * history page. recordVideoMultiPlayerJoin upserts one row per video code and then re-reads it
 * through getVideoMultiPlayerStats. The count, sum and page queries share one FROM/WHERE clause
 * built by presentVideoActivityFrom, which also fills the bound arguments. Each query adds its own
 * SELECT before that clause and any further arguments after it.
 */
#include "store/multi_player_store.hpp"

#include <fmt/format.h>

#include "core/json.hpp"
#include "core/text.hpp"
#include "store/video_query.hpp"
#include "store/row_reader.hpp"
#include "store/video_rows.hpp"

namespace selvane::store {

// joinCount and both join times are always written; the thumbnail URLs are left out when empty,
// and the cover second is left out when zero.
boost::json::object multiPlayerHistoryRecord::toJSON() const {
    boost::json::object o;
    putVideoSummaryFields(o, *this);
    putOmitEmpty(o, "thumbnailUrl", thumbnailURL);
    putOmitEmpty(o, "coverThumbnailUrl", coverThumbnailURL);
    putOmitZero(o, "coverThumbnailSecond", coverThumbnailSecond);
    o["joinCount"] = joinCount;
    o["firstJoinedAt"] = timeJSON(firstJoinedAt);
    o["lastJoinedAt"] = timeJSON(lastJoinedAt);
    return o;
}

// A blank code returns nullopt without a query; otherwise nullopt means the video has no stats
// row.
Result<std::optional<videoMultiPlayerStatsRecord>> getVideoMultiPlayerStats(Conn& c, std::string_view rawCode) {
    std::string code = trim(rawCode);
    std::optional<videoMultiPlayerStatsRecord> out;
    if (code.empty()) return out;
    auto s = oneRow(
        c,
        "SELECT join_count, first_joined_at, last_joined_at FROM video_multi_player_stats WHERE video_unique_code = ? "
        "LIMIT 1",
        {code}, fmt::format("query multi-player stats for {}", code), [&](SQLite::Statement& st) {
            out = videoMultiPlayerStatsRecord{code, st.getColumn(0).getInt64(), Time::parseOrZero(colText(st, 1)),
                                 Time::parseOrZero(colText(st, 2))};
        });
    if (!s) return fail(s.error());
    return out;
}

Result<std::optional<videoMultiPlayerStatsRecord>> recordVideoMultiPlayerJoin(Conn& c, std::string_view rawCode,
                                                                              const Time& at) {
    std::string code = trim(rawCode);
    if (code.empty()) return std::optional<videoMultiPlayerStatsRecord>();
    // A zero time means now. On insert this one stamp fills first_joined_at, last_joined_at,
    // created_at and updated_at.
    std::string stamp = (at.isZero() ? Time::now() : at).utc().rfc3339Nano();
    // On conflict only join_count, last_joined_at and updated_at change, so first_joined_at and
    // created_at keep the first join's stamp. excluded.join_count is the inserted 1, so three
    // joins read back as 3.
    auto n = execChanges(
        c,
        "INSERT INTO video_multi_player_stats(video_unique_code, join_count, first_joined_at, last_joined_at, "
        "created_at, updated_at) VALUES (?, 1, ?, ?, ?, ?) ON CONFLICT(video_unique_code) DO UPDATE SET "
        "join_count = video_multi_player_stats.join_count + excluded.join_count, "
        "last_joined_at = excluded.last_joined_at, updated_at = excluded.updated_at",
        {code, stamp, stamp, stamp, stamp}, fmt::format("record multi-player join for {}", code));
    if (!n) return fail(n.error());
    // Reads the row back so the result carries the summed count and the kept first-join time
    // rather than the values just bound.
    return getVideoMultiPlayerStats(c, code);
}

namespace {

// The page passes true because its select reads t.relative_path; count and sum do not need it.
std::string historyFilter(std::string_view libraryPath, SqlArgs& args, bool withThumbnail = false) {
    return presentVideoActivityFrom("video_multi_player_stats", "s", libraryPath, args, withThumbnail);
}

}  // namespace

Result<int64_t> countVideoMultiPlayerHistory(Conn& c, std::string_view libraryPath) {
    SqlArgs args;
    std::string sql = "SELECT COUNT(*)" + historyFilter(libraryPath, args);
    return oneInt64(c, sql, args, "count multi-player history");
}

Result<int64_t> sumVideoMultiPlayerJoinCount(Conn& c, std::string_view libraryPath) {
    SqlArgs args;
    // SUM over no rows gives NULL, which COALESCE turns into 0.
    std::string sql = "SELECT COALESCE(SUM(s.join_count), 0)" + historyFilter(libraryPath, args);
    return oneInt64(c, sql, args, "sum multi-player join count");
}

Result<std::vector<multiPlayerHistoryRecord>> listVideoMultiPlayerHistoryPage(Conn& c, std::string_view libraryPath,
                                                                              int64_t limit, int64_t offset) {
    SqlArgs args;
    // Most recent join comes first, then more joins, then file name ignoring case; v.id descending
    // makes the order total, so the page boundaries are stable.
    std::string sql =
        fmt::format("SELECT {}, COALESCE(t.relative_path, ''), s.join_count, s.first_joined_at, s.last_joined_at",
                    kVideoSummaryColumns) +
        historyFilter(libraryPath, args, true) +
        " ORDER BY s.last_joined_at DESC, s.join_count DESC, v.file_name COLLATE NOCASE ASC, v.id DESC LIMIT ? OFFSET ?";
    // LIMIT and OFFSET are bound after the filter's arguments because their placeholders come last
    // in the SQL.
    args.emplace_back(limit);
    args.emplace_back(offset);
    std::vector<multiPlayerHistoryRecord> out;
    auto s = eachRow(c, sql, args,
                     {"query multi-player history", "scan multi-player history row",
                      "iterate multi-player history rows"},
                     [&](SQLite::Statement& st) -> Status {
                         multiPlayerHistoryRecord r;
                         scanVideoSummaryFields(st, 0, r);
                         // Columns 0 to 7 hold the summary fields, and column 8 holds the
                         // thumbnail path, which is empty when no thumbnail joined. The cover URL
                         // copies the thumbnail URL. coverThumbnailSecond is never set here, so it
                         // stays 0 and toJSON omits it.
                         std::string thumb = trim(colText(st, 8));
                         if (!thumb.empty()) {
                             r.thumbnailURL = thumbnailURL(thumb);
                             r.coverThumbnailURL = r.thumbnailURL;
                         }
                         r.joinCount = st.getColumn(9).getInt64();
                         r.firstJoinedAt = Time::parseOrZero(colText(st, 10));
                         r.lastJoinedAt = Time::parseOrZero(colText(st, 11));
                         out.push_back(std::move(r));
                         return ok();
                     });
    if (!s) return fail(s.error());
    return out;
}

}  // namespace selvane::store
