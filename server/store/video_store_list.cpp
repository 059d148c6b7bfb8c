// Grid and thumbnail wall queries: filters, sort orders, the two random orders.
#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <unordered_map>
#include <unordered_set>

#include "core/text.hpp"
#include "core/time.hpp"
#include "store/library_wall.hpp"
#include "store/query_cache.hpp"
#include "store/video_store.hpp"
#include "store/row_reader.hpp"
#include "store/video_rows.hpp"

namespace selvane::store {

namespace {

// Keeps each id above 0 once, in first-seen order. For example {3, 0, 3, -1, 5} gives {3, 5}, so a
// repeated tag id does not add a second identical EXISTS clause and bound value.
std::vector<int64_t> distinctPositive(const std::vector<int64_t>& ids) {
    std::vector<int64_t> out;
    std::unordered_set<int64_t> seen;
    for (int64_t id : ids) {
        if (id > 0 && seen.insert(id).second) out.push_back(id);
    }
    return out;
}

// Only "gt" means greater-than; "lt", an empty string or anything else means less-than.
const char* compareOp(const std::string& compare) { return compare == "gt" ? ">" : "<"; }

// How a filtered query names the videos table and whether it leaves out
// quarantined files itself.
struct FilterShape {
    bool grid = true;            // threshold filters apply (grid), or not (wall)
    bool qualified = false;      // grid columns written "videos.x" (the query joins another table)
    // When on, the quarantine rule is added through appendVideoQuarantineExclusion. The counts and
    // the random video list turn it off and remove quarantined videos themselves, using the
    // quarantine rows.
    bool excludeQuarantined = true;
    // The same rule written as one id list built once, which leaves SQLite
    // free to walk the videos in id order.
    bool excludeQuarantinedByID = false;
};

// Steps shared by the grid and the wall; `a` is the column prefix ("", "videos." or "v.").
BuiltQuery buildFiltered(std::string_view selectText, std::string_view orderText, int64_t limit, int64_t offset,
                         const videoListFilter& f, FilterShape shape) {
    // The grid uses a bare table or "videos.", and the wall always uses "v.". alias names the
    // videos table in the subqueries, so it has to match how selectText names that table.
    const bool grid = shape.grid;
    const std::string a = grid ? (shape.qualified ? "videos." : "") : "v.";
    const std::string alias = grid ? "videos" : "v";
    BuiltQuery q;
    // missing = 0 is always the first condition, so every clause added afterwards can start with "
    // AND ".
    q.sql = std::string(selectText) + " WHERE " + a + "missing = 0";
    if (!f.libraryPath.empty()) {
        q.sql += " AND " + a + "library_path = ?";
        q.args.emplace_back(f.libraryPath);
    }
    if (shape.excludeQuarantined) q.sql = appendVideoQuarantineExclusion(std::move(q.sql), alias);
    if (shape.excludeQuarantinedByID) {
        // Only present videos can meet the outer missing = 0.
        q.sql += " AND " + alias +
                 ".id NOT IN (SELECT v2.id FROM video_quarantines q2 CROSS JOIN videos v2 ON v2.library_path ="
                 " q2.library_path AND v2.current_path = q2.current_path WHERE v2.missing = 0)";
    }
    // One pattern is bound three times, once for each LIKE column, and a row matches when any of
    // the three columns contains it. Backslash is the escape character in the pattern.
    if (!isBlank(f.searchQuery)) {
        q.sql += fmt::format(" AND ({0}file_name LIKE ? ESCAPE '\\' OR {0}current_path LIKE ? ESCAPE '\\' OR "
                             "{0}unique_code LIKE ? ESCAPE '\\')",
                             a);
        std::string pattern = buildVideoSearchPattern(f.searchQuery);
        for (int i = 0; i < 3; ++i) q.args.emplace_back(pattern);
    }
    // Thresholds are written against "videos" even when the grid query is unqualified, so grid
    // selectText must name the table videos. The wall never applies them.
    if (grid) appendVideoThresholdFilters(q.sql, q.args, "videos", f);
    const std::string code = alias + ".unique_code";
    // Tag conditions combine with AND: each tag id must be on the video, each tagged group needs
    // at least one of the video's tags, and each untagged group must have none.
    for (int64_t id : distinctPositive(f.tagIDs)) {
        q.sql += " AND EXISTS (SELECT 1 FROM video_tags vt WHERE vt.video_unique_code = " + code + " AND vt.tag_id = ?)";
        q.args.emplace_back(id);
    }
    for (int64_t id : distinctPositive(f.taggedGroupIDs)) {
        q.sql += " AND EXISTS (SELECT 1 FROM video_tags vt WHERE vt.video_unique_code = " + code + " AND vt.group_id = ?)";
        q.args.emplace_back(id);
    }
    for (int64_t id : distinctPositive(f.untaggedGroupIDs)) {
        q.sql += " AND NOT EXISTS (SELECT 1 FROM video_tags vt WHERE vt.video_unique_code = " + code +
                 " AND vt.group_id = ?)";
        q.args.emplace_back(id);
    }
    // orderText is appended as given, so it must start with " ORDER BY " or be empty. The offset
    // is not clamped here.
    q.sql += orderText;
    if (limit > 0) {
        q.sql += " LIMIT ? OFFSET ?";
        q.args.emplace_back(limit);
        q.args.emplace_back(offset);
    }
    return q;
}

// splitmix64: small, fixed and identical everywhere.
struct SplitMix64 {
    uint64_t state;
    uint64_t next() {
        // The state moves forward by a fixed step on every call and the rest only mixes bits, so a
        // given seed always yields the same sequence.
        uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        return z ^ (z >> 31);
    }
    // Uniform in [0, n) by rejection, so no residue is favoured.
    uint64_t below(uint64_t n) {
        // Unsigned wraparound turns 0 - n into 2^64 - n, which is congruent to 2^64 modulo n.
        // Rejecting draws below that threshold leaves a multiple of n values, so r % n is even.
        // Example: n = 3 gives a threshold of 1, so only 0 is redrawn. n must not be 0.
        uint64_t threshold = (0 - n) % n;  // 2^64 mod n
        for (;;) {
            uint64_t r = next();
            if (r >= threshold) return r % n;
        }
    }
};

// The direction is normalized with the key in view, then uppercased for direct use in SQL text.
std::string upperDirection(std::string_view direction, std::string_view key) {
    return toUpper(normalizeVideoSortDirection(direction, key));
}

}  // namespace

// A filter value of 0 or less leaves that filter off. Example: fileSizeFilter 1000 with compare
// "gt" adds " AND videos.file_size > ?" bound to 1000.
void appendVideoThresholdFilters(std::string& query, SqlArgs& args, std::string_view alias,
                                 const videoListFilter& f) {
    if (f.fileSizeFilter > 0) {
        query += fmt::format(" AND {}.file_size {} ?", alias, compareOp(f.fileSizeCompare));
        args.emplace_back(f.fileSizeFilter);
    }
    if (f.durationFilter > 0) {
        query += fmt::format(" AND {}.duration_seconds {} ?", alias, compareOp(f.durationCompare));
        args.emplace_back(f.durationFilter);
    }
    if (f.resolutionFilter > 0) {
        query += fmt::format(" AND {}.height {} ?", alias, compareOp(f.resolutionCompare));
        args.emplace_back(f.resolutionFilter);
    }
}

BuiltQuery buildVideoQuery(std::string_view selectText, std::string_view orderText, int64_t limit, int64_t offset,
                           const videoListFilter& filter) {
    // Takes the default FilterShape: grid thresholds, unqualified columns and the quarantine rule
    // in the SQL.
    return buildFiltered(selectText, orderText, limit, offset, filter, {});
}

BuiltQuery buildLibraryThumbnailQuery(std::string_view selectText, std::string_view orderText, int64_t limit,
                                      int64_t offset, const videoListFilter& filter) {
    // Wall queries skip the thresholds, use the "v." prefix, and keep the quarantine rule in the
    // SQL.
    return buildFiltered(selectText, orderText, limit, offset, filter, {.grid = false});
}

// Ties always fall back to the name ascending, and then to the id in the chosen direction, so
// OFFSET paging never swaps equal rows between pages.
std::string videoOrderClause(std::string_view rawKey, std::string_view direction) {
    std::string key = normalizeVideoSort(rawKey);
    std::string d = upperDirection(direction, key);
    if (key == "name") return fmt::format("file_name COLLATE NOCASE {0}, id {0}", d);
    if (key == "size") return fmt::format("file_size {0}, file_name COLLATE NOCASE ASC, id {0}", d);
    if (key == "bitrate") return fmt::format("bit_rate {0}, file_name COLLATE NOCASE ASC, id {0}", d);
    if (key == "duration") return fmt::format("duration_seconds {0}, file_name COLLATE NOCASE ASC, id {0}", d);
    // Any other key sorts by creation date: a blank or missing file_created_at falls back to
    // mod_time, then to created_at.
    return fmt::format("COALESCE(NULLIF(TRIM(file_created_at), ''), mod_time, created_at) {0}, id {0}", d);
}

std::string libraryThumbnailOrderClause(std::string_view rawKey, std::string_view direction) {
    std::string key = normalizeLibraryThumbnailSort(rawKey);
    std::string d = upperDirection(direction, key);
    // Each wall order ends with t.slot and t.id ascending, so a video's thumbnails stay together
    // and in slot order.
    if (key == "name") return fmt::format("v.file_name COLLATE NOCASE {0}, v.id {0}, t.slot ASC, t.id ASC", d);
    if (key == "size")
        return fmt::format("v.file_size {0}, v.file_name COLLATE NOCASE ASC, v.id {0}, t.slot ASC, t.id ASC", d);
    if (key == "bitrate")
        return fmt::format("v.bit_rate {0}, v.file_name COLLATE NOCASE ASC, v.id {0}, t.slot ASC, t.id ASC", d);
    if (key == "duration")
        return fmt::format("v.duration_seconds {0}, v.file_name COLLATE NOCASE ASC, v.id {0}, t.slot ASC, t.id ASC", d);
    return fmt::format(
        "COALESCE(NULLIF(TRIM(v.file_created_at), ''), v.mod_time, v.created_at) {0}, v.id {0}, t.slot ASC, t.id ASC",
        d);
}

// The seed is reduced into 0..m-1; a negative remainder is shifted up by m, so a seed of -5
// becomes m - 5. The key depends only on t.id and the seed, so a fixed seed gives the same order
// on every page, and t.id ascending breaks ties.
std::string libraryThumbnailRandomOrderClause(int64_t seed) {
    constexpr int64_t m = 2147483647;
    int64_t x = seed % m;
    if (x < 0) x += m;
    return fmt::format("(((((t.id * 48271) + {0}) % 2147483647) * ((((t.id * 69621) + {0} + 1) % 2147483647))) % "
                       "2147483647) ASC, t.id ASC",
                       x);
}

// The clock's nanoseconds are reduced into 0..2^53-1, and 0 is replaced by 1 because a randomSeed
// of 0 makes listVideosRandom pick a new seed.
int64_t pickRandomSeed() {
    constexpr int64_t limit = int64_t(1) << 53;
    int64_t ns = Time::now().unixNanos() % limit;
    if (ns < 0) ns += limit;
    return ns == 0 ? 1 : ns;
}

// A backward Fisher-Yates shuffle of 0..n-1. The same n and seed always give the same permutation,
// and n of 0 or 1 returns the identity. The result maps each page position to an index into the id
// list.
std::vector<size_t> seededShuffleOrder(size_t n, int64_t seed) {
    std::vector<size_t> order(n);
    for (size_t i = 0; i < n; ++i) order[i] = i;
    SplitMix64 rng{static_cast<uint64_t>(seed)};
    for (size_t i = n; i > 1; --i) {
        size_t j = static_cast<size_t>(rng.below(i));
        std::swap(order[i - 1], order[j]);
    }
    return order;
}

namespace {

// The quarantine rule drops a video whose (library, path) has a quarantine
// row. Checked per video it costs one index probe for every video of the
// library; quarantine rows are few, so the lists and counts below take what
// the filter matches without the rule and subtract what it drops, reached
// from the quarantine rows. (library_path, current_path) is unique among
// quarantine rows, so each dropped video is met exactly once.
constexpr const char* kQuarantinedVideosFrom =
    " FROM video_quarantines q CROSS JOIN videos ON videos.library_path = q.library_path"
    " AND videos.current_path = q.current_path";

// Ids of the videos that match the filter and also have a quarantine row; listVideosRandom skips
// them. The shape is qualified because this query joins video_quarantines.
Result<std::vector<int64_t>> quarantinedVideoIDs(Conn& c, const videoListFilter& filter) {
    auto q = buildFiltered(std::string("SELECT videos.id") + kQuarantinedVideosFrom, "", 0, 0, filter,
                           {.qualified = true, .excludeQuarantined = false});
    std::vector<int64_t> ids;
    auto s = eachRow(c, q.sql, q.args, RowContexts::same("query quarantined videos of list"),
                     [&](SQLite::Statement& st) -> Status {
                         ids.push_back(st.getColumn(0).getInt64());
                         return ok();
                     });
    if (!s) return fail(s.error());
    return ids;
}

}  // namespace

Result<int64_t> countVideos(Conn& c, const videoListFilter& filter) {
    // Counts every match without the quarantine rule, then subtracts the matches reached through
    // quarantine rows. Example: 120 matches with 3 quarantined gives 117.
    auto all = buildFiltered("SELECT COUNT(*) FROM videos", "", 0, 0, filter, {.excludeQuarantined = false});
    auto n = oneInt64(c, all.sql, all.args, "count videos");
    if (!n) return n;
    auto dropped = buildFiltered(std::string("SELECT COUNT(*)") + kQuarantinedVideosFrom, "", 0, 0, filter,
                                 {.qualified = true, .excludeQuarantined = false});
    auto d = oneInt64(c, dropped.sql, dropped.args, "count videos");
    // A failed second count returns its error and discards the first total.
    if (!d) return d;
    return *n - *d;
}

namespace {

// Every table the wall's filtered statements read.
const std::vector<std::string_view> kWallTables = {"thumbnails", "videos", "video_quarantines", "video_tags"};

Result<int64_t> countLibraryThumbnailsUncached(Conn& c, const videoListFilter& filter) {
    // The subtraction here works per thumbnail: two quarantined matches with 10 thumbnails each
    // take 20 off the total.
    auto all = buildFiltered("SELECT COUNT(*) FROM thumbnails t JOIN videos v ON v.id = t.video_id", "", 0, 0, filter,
                             {.grid = false, .excludeQuarantined = false});
    auto n = oneInt64(c, all.sql, all.args, "count library thumbnails");
    if (!n) return n;
    auto dropped = buildFiltered(
        "SELECT COUNT(*) FROM video_quarantines q CROSS JOIN videos v ON v.library_path = q.library_path"
        " AND v.current_path = q.current_path CROSS JOIN thumbnails t ON t.video_id = v.id",
        "", 0, 0, filter, {.grid = false, .excludeQuarantined = false});
    auto d = oneInt64(c, dropped.sql, dropped.args, "count library thumbnails");
    if (!d) return d;
    return *n - *d;
}

}  // namespace

// A library wall holds ten thumbnails per video, so its count reads half a
// million index entries at 50,000 videos: it comes from the kept wall, or,
// for a search, is kept until the tables it reads change.
Result<int64_t> countLibraryThumbnails(Conn& c, const videoListFilter& filter) {
    // An empty optional means the kept wall does not cover this filter; an error stops the count.
    auto fromWall = keptWallCount(c, filter, RowContexts::same("count library thumbnails"));
    if (!fromWall) return fail(fromWall.error());
    if (*fromWall) return **fromWall;
    // This query is never run. Its SQL and args, with the quarantine rule on, only form the cache
    // key that identifies the filter, while the cached value comes from the subtracting count.
    auto keyQuery = buildFiltered("SELECT COUNT(*) FROM thumbnails t JOIN videos v ON v.id = t.video_id", "", 0, 0,
                                  filter, {.grid = false});
    auto kept = keptResult<int64_t>(c, kWallTables, queryCacheKey("wall count", keyQuery.sql, keyQuery.args),
                                    [&] { return countLibraryThumbnailsUncached(c, filter); });
    if (!kept) return fail(kept.error());
    return **kept;
}

namespace {

// Full rows of the given ids, in the order of ids.
Result<std::vector<videoRecord>> loadVideoRowsInOrder(Conn& c, const std::vector<int64_t>& ids) {
    // Ids are bound in chunks of at most kInChunk placeholders per statement, and rows are then
    // placed back in the order of ids. An id with no row is left out, so the result can be shorter
    // than ids.
    std::unordered_map<int64_t, videoRecord> byID;
    for (size_t from = 0; from < ids.size(); from += kInChunk) {
        size_t to = std::min(ids.size(), from + kInChunk);
        std::string sql = std::string(videoColumnsSelect()) + " WHERE id IN (";
        SqlArgs args;
        for (size_t i = from; i < to; ++i) {
            sql += i == from ? "?" : ", ?";
            args.emplace_back(ids[i]);
        }
        sql += ")";
        auto s = eachRow(c, sql, args, {"query videos for random sort", "scan random video row",
                                        "iterate random video rows"},
                         [&](SQLite::Statement& st) -> Status {
                             videoRecord v;
                             scanVideoRow(st, v);
                             byID.emplace(st.getColumn(kVideoColumnsRowID).getInt64(), std::move(v));
                             return ok();
                         });
        if (!s) return fail(s.error());
    }
    std::vector<videoRecord> out;
    out.reserve(ids.size());
    for (int64_t id : ids) {
        auto it = byID.find(id);
        if (it != byID.end()) out.push_back(it->second);
    }
    return out;
}

}  // namespace

Result<std::optional<std::vector<videoRecord>>> listVideos(Conn& c, const videoListFilter& filter, int64_t limit,
                                                           int64_t offset) {
    // A random sort always returns a value, even an empty list, while the other sorts return an
    // empty optional when the page has no rows.
    if (normalizeVideoSort(filter.sort) == "random") {
        auto r = listVideosRandom(c, filter, limit, offset);
        if (!r) return fail(r.error());
        return std::optional<std::vector<videoRecord>>(std::move(*r));
    }
    auto q = buildVideoQuery(videoColumnsSelect(),
                " ORDER BY " + videoOrderClause(filter.sort, filter.sortDirection), limit, offset, filter);
    std::vector<videoRecord> rows;
    auto s = eachRow(c, q.sql, q.args, {"query videos", "scan video row", "iterate video rows"},
                     [&](SQLite::Statement& st) -> Status {
                         scanVideoRow(st, rows.emplace_back());
                         return ok();
                     });
    if (!s) return fail(s.error());
    // completeVideoPage runs only on a non-empty page.
    if (rows.empty()) return std::optional<std::vector<videoRecord>>();
    if (auto done = completeVideoPage(c, rows); !done) return fail(done.error());
    return std::optional<std::vector<videoRecord>>(std::move(rows));
}

// The shuffle runs over the ids of every matching video in their base order
// (newest row first); only the page's rows are read in full.
Result<std::vector<videoRecord>> listVideosRandom(Conn& c, const videoListFilter& filter, int64_t limit,
                                                  int64_t offset) {
    // Quarantined ids are read once and filtered out in memory while the ids stream in, instead of
    // adding the per-video quarantine rule to the SQL.
    auto dropped = quarantinedVideoIDs(c, filter);
    if (!dropped) return fail(dropped.error());
    std::unordered_set<int64_t> skip(dropped->begin(), dropped->end());
    // The base order is fixed, so a fixed seed shuffles the same id list into the same order on
    // every page, for as long as the matching set is unchanged.
    auto q = buildFiltered("SELECT id FROM videos", " ORDER BY created_at DESC, id DESC", 0, 0, filter,
                           {.excludeQuarantined = false});
    std::vector<int64_t> ids;
    auto s = eachRow(c, q.sql, q.args,
                     {"query videos for random sort", "scan random video row", "iterate random video rows"},
                     [&](SQLite::Statement& st) -> Status {
                         int64_t id = st.getColumn(0).getInt64();
                         if (!skip.contains(id)) ids.push_back(id);
                         return ok();
                     });
    if (!s) return fail(s.error());
    // A seed of 0 in the filter picks a new seed, so repeat requests keep the same order only when
    // the caller passes the seed back.
    int64_t seed = filter.randomSeed != 0 ? filter.randomSeed : pickRandomSeed();
    auto order = seededShuffleOrder(ids.size(), seed);
    const int64_t count = static_cast<int64_t>(ids.size());
    if (offset < 0) offset = 0;
    std::vector<videoRecord> page;
    if (offset >= count) return page;
    // A limit of 0 or less, or one reaching past the end, stops at count. Example: 50 ids with
    // offset 40 and limit 20 give positions 40 to 49.
    int64_t end = (limit <= 0 || offset + limit >= count) ? count : offset + limit;
    std::vector<int64_t> pageIDs;
    for (int64_t i = offset; i < end; ++i) pageIDs.push_back(ids[order[static_cast<size_t>(i)]]);
    auto rows = loadVideoRowsInOrder(c, pageIDs);
    if (!rows) return fail(rows.error());
    page = std::move(*rows);
    if (auto done = completeVideoPage(c, page); !done) return fail(done.error());
    return page;
}

namespace {

// Column 9 is the thumbnail's id, which the random order reads back.
const char* kWallSelect =
    "SELECT v.unique_code, v.file_name, v.current_path, v.library_path, v.updated_at, v.duration_seconds, t.slot, "
    "t.capture_second, t.relative_path, t.id FROM thumbnails t JOIN videos v ON v.id = t.video_id";

// Reads columns 0 to 8; column 9, the thumbnail id, is read only by wallRowsInOrder. A thumbnail
// URL is built even from an empty relative path.
libraryThumbnailRecord scanWallRow(SQLite::Statement& st) {
    libraryThumbnailRecord r;
    r.uniqueCode = colText(st, 0);
    r.fileName = colText(st, 1);
    r.currentPath = colText(st, 2);
    r.libraryPath = colText(st, 3);
    r.updatedAt = Time::parseOrZero(colText(st, 4));
    r.durationSeconds = st.getColumn(5).getDouble();
    r.thumbnailSlot = st.getColumn(6).getInt64();
    r.captureSecond = st.getColumn(7).getDouble();
    r.thumbnailURL = thumbnailURL(colText(st, 8));
    return r;
}

// Rows keep the query's order, and thumbnail sets are attached only after every row has been read.
Result<std::vector<libraryThumbnailRecord>> runWallQuery(Conn& c, const BuiltQuery& q, const RowContexts& ctx) {
    std::vector<libraryThumbnailRecord> out;
    auto s = eachRow(c, q.sql, q.args, ctx, [&](SQLite::Statement& st) -> Status {
        out.push_back(scanWallRow(st));
        return ok();
    });
    if (!s) return fail(s.error());
    // One read of thumbnails and covers for every video on the page.
    auto attached = attachThumbnailSets(
        c, out, [](libraryThumbnailRecord& r, const VideoThumbnailSet* set) { putThumbnailSet(r, set); });
    if (!attached) return fail(attached.error());
    return out;
}

}  // namespace

namespace {

const RowContexts kWallContexts = {"query library thumbnails", "scan library thumbnail row",
                                   "iterate library thumbnail rows"};

// The wall rows of the given thumbnails in the order of ids; a thumbnail
// gone since its id was read is left out.
Result<std::vector<libraryThumbnailRecord>> wallRowsInOrder(Conn& c, const std::vector<int64_t>& ids,
                                                            const RowContexts& ctx) {
    // Each id maps to its output slot, so rows arriving in any order from the IN lists land at
    // their place in ids. If an id repeats, only its first position is filled.
    std::vector<libraryThumbnailRecord> out;
    if (ids.empty()) return out;
    std::unordered_map<int64_t, size_t> position;
    for (size_t i = 0; i < ids.size(); ++i) position.emplace(ids[i], i);
    std::vector<std::optional<libraryThumbnailRecord>> placed(ids.size());
    for (size_t from = 0; from < ids.size(); from += kInChunk) {
        size_t to = std::min(ids.size(), from + kInChunk);
        BuiltQuery rows;
        rows.sql = std::string(kWallSelect) + " WHERE t.id IN (";
        for (size_t i = from; i < to; ++i) {
            rows.sql += i == from ? "?" : ", ?";
            rows.args.emplace_back(ids[i]);
        }
        rows.sql += ")";
        auto read = eachRow(c, rows.sql, rows.args, ctx, [&](SQLite::Statement& st) -> Status {
            // position.at finds every returned id, because the statement only asks for ids taken
            // from that map.
            placed[position.at(st.getColumn(9).getInt64())] = scanWallRow(st);
            return ok();
        });
        if (!read) return fail(read.error());
    }
    for (auto& p : placed) {
        if (p) out.push_back(std::move(*p));
    }
    auto attached = attachThumbnailSets(
        c, out, [](libraryThumbnailRecord& r, const VideoThumbnailSet* set) { putThumbnailSet(r, set); });
    if (!attached) return fail(attached.error());
    return out;
}

}  // namespace

// The page's order comes from the kept wall where it covers the filter, so
// only the page's rows are read.
Result<std::vector<libraryThumbnailRecord>> listLibraryThumbnails(Conn& c, const videoListFilter& filter,
                                                                  int64_t limit, int64_t offset) {
    // A random sort takes its own path, which works out the order from thumbnail ids alone.
    if (normalizeLibraryThumbnailSort(filter.sort) == "random") {
        return listLibraryThumbnailsRandom(c, filter, limit, offset);
    }
    auto kept = keptWallPage(c, filter, limit, offset, kWallContexts);
    if (!kept) return fail(kept.error());
    // When the kept wall covers the filter, it supplies the page's thumbnail ids in order, and
    // only those rows are read.
    if (*kept) return wallRowsInOrder(c, **kept, kWallContexts);
    auto q = buildLibraryThumbnailQuery(kWallSelect,
                                        " ORDER BY " + libraryThumbnailOrderClause(filter.sort, filter.sortDirection),
                                        limit, offset, filter);
    return runWallQuery(c, q, kWallContexts);
}

namespace {

const RowContexts kRandomWallContexts = {"query library thumbnails for random sort",
                                         "scan random library thumbnail row", "iterate random library thumbnail rows"};

// The thumbnails the wall shows, in no order; kept until the tables they come from change.
Result<std::shared_ptr<const std::vector<int64_t>>> wallThumbnailIDs(Conn& c, const videoListFilter& filter) {
    // The quarantine rule is written as one id subquery (excludeQuarantinedByID), and the ids are
    // kept under a key built from this SQL and its args until one of kWallTables changes.
    auto q = buildFiltered("SELECT t.id FROM thumbnails t JOIN videos v ON v.id = t.video_id", "", 0, 0, filter,
                           {.grid = false, .excludeQuarantined = false, .excludeQuarantinedByID = true});
    return keptResult<std::vector<int64_t>>(c, kWallTables, queryCacheKey("wall ids", q.sql, q.args),
                                            [&]() -> Result<std::vector<int64_t>> {
                                                std::vector<int64_t> ids;
                                                auto s = eachRow(c, q.sql, q.args, kRandomWallContexts,
                                                                 [&](SQLite::Statement& st) -> Status {
                                                                     ids.push_back(st.getColumn(0).getInt64());
                                                                     return ok();
                                                                 });
                                                if (!s) return fail(s.error());
                                                return ids;
                                            });
}

}  // namespace

// The random order is a function of the thumbnail id alone, so the order is
// worked out over the ids (the kept wall's, or for a search kept until the
// tables change) and only the page's rows are read afterwards.
Result<std::vector<libraryThumbnailRecord>> listLibraryThumbnailsRandom(Conn& c, const videoListFilter& filter,
                                                                        int64_t limit, int64_t offset) {
    // The copy is forced to sort "random", so the kept wall is asked for its random order whatever
    // spelling the request used.
    videoListFilter randomFilter = filter;
    randomFilter.sort = "random";
    auto kept = keptWallPage(c, randomFilter, limit, offset, kRandomWallContexts);
    if (!kept) return fail(kept.error());
    if (*kept) return wallRowsInOrder(c, **kept, kRandomWallContexts);
    std::vector<int64_t> ids;
    auto all = wallThumbnailIDs(c, filter);
    if (!all) return fail(all.error());
    // randomWallPage orders the kept ids in memory when it can; otherwise the page comes from SQL
    // using the same seeded order clause with LIMIT and OFFSET.
    if (auto page = randomWallPage(**all, filter.randomSeed, limit, offset)) {
        ids = std::move(*page);
    } else {
        auto q = buildFiltered("SELECT t.id FROM thumbnails t JOIN videos v ON v.id = t.video_id",
                               " ORDER BY " + libraryThumbnailRandomOrderClause(filter.randomSeed), limit, offset,
                               filter, {.grid = false, .excludeQuarantined = false, .excludeQuarantinedByID = true});
        auto s = eachRow(c, q.sql, q.args, kRandomWallContexts, [&](SQLite::Statement& st) -> Status {
            ids.push_back(st.getColumn(0).getInt64());
            return ok();
        });
        if (!s) return fail(s.error());
    }
    return wallRowsInOrder(c, ids, kRandomWallContexts);
}

// Both lists are cleared first, so calling this again does not append a second set; when no
// thumbnail set exists, putThumbnailSet receives a null pointer.
Status loadLibraryThumbnailVideoData(Conn& c, libraryThumbnailRecord& entry) {
    auto set = loadThumbnailSet(c, entry.uniqueCode);
    if (!set) return fail(set.error());
    entry.thumbnailURLs.clear();
    entry.thumbnailCaptureSeconds.clear();
    putThumbnailSet(entry, *set ? &**set : nullptr);
    return ok();
}

}  // namespace selvane::store
