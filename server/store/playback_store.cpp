/*
 * Keeps per-video playback statistics in two tables: a running total per video in
 * video_playback_history, and one row per video, library and day in video_playback_daily_stats. A
 * heartbeat first checks that the video is present and not quarantined, then writes both tables in
 * one immediate transaction. The reads return pages of history, per-day summaries grouped from the
 * daily rows, and the videos played on one day. Thumbnails are attached to each page in one batch
 * after its rows are scanned. Dates are YYYY-MM-DD text, validated before use and compared as
 * strings.
 */
#include "store/playback_store.hpp"

#include <fmt/format.h>

#include "core/json.hpp"
#include "core/text.hpp"
#include "store/video_query.hpp"
#include "store/video_records.hpp"
#include "store/video_store.hpp"
#include "store/row_reader.hpp"
#include "store/video_rows.hpp"

namespace selvane::store {

namespace json = boost::json;

namespace {

// Thumbnail data of every code of a page in one read.
template <class Rec>
Status fillPageThumbnails(Conn& c, std::vector<Rec>& rows) {
    // The callback gets the set matched to each record, or a null pointer, and writes it into that
    // record's thumbs member, which every Rec used here must have.
    return attachThumbnailSets(c, rows,
                               [](Rec& r, const VideoThumbnailSet* set) { fillThumbnailFields(r.thumbs, set); });
}

// Shared by the summary and history-record serializers so both emit the same six keys.
void putHistorySummaryFields(json::object& o, const playbackHistorySummary& h) {
    o["totalPlayedSeconds"] = h.totalPlayedSeconds;
    o["lastPositionSeconds"] = h.lastPositionSeconds;
    o["heartbeatCount"] = h.heartbeatCount;
    o["playSessionCount"] = h.playSessionCount;
    o["firstPlayedAt"] = timeJSON(h.firstPlayedAt);
    o["lastPlayedAt"] = timeJSON(h.lastPlayedAt);
}

// The six history columns (total seconds .. last played at) from column first.
void scanHistorySummary(SQLite::Statement& st, int first, playbackHistorySummary& h) {
    // Callers pass the index of total_play_seconds: 0 for the lone summary query, and 8 for the
    // history page, where the eight video summary columns come first.
    h.totalPlayedSeconds = st.getColumn(first).getDouble();
    h.lastPositionSeconds = st.getColumn(first + 1).getDouble();
    h.heartbeatCount = st.getColumn(first + 2).getInt64();
    h.playSessionCount = st.getColumn(first + 3).getInt64();
    h.firstPlayedAt = Time::parseOrZero(colText(st, first + 4));
    h.lastPlayedAt = Time::parseOrZero(colText(st, first + 5));
}

}  // namespace

json::object playbackHistorySummary::toJSON() const {
    json::object o;
    putHistorySummaryFields(o, *this);
    return o;
}

// The record is passed to both field writers, so its video fields, thumbnail fields and play
// figures all land in one flat object.
json::object playbackHistoryRecord::toJSON() const {
    json::object o;
    putVideoSummaryFields(o, *this);
    putThumbnailFields(o, thumbs);
    putHistorySummaryFields(o, *this);
    return o;
}

json::object playbackDailySummaryRecord::toJSON() const {
    json::object o;
    o["libraryPath"] = libraryPath;
    o["playedOn"] = playedOn;
    o["totalPlayedSeconds"] = totalPlayedSeconds;
    o["videoCount"] = videoCount;
    o["heartbeatCount"] = heartbeatCount;
    o["playSessionCount"] = playSessionCount;
    o["firstPlayedAt"] = timeJSON(firstPlayedAt);
    o["lastPlayedAt"] = timeJSON(lastPlayedAt);
    return o;
}

// playedOn comes first, then the same video and thumbnail keys as a history record, then that
// day's figures.
json::object playbackDailyVideoRecord::toJSON() const {
    json::object o;
    o["playedOn"] = playedOn;
    putVideoSummaryFields(o, *this);
    putThumbnailFields(o, thumbs);
    o["totalPlayedSeconds"] = totalPlayedSeconds;
    o["heartbeatCount"] = heartbeatCount;
    o["playSessionCount"] = playSessionCount;
    o["firstPlayedAt"] = timeJSON(firstPlayedAt);
    o["lastPlayedAt"] = timeJSON(lastPlayedAt);
    return o;
}

std::string playbackStatsDateKey(const Time& t, std::optional<int> zoneOffsetSeconds) {
    // Without an offset, the local date of t is used.
    if (!zoneOffsetSeconds) return t.localDateKey();
    // The instant moved by the offset has, in UTC, the date of the zone.
    return Time::fromUnix(t.unix() + *zoneOffsetSeconds).rfc3339().substr(0, 10);
}

Result<std::string> normalizePlaybackStatsDate(std::string_view text) {
    std::string d = trim(text);
    if (d.empty()) return fail("playback date is required");
    auto bad = [&] { return fail(fmt::format("invalid playback date {}", quoteGo(d))); };
    // A wrong-length text fails before parsing; a ten-character text is accepted only if it parses
    // as midnight UTC of that date.
    if (d.size() != 10 || !Time::parse(d + "T00:00:00Z")) return bad();
    return d;
}

Result<std::string> normalizeOptionalPlaybackStatsDate(std::string_view text) {
    // A blank bound means no bound and comes back as an empty string.
    if (isBlank(text)) return std::string();
    return normalizePlaybackStatsDate(text);
}

Result<std::pair<std::string, std::string>> normalizePlaybackStatsDateRange(std::string_view startText,
                                                                            std::string_view endText) {
    auto start = normalizeOptionalPlaybackStatsDate(startText);
    if (!start) return fail(start.error());
    auto end = normalizeOptionalPlaybackStatsDate(endText);
    if (!end) return fail(end.error());
    // Validated dates are fixed-width and zero-padded, so string order is date order; an empty
    // side skips the check, leaving that end open.
    if (!start->empty() && !end->empty() && *start > *end) {
        return fail(fmt::format("playback date range is invalid: {} > {}", *start, *end));
    }
    return std::make_pair(*start, *end);
}

Status recordVideoPlaybackHeartbeatContext(const Context& ctx, Db& db, std::string_view rawCode, const Time& at,
                                           bool sessionStart, double playedSeconds, double positionSeconds) {
    std::string code = trim(rawCode);
    if (code.empty()) return fail("video code is required");
    // The negated test also rejects NaN, which fails every comparison; 600 is the most one
    // heartbeat may add.
    if (!(playedSeconds > 0)) return fail("played seconds must be positive");
    if (playedSeconds > 600) return fail(fmt::format("played seconds is too large: {}", formatFixed(playedSeconds, 2)));

    std::string stamp = at.rfc3339Nano();
    std::string day = playbackStatsDateKey(at);
    // A negative position is stored as 0; session is 1 only when this heartbeat starts a play
    // session.
    double position = positionSeconds < 0 ? 0 : positionSeconds;
    int64_t session = sessionStart ? 1 : 0;
    // Immediate: the read below would otherwise keep the transaction from
    // waiting for the write lock; here the wait runs until the caller's deadline.
    return withTx(
        db, ctx, TxMode::immediate,
        [&](Conn& tx) -> Status {
            // LIMIT 1 is appended after the exclusion clause so it ends the statement. A missing
            // or quarantined video ends the transaction with "video not found" before any write.
            auto library = oneValue<std::string>(
                tx,
                appendVideoQuarantineExclusion("SELECT library_path FROM videos WHERE unique_code = ? AND missing = 0",
                                               "videos") +
                    " LIMIT 1",
                {code}, fmt::format("read playback library for {}", code));
            if (!library) return fail(library.error());
            if (!*library) return fail(fmt::format("video not found: {}", code));
            const std::string& libraryPath = **library;
            // Totals add up and the position is replaced. For example, 120 seconds stored plus 30
            // played gives 150, with heartbeat_count one higher. first_played_at and created_at
            // are not in the SET list, so they keep the first heartbeat's stamp.
            auto history = execChanges(
                tx,
                "INSERT INTO video_playback_history(video_unique_code, total_play_seconds, "
                "last_position_seconds, heartbeat_count, play_session_count, first_played_at, "
                "last_played_at, created_at, updated_at) VALUES (?, ?, ?, 1, ?, ?, ?, ?, ?) "
                "ON CONFLICT(video_unique_code) DO UPDATE SET "
                "total_play_seconds = video_playback_history.total_play_seconds + excluded.total_play_seconds, "
                "last_position_seconds = excluded.last_position_seconds, "
                "heartbeat_count = video_playback_history.heartbeat_count + 1, "
                "play_session_count = video_playback_history.play_session_count + excluded.play_session_count, "
                "last_played_at = excluded.last_played_at, updated_at = excluded.updated_at",
                {code, playedSeconds, position, session, stamp, stamp, stamp, stamp},
                fmt::format("record playback heartbeat for {}", code));
            if (!history) return fail(history.error());
            // The key includes the library read above, so each day stays under the library the
            // video had when played. The daily row keeps no position.
            auto daily = execChanges(
                tx,
                "INSERT INTO video_playback_daily_stats(video_unique_code, library_path, played_on, "
                "total_play_seconds, heartbeat_count, play_session_count, first_played_at, "
                "last_played_at, created_at, updated_at) VALUES (?, ?, ?, ?, 1, ?, ?, ?, ?, ?) "
                "ON CONFLICT(video_unique_code, library_path, played_on) DO UPDATE SET "
                "total_play_seconds = video_playback_daily_stats.total_play_seconds + excluded.total_play_seconds, "
                "heartbeat_count = video_playback_daily_stats.heartbeat_count + 1, "
                "play_session_count = video_playback_daily_stats.play_session_count + excluded.play_session_count, "
                "last_played_at = excluded.last_played_at, updated_at = excluded.updated_at",
                {code, libraryPath, day, playedSeconds, session, stamp, stamp, stamp, stamp},
                fmt::format("record daily playback heartbeat for {} on {}", code, day));
            if (!daily) return fail(daily.error());
            return ok();
        },
        fmt::format("begin playback heartbeat transaction for {}", code),
        fmt::format("commit playback heartbeat for {}", code));
}

Result<std::optional<playbackHistorySummary>> getPlaybackHistorySummary(Conn& c, std::string_view rawCode) {
    std::string code = trim(rawCode);
    if (code.empty()) return fail("video code is required");
    // out stays empty when the video has no history row.
    std::optional<playbackHistorySummary> out;
    auto s = oneRow(
        c,
        "SELECT total_play_seconds, last_position_seconds, heartbeat_count, play_session_count, first_played_at, "
        "last_played_at FROM video_playback_history WHERE video_unique_code = ? LIMIT 1",
        {code}, fmt::format("query playback history summary for {}", code), [&](SQLite::Statement& st) {
            playbackHistorySummary h;
            scanHistorySummary(st, 0, h);
            out = h;
        });
    if (!s) return fail(s.error());
    return out;
}

namespace {

std::string historyWhere(std::string_view lib, SqlArgs& args) {
    // The helper appends its own arguments to args, so it must run before any later placeholder is
    // added.
    return presentVideoActivityFrom("video_playback_history", "h", lib, args);
}

void appendLimit(std::string& sql, SqlArgs& args, int64_t limit, int64_t offset) {
    // A limit of 0 or less adds no LIMIT and returns every row; a negative offset becomes 0.
    if (limit > 0) {
        sql += " LIMIT ? OFFSET ?";
        args.emplace_back(limit);
        args.emplace_back(std::max<int64_t>(offset, 0));
    }
}

}  // namespace

Result<int64_t> countPlaybackHistory(Conn& c, std::string_view libraryPath) {
    SqlArgs args;
    // Uses the same FROM and WHERE as the page, so the count matches the rows paged through.
    std::string sql = "SELECT COUNT(*)" + historyWhere(trim(libraryPath), args);
    return oneInt64(c, sql, args, "count playback history");
}

Result<std::vector<playbackHistoryRecord>> listPlaybackHistoryPage(Conn& c, std::string_view libraryPath,
                                                                   std::string_view sortKey,
                                                                   std::string_view direction, int64_t limit,
                                                                   int64_t offset) {
    SqlArgs args;
    std::string sql =
        fmt::format("SELECT {}, h.total_play_seconds, h.last_position_seconds, h.heartbeat_count, "
                    "h.play_session_count, h.first_played_at, h.last_played_at",
                    kVideoSummaryColumns) +
        historyWhere(trim(libraryPath), args) + " ORDER BY " + playbackHistoryOrderClause(sortKey, direction);
    appendLimit(sql, args, limit, offset);
    std::vector<playbackHistoryRecord> out;
    auto s = eachRow(c, sql, args,
                     {"query playback history", "scan playback history row", "iterate playback history rows"},
                     [&](SQLite::Statement& st) -> Status {
                         playbackHistoryRecord r;
                         scanVideoSummaryFields(st, 0, r);
                         scanHistorySummary(st, 8, r);
                         out.push_back(std::move(r));
                         return ok();
                     });
    if (!s) return fail(s.error());
    // Thumbnails are read for the whole page after scanning; a failure there fails the page.
    if (auto t = fillPageThumbnails(c, out); !t) return fail(t.error());
    return out;
}

namespace {

// Each daily row is one video's day, so COUNT(*) per group is the number of videos played. MIN and
// MAX pick the earliest and latest stored time text.
const char* kDailyAggregate =
    "SELECT library_path, played_on, SUM(total_play_seconds), COUNT(*), SUM(heartbeat_count), "
    "SUM(play_session_count), MIN(first_played_at), MAX(last_played_at) FROM video_playback_daily_stats";

void scanDailySummary(SQLite::Statement& st, playbackDailySummaryRecord& r) {
    r.libraryPath = colText(st, 0);
    r.playedOn = colText(st, 1);
    r.totalPlayedSeconds = st.getColumn(2).getDouble();
    r.videoCount = st.getColumn(3).getInt64();
    r.heartbeatCount = st.getColumn(4).getInt64();
    r.playSessionCount = st.getColumn(5).getInt64();
    r.firstPlayedAt = Time::parseOrZero(colText(st, 6));
    r.lastPlayedAt = Time::parseOrZero(colText(st, 7));
}

}  // namespace

Result<std::vector<playbackDailySummaryRecord>> listPlaybackDailySummaries(Conn& c, std::string_view libraryPath,
                                                                          std::string_view startDate,
                                                                          std::string_view endDate) {
    auto range = normalizePlaybackStatsDateRange(startDate, endDate);
    if (!range) return fail(range.error());
    std::string lib = trim(libraryPath);
    // "1 = 1" lets each optional filter start with AND. An empty library covers every library, and
    // an empty bound leaves that end open.
    std::string sql = std::string(kDailyAggregate) + " WHERE 1 = 1";
    SqlArgs args;
    if (!lib.empty()) {
        sql += " AND library_path = ?";
        args.emplace_back(lib);
    }
    if (!range->first.empty()) {
        sql += " AND played_on >= ?";
        args.emplace_back(range->first);
    }
    if (!range->second.empty()) {
        sql += " AND played_on <= ?";
        args.emplace_back(range->second);
    }
    // Newest day first; within a day, libraries sort by name regardless of case.
    sql += " GROUP BY library_path, played_on ORDER BY played_on DESC, library_path COLLATE NOCASE ASC";
    std::vector<playbackDailySummaryRecord> out;
    auto s = eachRow(c, sql, args,
                     {"query playback daily summaries", "scan playback daily summary row",
                      "iterate playback daily summary rows"},
                     [&](SQLite::Statement& st) -> Status {
                         scanDailySummary(st, out.emplace_back());
                         return ok();
                     });
    if (!s) return fail(s.error());
    return out;
}

Result<std::optional<playbackDailySummaryRecord>> getPlaybackDailySummary(Conn& c, std::string_view libraryPath,
                                                                          std::string_view date) {
    auto day = normalizePlaybackStatsDate(date);
    if (!day) return fail(day.error());
    std::string lib = trim(libraryPath);
    std::optional<playbackDailySummaryRecord> out;
    auto s = oneRow(
        c, std::string(kDailyAggregate) + " WHERE played_on = ? AND library_path = ? GROUP BY library_path, played_on",
        {*day, lib}, fmt::format("query playback daily summary for {} on {}", lib, *day),
        [&](SQLite::Statement& st) { scanDailySummary(st, out.emplace()); });
    if (!s) return fail(s.error());
    return out;
}

namespace {

std::string dailyVideosWhere(const std::string& lib, const std::string& day, SqlArgs& args) {
    std::string sql =
        " FROM video_playback_daily_stats h JOIN videos v ON v.unique_code = h.video_unique_code WHERE h.played_on = ?";
    // The day argument is pushed before the optional library, matching placeholder order; an empty
    // library matches every library.
    args.emplace_back(day);
    if (!lib.empty()) {
        sql += " AND h.library_path = ?";
        args.emplace_back(lib);
    }
    return sql;
}

}  // namespace

Result<int64_t> countPlaybackDailyVideos(Conn& c, std::string_view libraryPath, std::string_view date) {
    auto day = normalizePlaybackStatsDate(date);
    if (!day) return fail(day.error());
    std::string lib = trim(libraryPath);
    SqlArgs args;
    std::string sql = "SELECT COUNT(*)" + dailyVideosWhere(lib, *day, args);
    return oneInt64(c, sql, args, fmt::format("count playback daily videos for {} on {}", lib, *day));
}

Result<std::vector<playbackDailyVideoRecord>> listPlaybackDailyVideosPage(Conn& c, std::string_view libraryPath,
                                                                         std::string_view date, int64_t limit,
                                                                         int64_t offset) {
    auto day = normalizePlaybackStatsDate(date);
    if (!day) return fail(day.error());
    std::string lib = trim(libraryPath);
    SqlArgs args;
    std::string sql =
        "SELECT h.played_on, h.video_unique_code, v.file_name, v.current_path, h.library_path, v.file_size, "
        "v.duration_seconds, v.bit_rate, v.updated_at, h.total_play_seconds, h.heartbeat_count, "
        "h.play_session_count, h.first_played_at, h.last_played_at" +
        dailyVideosWhere(lib, *day, args) +
        " ORDER BY h.total_play_seconds DESC, h.last_played_at DESC, v.file_name COLLATE NOCASE ASC, v.id DESC";
    appendLimit(sql, args, limit, offset);
    std::vector<playbackDailyVideoRecord> out;
    auto s = eachRow(c, sql, args,
                     {fmt::format("query playback daily videos for {} on {}", lib, *day),
                      "scan playback daily video row", "iterate playback daily video rows"},
                     [&](SQLite::Statement& st) -> Status {
                         playbackDailyVideoRecord r;
                         r.playedOn = colText(st, 0);
                         // Column 0 is the day, the video summary fields occupy 1 through 8, and
                         // the play figures occupy 9 through 13.
                         scanVideoSummaryFields(st, 1, r);
                         r.totalPlayedSeconds = st.getColumn(9).getDouble();
                         r.heartbeatCount = st.getColumn(10).getInt64();
                         r.playSessionCount = st.getColumn(11).getInt64();
                         r.firstPlayedAt = Time::parseOrZero(colText(st, 12));
                         r.lastPlayedAt = Time::parseOrZero(colText(st, 13));
                         out.push_back(std::move(r));
                         return ok();
                     });
    if (!s) return fail(s.error());
    if (auto t = fillPageThumbnails(c, out); !t) return fail(t.error());
    return out;
}

Result<PlaybackVideoThumbnailData> loadPlaybackVideoThumbnailData(Conn& c, std::string_view rawCode) {
    std::string code = trim(rawCode);
    auto set = loadThumbnailSet(c, code);
    if (!set) return fail(set.error());
    PlaybackVideoThumbnailData d;
    // With no thumbnail set, the default-constructed data is returned, so callers see empty fields
    // rather than an error.
    if (*set) fillThumbnailFields(d, &**set);
    return d;
}

}  // namespace selvane::store
