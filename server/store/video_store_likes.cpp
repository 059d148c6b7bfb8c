/*
 * Keeps a per-video like counter in video_likes, lists liked videos as sorted pages, and builds a
 * library's recycle bin from missing videos and quarantine rows. A like change is one transaction:
 * it reads the counter, refuses to go below zero, then inserts, updates or deletes the row.
 * adjustVideoLikeCount repeats that transaction while SQLite reports busy or locked. A
 * liked-videos page is counted first, the requested page is clamped into range, and then only that
 * slice is read, with thumbnails attached in one more read. The normalize and parse helpers turn
 * raw request text into the sort key, direction, page and page size that the queries accept.
 */
#include "store/video_store_likes.hpp"

#include <fmt/format.h>

#include <chrono>

#include "core/json.hpp"
#include "store/sqlite_retry.hpp"
#include "core/text.hpp"
#include "store/video_query.hpp"
#include "store/video_records.hpp"
#include "store/video_store.hpp"
#include "store/row_reader.hpp"
#include "store/video_rows.hpp"

namespace selvane::store {

namespace json = boost::json;

// The error kind for a change that would take a counter below zero; adjustVideoLikeCountOnce
// builds its error from this object's name and address.
const ErrorKind kErrLikeBelowZero{"当前点赞数等于 0 不能踩"};

// Summary and thumbnail fields come from the shared helpers; this adds only the counter and
// likedAt, which holds the like row's updated_at, so it marks the last change rather than the
// first like.
json::object likedVideoRecord::toJSON() const {
    json::object o;
    putVideoSummaryFields(o, *this);
    putThumbnailFields(o, *this);
    o["likeCount"] = likeCount;
    o["likedAt"] = timeJSON(likedAt);
    return o;
}

// thumbnailUrl is the only key written through putOmitEmpty; every other key is set on each call,
// even when its value is zero or empty.
json::object recycleBinVideoRecord::toJSON() const {
    json::object o;
    o["uniqueCode"] = uniqueCode;
    o["fileName"] = fileName;
    o["currentPath"] = currentPath;
    o["libraryPath"] = libraryPath;
    o["fileSize"] = fileSize;
    o["durationSeconds"] = durationSeconds;
    o["bitRate"] = bitRate;
    putOmitEmpty(o, "thumbnailUrl", thumbnailURL);
    o["lastSeenAt"] = timeJSON(lastSeenAt);
    o["missingAt"] = timeJSON(missingAt);
    return o;
}

// Surrounding whitespace is trimmed, and a code that is blank after trimming answers 0 without
// touching the database.
Result<int64_t> getVideoLikeCount(Conn& c, std::string_view rawCode) {
    std::string code = trim(rawCode);
    if (code.empty()) return int64_t(0);
    return oneInt64(c, "SELECT like_count FROM video_likes WHERE video_unique_code = ?", {code},
                    fmt::format("query like count for {}", code));
}

// Read, check and write all run inside one withTx, so two concurrent changes cannot both start
// from the same count. The timestamp is taken on each attempt, so a retried attempt writes its own
// time.
Result<int64_t> adjustVideoLikeCountOnce(Conn& c, std::string_view code, int64_t delta) {
    std::string k(code);
    std::string now = Time::now().utc().rfc3339Nano();
    return withTx(
        c,
        [&](Conn& tx) -> Result<int64_t> {
            auto read = oneInt64(tx, "SELECT like_count FROM video_likes WHERE video_unique_code = ?",
                                 {k}, fmt::format("query like count for {}", k));
            // Any read failure aborts the transaction before a write is attempted.
            if (!read) return fail(read.error());
            int64_t current = *read;
            int64_t next = current + delta;
            // Both a decrease from zero and a result below zero are refused. For example, current
            // 1 with delta -3 gives -2 and fails, while current 1 with delta -1 gives 0 and is
            // allowed.
            if ((delta < 0 && current <= 0) || next < 0) return fail(Error(kErrLikeBelowZero.name, &kErrLikeBelowZero));
            Result<int64_t> w = int64_t(0);
            // A counter that reaches 0 has its row deleted (the last branch), so a count of 0
            // means no row, and going up from 0 needs an INSERT. Example: 0 with +1 inserts a row
            // holding 1.
            if (current == 0 && next > 0) {
                w = execChanges(tx,
                                "INSERT INTO video_likes(video_unique_code, like_count, created_at, updated_at) "
                                "VALUES (?, ?, ?, ?)",
                                {k, next, now, now}, fmt::format("insert like count for {}", k));
            } else if (next != 0) {
                // The counter stays above 0, so the existing row is overwritten. Example: 3 with
                // +2 writes 5 and refreshes updated_at, which also moves the video in the "recent"
                // liked order.
                w = execChanges(tx, "UPDATE video_likes SET like_count = ?, updated_at = ? WHERE video_unique_code = ?",
                                {next, now, k}, fmt::format("update like count for {}", k));
            } else {
                // The only remaining case is next == 0, for example 1 with -1. Dropping the row
                // takes the video off the liked list, because that list is built from video_likes
                // rows.
                w = execChanges(tx, "DELETE FROM video_likes WHERE video_unique_code = ?", {k},
                                fmt::format("delete like count for {}", k));
            }
            // A failed write returns an error from the lambda, so withTx does not commit and the
            // read count is discarded.
            if (!w) return fail(w.error());
            return next;
        },
        fmt::format("begin like update for {}", k), fmt::format("commit like update for {}", k));
}

// The same trimming as getVideoLikeCount is applied, so " abc " and "abc" address one counter.
Result<int64_t> adjustVideoLikeCount(Conn& c, std::string_view rawCode, int64_t delta) {
    std::string code = trim(rawCode);
    if (code.empty()) return int64_t(0);
    // A zero delta writes nothing and returns the current count without opening a transaction.
    if (delta == 0) return getVideoLikeCount(c, code);
    int64_t result = 0;
    // Each retry reruns the whole transaction and rereads the count, so a retried attempt never
    // writes a value computed from a stale read.
    auto s = retrySQLiteBusyOrLockedWithLimit(40, std::chrono::milliseconds(250), [&]() -> Status {
        auto r = adjustVideoLikeCountOnce(c, code, delta);
        if (!r) return fail(r.error());
        // result is set only by the attempt that succeeded; earlier failed attempts leave it
        // untouched.
        result = *r;
        return ok();
    });
    if (!s) return fail(s.error());
    return result;
}

std::string normalizeLikedVideoSort(std::string_view key) {
    // Input is matched after trimming and lowercasing; " LIKES " gives "likes", and anything else,
    // including empty text, gives "recent".
    return toLower(trimView(key)) == "likes" ? "likes" : "recent";
}

std::string normalizeLikedVideoDirection(std::string_view direction) {
    // Only a trimmed, case-insensitive "asc" sorts ascending; every other value falls back to
    // "desc".
    return toLower(trimView(direction)) == "asc" ? "asc" : "desc";
}

int64_t normalizeLikedVideoPage(std::string_view text) {
    auto n = parseInt64(trimView(text));
    // Text that is not a number, or a number below 1, gives page 1. For example "0" and "x" both
    // give 1, and "3" gives 3.
    return (n && *n >= 1) ? *n : 1;
}

// Clamps the page size to 1..100 and uses 20 when the value is missing or not positive. For
// example "0" gives 20, "500" gives 100 and "35" gives 35.
int64_t parseLikedVideoPageSize(std::string_view text) {
    auto n = parseInt64(trimView(text));
    if (!n || *n <= 0) return 20;
    if (*n > 100) return 100;
    return *n;
}

std::string likedVideosOrderClause(std::string_view key, std::string_view direction) {
    std::string d = toUpper(normalizeLikedVideoDirection(direction));
    if (normalizeLikedVideoSort(key) == "likes") {
        return fmt::format("l.like_count {0}, l.updated_at {0}, v.file_name COLLATE NOCASE ASC, v.id {0}", d);
    }
    return fmt::format("l.updated_at {0}, l.like_count {0}, v.file_name COLLATE NOCASE ASC, v.id {0}", d);
}

namespace {

// Returns the FROM/WHERE text that follows a SELECT list, and appends its bound values to args in
// placeholder order. withThumbnail is false for the count and true for the list, which reads the t
// columns.
std::string likedFilter(std::string_view libraryPath, SqlArgs& args, bool withThumbnail) {
    return presentVideoActivityFrom("video_likes", "l", libraryPath, args, withThumbnail);
}

}  // namespace

Result<int64_t> countLikedVideos(Conn& c, std::string_view libraryPath) {
    SqlArgs args;
    // The count uses the same filter text as the listing, so total and pages match the rows that
    // queryLikedVideos can return.
    std::string sql = "SELECT COUNT(*)" + likedFilter(libraryPath, args, false);
    return oneInt64(c, sql, args, "count liked videos");
}

Result<std::vector<likedVideoRecord>> queryLikedVideos(Conn& c, std::string_view libraryPath, std::string_view sortKey,
                                                       std::string_view direction, int64_t limit, int64_t offset) {
    SqlArgs args;
    // The summary columns take indices 0 to 7, so the thumbnail path is column 8, like_count is 9
    // and updated_at is 10, matching the reads below.
    std::string sql =
        fmt::format("SELECT {}, COALESCE(t.relative_path, ''), l.like_count, l.updated_at",
                    kVideoSummaryColumns) +
        likedFilter(libraryPath, args, true) + " ORDER BY " + likedVideosOrderClause(sortKey, direction);
    // A limit of 0 or less returns every liked video, and a negative offset is raised to 0.
    if (limit > 0) {
        sql += " LIMIT ? OFFSET ?";
        args.emplace_back(limit);
        args.emplace_back(std::max<int64_t>(offset, 0));
    }
    std::vector<likedVideoRecord> out;
    auto s = eachRow(c, sql, args, {"query liked videos", "scan liked video row", "iterate liked video rows"},
                     [&](SQLite::Statement& st) -> Status {
                         likedVideoRecord r;
                         scanVideoSummaryFields(st, 0, r);
                         std::string slot1 = trim(colText(st, 8));
                         // A blank thumbnail path leaves thumbnailURL empty instead of building a
                         // URL from an empty path.
                         if (!slot1.empty()) r.thumbnailURL = thumbnailURL(slot1);
                         r.likeCount = st.getColumn(9).getInt64();
                         r.likedAt = Time::parseOrZero(colText(st, 10));
                         out.push_back(std::move(r));
                         return ok();
                     });
    if (!s) return fail(s.error());
    // Thumbnails and covers of the whole page in one read.
    auto attached = attachThumbnailSets(
        c, out, [](likedVideoRecord& r, const VideoThumbnailSet* set) { fillThumbnailFields(r, set); });
    if (!attached) return fail(attached.error());
    return out;
}

Result<LikedVideosPage> listLikedVideosPage(Conn& c, std::string_view libraryPath, std::string_view sortKey,
                                            std::string_view direction, int64_t page, int64_t pageSize) {
    LikedVideosPage out;
    // The page size uses the same 1..100 clamp with a default of 20 as parseLikedVideoPageSize, so
    // callers can pass raw numbers.
    out.pageSize = pageSize <= 0 ? 20 : (pageSize > 100 ? 100 : pageSize);
    auto count = countLikedVideos(c, libraryPath);
    if (!count) return fail(count.error());
    // With no likes, the page keeps total 0, pages 0, page 1 and no items, and no list query runs.
    if (*count == 0) return out;
    out.total = *count;
    // Rounds up. For example, 45 liked videos with a page size of 20 give 3 pages.
    out.pages = (*count + out.pageSize - 1) / out.pageSize;
    // A page past the end is pulled back to the last page. For example, page 7 of 3 becomes 3, so
    // the offset is 20 × 2 = 40 and rows 41 to 45 are returned.
    out.page = page < 1 ? 1 : (page > out.pages ? out.pages : page);
    auto items = queryLikedVideos(c, libraryPath, sortKey, direction, out.pageSize, out.pageSize * (out.page - 1));
    if (!items) return fail(items.error());
    out.items = std::move(*items);
    return out;
}

Result<std::vector<recycleBinVideoRecord>> listRecycleBinVideos(Conn& c, std::string_view libraryPath) {
    std::vector<recycleBinVideoRecord> out;
    std::string lib = trim(libraryPath);
    // A blank library path returns an empty list without a query, because both halves of the union
    // filter on library_path.
    if (lib.empty()) return out;
    // Missing videos (quarantine_only 0) are merged with quarantine rows (quarantine_only 1). A
    // quarantine row is dropped when a missing video has the same library and path, so each path
    // appears once. Quarantine rows carry 0 for duration and bit rate and no thumbnail. Ties are
    // ordered newest first, then by name, with video rows ahead of quarantine rows.
    const std::string sql =
        "SELECT unique_code, file_name, current_path, library_path, file_size, duration_seconds, bit_rate, "
        "thumbnail_path, last_seen_at, missing_at, quarantine_only, sort_id FROM ("
        "SELECT v.unique_code AS unique_code, v.file_name AS file_name, v.current_path AS current_path, "
        "v.library_path AS library_path, v.file_size AS file_size, v.duration_seconds AS duration_seconds, "
        "v.bit_rate AS bit_rate, COALESCE(" + preferredThumbnailRelativePathExpr("v") + ", '') AS thumbnail_path, "
        "v.last_seen_at AS last_seen_at, COALESCE(v.missing_marked_at, v.updated_at) AS missing_at, "
        "0 AS quarantine_only, v.id AS sort_id FROM videos v WHERE v.library_path = ? AND v.missing = 1 "
        "UNION ALL "
        "SELECT q.unique_code, q.file_name, q.current_path, q.library_path, q.file_size, 0, 0, '', q.last_seen_at, "
        "q.updated_at, 1, q.id FROM video_quarantines q WHERE q.library_path = ? AND NOT EXISTS (SELECT 1 FROM "
        "videos mv WHERE mv.library_path = q.library_path AND mv.current_path = q.current_path AND mv.missing = 1)"
        ") ORDER BY missing_at DESC, last_seen_at DESC, file_name COLLATE NOCASE ASC, quarantine_only ASC, "
        "sort_id DESC";
    // The untrimmed library text is kept only for error messages, while the query binds the
    // trimmed value to both placeholders.
    std::string libRaw(libraryPath);
    auto s = eachRow(c, sql, {lib, lib},
                     {fmt::format("query recycle bin videos for {}", libRaw),
                      fmt::format("scan recycle bin video row for {}", libRaw),
                      fmt::format("iterate recycle bin videos for {}", libRaw)},
                     [&](SQLite::Statement& st) -> Status {
                         recycleBinVideoRecord r;
                         r.uniqueCode = colText(st, 0);
                         r.fileName = colText(st, 1);
                         r.currentPath = colText(st, 2);
                         r.libraryPath = colText(st, 3);
                         r.fileSize = st.getColumn(4).getInt64();
                         r.durationSeconds = st.getColumn(5).getDouble();
                         r.bitRate = st.getColumn(6).getInt64();
                         // Columns 10 and 11 exist only to order the rows and are not read into
                         // the record.
                         std::string thumb = trim(colText(st, 7));
                         if (!thumb.empty()) r.thumbnailURL = thumbnailURL(thumb);
                         // An empty stamp stays the zero time; a bad one fails the list.
                         auto stamp = [&](int col, std::string_view column, Time& into) -> Status {
                             std::string text = colText(st, col);
                             if (text.empty()) return ok();
                             auto t = Time::parse(text);
                             if (!t) {
                                 return fail(wrap(fmt::format("parse recycle bin {} for {}/{}", column,
                                                              r.libraryPath, r.uniqueCode),
                                                  Error(fmt::format("parsing time {}", quoteGo(text)))));
                             }
                             into = *t;
                             return ok();
                         };
                         // The first stamp that fails to parse stops the row callback and the
                         // whole listing, with an error naming the label passed and the row's
                         // library and code.
                         if (auto bad = stamp(8, "last_seen_at", r.lastSeenAt); !bad) return bad;
                         if (auto bad = stamp(9, "updated_at", r.missingAt); !bad) return bad;
                         out.push_back(std::move(r));
                         return ok();
                     });
    if (!s) return fail(s.error());
    return out;
}

}  // namespace selvane::store
