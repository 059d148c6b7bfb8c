// Person records, the mixed rule and the list queries; see person_rows.hpp.
#include "persons/person_rows.hpp"

#include <algorithm>
#include <memory>
#include <unordered_map>

#include <fmt/format.h>

#include "core/text.hpp"
#include "persons/face_dirs.hpp"
#include "store/query_cache.hpp"
#include "store/row_reader.hpp"
#include "store/video_code_reads.hpp"
#include "store/video_rows.hpp"

namespace selvane::persons {

namespace {

// The eleven columns scanPersonRow reads, with the last played text as `{}`.
std::string personColumns(std::string_view lastPlayed) {
    // The column order here is the index order scanPersonRow reads (0 to 10), so the two must
    // change together. The manual cover is COALESCEd to an empty string, so a NULL reads as "not
    // locked". The `{}` at position 9 is the last-played expression: callers pass "NULL" or a
    // subquery.
    return fmt::format(
        "p.id, p.library_path, p.display_name, p.auto_label, p.cover_face_path, "
        "COALESCE(p.manual_cover_face_path, ''), p.face_count, p.video_count, p.avg_quality, {}, p.updated_at",
        lastPlayed);
}

// After trimming and lowercasing, anything other than "asc" becomes DESC. For example, " Asc "
// gives ASC, and "up" or an empty string gives DESC.
std::string upperDirection(std::string_view direction) {
    return normalizePersonSortDirection(direction) == "asc" ? "ASC" : "DESC";
}

// Runs the statement and scans every row through scanPersonRow. The two context strings label
// query and iteration errors.
Result<std::vector<PersonRecord>> listPersonRows(store::Conn& c, const std::string& sql, const store::SqlArgs& args,
                                                 std::string_view queryContext, std::string_view iterateContext) {
    std::vector<PersonRecord> out;
    // A row error comes back as scanPersonRow gave it, with no partial list.
    auto s = store::eachRow(c, sql, args, {std::string(queryContext), "", std::string(iterateContext)},
                            [&](SQLite::Statement& st) -> Status {
                                PersonRecord p;
                                if (auto e = scanPersonRow(st, p); !e) return e;
                                out.push_back(std::move(p));
                                return ok();
                            });
    if (!s) return fail(s.error());
    return out;
}

// Appends LIMIT/OFFSET to sql in place and adds their arguments last, so the placeholder order
// matches the argument order. A limit of 0 or below returns every row and ignores the offset. A
// negative offset is clamped to 0, so limit 20 with offset -5 becomes LIMIT 20 OFFSET 0.
store::SqlArgs pageArgs(store::SqlArgs args, int64_t limit, int64_t offset, std::string& sql) {
    if (limit > 0) {
        sql += " LIMIT ? OFFSET ?";
        args.emplace_back(limit);
        args.emplace_back(std::max<int64_t>(offset, 0));
    }
    return args;
}

}  // namespace

// Holds the SQL form of shouldFlagMixedPerson, negated, so list and count queries leave out
// persons the mixed rule would flag. The CASE matches max(videoCount, 1) to avoid dividing by
// zero. Its first placeholder is the library path. It must stay in step with
// shouldFlagMixedPerson, or counts and pages will disagree with isMixed.
const char* const kVisiblePersonsCondition =
    "p.library_path = ? AND NOT ((p.face_count >= 30 AND p.video_count >= 15 AND p.avg_quality < 0.32 AND "
    "CAST(p.face_count AS REAL) / (CASE WHEN p.video_count <= 0 THEN 1 ELSE p.video_count END) <= 2.2) OR "
    "(p.face_count >= 200 AND p.video_count >= 80 AND p.avg_quality < 0.38))";

// displayName, coverFaceUrl and mixedHint are left out when empty, and isMixed is left out when
// false. lastPlayedAt is written only when it is present and not the zero Time.
json::value PersonRecord::toJSON() const {
    json::object o;
    o["id"] = id;
    o["libraryPath"] = libraryPath;
    putOmitEmpty(o, "displayName", displayName);
    o["autoLabel"] = autoLabel;
    o["label"] = label;
    putOmitEmpty(o, "coverFaceUrl", coverFaceURL);
    o["manualCoverLocked"] = manualCoverLocked;
    o["faceCount"] = faceCount;
    o["videoCount"] = videoCount;
    o["avgQuality"] = avgQuality;
    putOmitFalse(o, "isMixed", isMixed);
    putOmitEmpty(o, "mixedHint", mixedHint);
    if (lastPlayedAt && *lastPlayedAt != Time()) o["lastPlayedAt"] = timeJSON(*lastPlayedAt);
    o["updatedAt"] = timeJSON(updatedAt);
    return o;
}

// The ratio is faces per video, with 0 videos counted as 1. With 40 faces, 20 videos and quality
// 0.30, the ratio is 2.0, so the person is "scattered" and flagged. With 250 faces, 90 videos and
// quality 0.35, the person is "crowded" and flagged. Anything under 30 faces is never flagged.
bool shouldFlagMixedPerson(int64_t faceCount, int64_t videoCount, double avgQuality) {
    if (faceCount < 30) return false;
    double ratio = static_cast<double>(faceCount) / static_cast<double>(std::max<int64_t>(videoCount, 1));
    bool scattered = videoCount >= 15 && avgQuality < 0.32 && ratio <= 2.2;
    bool crowded = faceCount >= 200 && videoCount >= 80 && avgQuality < 0.38;
    return scattered || crowded;
}

// Sets both fields every time, so a record that no longer qualifies also loses its hint.
void applyMixedPersonRule(PersonRecord& p) {
    p.isMixed = shouldFlagMixedPerson(p.faceCount, p.videoCount, p.avgQuality);
    p.mixedHint = p.isMixed ? std::string(kMixedPersonHint) : std::string();
}

// The trimmed display name wins when it is non-empty. A name of only whitespace falls back to
// autoLabel, while "  Ana " gives "Ana".
std::string personLabel(std::string_view displayName, std::string_view autoLabel) {
    std::string name = trim(displayName);
    return name.empty() ? std::string(autoLabel) : name;
}

// Fills a local record first, so on a column error out is reset to an empty record instead of
// being left half-filled. An unparseable last-played value leaves lastPlayedAt unset, and an
// unparseable updated_at becomes the zero Time. The label and the mixed flag are derived only
// after a successful read.
Status scanPersonRow(SQLite::Statement& st, PersonRecord& out) {
    PersonRecord p;
    auto s = store::sqlGuard("", [&] {
        p.id = st.getColumn(0).getInt64();
        p.libraryPath = store::colText(st, 1);
        p.displayName = store::colText(st, 2);
        p.autoLabel = store::colText(st, 3);
        std::string cover = store::colText(st, 4);
        std::string manual = store::colText(st, 5);
        p.faceCount = st.getColumn(6).getInt64();
        p.videoCount = st.getColumn(7).getInt64();
        p.avgQuality = st.getColumn(8).getDouble();
        if (auto played = store::colOptionalText(st, 9)) {
            if (auto t = Time::parse(*played)) p.lastPlayedAt = *t;
        }
        p.updatedAt = Time::parseOrZero(store::colText(st, 10));
        p.coverFaceURL = thumbnailURLForRelativePath(cover);
        p.manualCoverLocked = !isBlank(manual);
    });
    if (!s) {
        out = PersonRecord{};
        return fail(s.error());
    }
    p.label = personLabel(p.displayName, p.autoLabel);
    applyMixedPersonRule(p);
    out = std::move(p);
    return ok();
}

// An empty or unknown sort falls back to the videos sort.
std::string normalizePersonSort(std::string_view sort) {
    std::string s = toLower(trim(sort));
    if (s == kPersonSortFaces || s == kPersonSortRecentPlay) return s;
    return std::string(kPersonSortVideos);
}

std::string normalizePersonSortDirection(std::string_view direction) {
    return toLower(trim(direction)) == "asc" ? "asc" : "desc";
}

// Ends with p.id, so the order is total and LIMIT/OFFSET pages neither overlap nor skip rows.
// avg_quality stays DESC in both directions. The recent-play clause expects the query to provide
// an lp alias with played_day, and it puts never-played persons last in both directions.
std::string personOrderClause(std::string_view sort, std::string_view direction) {
    std::string d = upperDirection(direction);
    std::string s = normalizePersonSort(sort);
    if (s == kPersonSortFaces)
        return fmt::format("p.face_count {0}, p.video_count {0}, p.avg_quality DESC, p.id {0}", d);
    if (s == kPersonSortRecentPlay)
        return fmt::format(
            "CASE WHEN lp.played_day IS NULL THEN 1 ELSE 0 END ASC, lp.played_day {0}, p.face_count DESC, p.id {0}",
            d);
    return fmt::format("p.video_count {0}, p.face_count {0}, p.avg_quality DESC, p.id {0}", d);
}

// A blank library path returns 0 without a query. A negative minimum face count is treated as 0.
Result<int64_t> countPersons(store::Conn& c, std::string_view libraryPath, int64_t minFaceCount) {
    if (isBlank(libraryPath)) return int64_t{0};
    auto n = store::oneInt64(c,
                             fmt::format("SELECT COUNT(*) FROM persons p WHERE {} AND p.face_count >= ?",
                                         kVisiblePersonsCondition),
                             {std::string(libraryPath), std::max<int64_t>(minFaceCount, 0)}, "count persons");
    if (!n) return fail(n.error());
    return *n;
}

// Uses the same filter as countPersons, but counts only rows whose person_key is non-empty.
Result<int64_t> countPublishedRunningPersons(store::Conn& c, std::string_view libraryPath, int64_t minFaceCount) {
    if (isBlank(libraryPath)) return int64_t{0};
    auto n = store::oneInt64(c,
                             fmt::format("SELECT COUNT(*) FROM persons p WHERE {} AND p.face_count >= ? AND "
                                         "COALESCE(p.person_key, '') <> ''",
                                         kVisiblePersonsCondition),
                             {std::string(libraryPath), std::max<int64_t>(minFaceCount, 0)},
                             "count published running persons");
    if (!n) return fail(n.error());
    return *n;
}

// The recent-play sort cannot be expressed by personOrderClause on the persons table alone, so it
// goes through the cached order instead.
Result<std::vector<PersonRecord>> listPersonsPage(store::Conn& c, std::string_view libraryPath, std::string_view sort,
                                                  std::string_view direction, int64_t minFaceCount, int64_t limit,
                                                  int64_t offset) {
    if (isBlank(libraryPath)) return std::vector<PersonRecord>{};
    if (normalizePersonSort(sort) == kPersonSortRecentPlay)
        return listPersonsPageRecentPlay(c, libraryPath, direction, minFaceCount, limit, offset);
    return listPersonsPageDefault(c, libraryPath, sort, direction, minFaceCount, limit, offset);
}

// Column 9 is NULL here, so these records carry no lastPlayedAt.
Result<std::vector<PersonRecord>> listPersonsPageDefault(store::Conn& c, std::string_view libraryPath,
                                                         std::string_view sort, std::string_view direction,
                                                         int64_t minFaceCount, int64_t limit, int64_t offset) {
    std::string sql = fmt::format("SELECT {} FROM persons p WHERE {} AND p.face_count >= ? ORDER BY {}",
                                  personColumns("NULL"), kVisiblePersonsCondition,
                                  personOrderClause(sort, direction));
    auto args = pageArgs({std::string(libraryPath), std::max<int64_t>(minFaceCount, 0)}, limit, offset, sql);
    return listPersonRows(c, sql, args, "query persons", "iterate persons");
}

namespace {

// One person's place in the recent-play order, with the raw last-play text; the text is parsed
// only when a page is built.
struct RecentPlayEntry {
    int64_t id = 0;
    std::optional<std::string> playedAt;
};
using RecentPlayOrder = std::vector<RecentPlayEntry>;

const store::RowContexts kRecentPlayContexts{"query persons by recent play", "", "iterate persons by recent play"};

// Every (person, video) pair of the faces, read from the (person, video)
// index alone; kept until the faces change, which only the persons jobs do.
using PersonVideos = std::vector<std::pair<int64_t, std::string>>;

// The cache is tied to the faces table, so any write there drops the pairs. DISTINCT yields each
// (person, video) pair once, and faces with no person are skipped.
Result<std::shared_ptr<const PersonVideos>> personVideos(store::Conn& c) {
    const std::string sql =
        "SELECT DISTINCT f.person_id, f.video_unique_code FROM faces f INDEXED BY idx_faces_person_video_code"
        " WHERE f.person_id IS NOT NULL";
    return store::keptResult<PersonVideos>(
        c, {"faces"}, store::queryCacheKey("person videos", sql, {}), [&]() -> Result<PersonVideos> {
            PersonVideos pairs;
            auto s = store::eachRow(c, sql, {}, kRecentPlayContexts, [&](SQLite::Statement& st) -> Status {
                pairs.emplace_back(st.getColumn(0).getInt64(), st.getColumn(1).getString());
                return ok();
            });
            if (!s) return fail(s.error());
            return pairs;
        });
}

// The whole order of the library's persons by last play (the latest play of
// any video with one of their faces; never played last either way), ties by
// more faces, then by id in the same direction; with each one's last play.
// The faces' pairs and the plays are kept apart, so a play (the usual write)
// reads only the plays again; the order itself is kept until any changes.
Result<std::shared_ptr<const RecentPlayOrder>> recentPlayOrder(store::Conn& c, std::string_view libraryPath,
                                                                std::string_view direction, int64_t minFaceCount) {
    const bool asc = normalizePersonSortDirection(direction) == "asc";
    std::string sql = fmt::format("SELECT p.id, p.face_count FROM persons p WHERE {} AND p.face_count >= ?",
                                  kVisiblePersonsCondition);
    store::SqlArgs args{std::string(libraryPath), std::max<int64_t>(minFaceCount, 0)};
    // The key includes the direction, sql and args, so each library, minimum face count and
    // direction gets its own entry. A write to persons, faces or the playback history invalidates
    // it.
    return store::keptResult<RecentPlayOrder>(
        c, {"persons", "faces", "video_playback_history"},
        store::queryCacheKey(asc ? "persons by recent play asc" : "persons by recent play desc", sql, args),
        [&]() -> Result<RecentPlayOrder> {
            struct Row {
                int64_t id = 0, faces = 0;
                const store::LastPlay* play = nullptr;
            };
            std::vector<Row> rows;
            // Maps a person id to its index in rows. Pairs for persons outside this library or
            // below the minimum find no entry and are skipped.
            std::unordered_map<int64_t, size_t> at;
            auto s = store::eachRow(c, sql, args, kRecentPlayContexts, [&](SQLite::Statement& st) -> Status {
                at.emplace(st.getColumn(0).getInt64(), rows.size());
                rows.push_back({st.getColumn(0).getInt64(), st.getColumn(1).getInt64()});
                return ok();
            });
            if (!s) return fail(s.error());
            auto pairs = personVideos(c);
            if (!pairs) return fail(pairs.error());
            auto plays = store::lastPlays(c);
            if (!plays) return fail(plays.error());
            for (const auto& [person, video] : **pairs) {
                auto row = at.find(person);
                if (row == at.end()) continue;
                auto play = (*plays)->find(video);
                if (play == (*plays)->end()) continue;
                Row& r = rows[row->second];
                // Keeps the play with the latest day. On an equal day, the first play seen stays.
                if (!r.play || play->second.day > r.play->day) r.play = &play->second;
            }
            // Descending: A played on day 5, B on day 7 and C never gives B, A, C. Ascending gives
            // A, B, C, because never-played persons stay last.
            std::sort(rows.begin(), rows.end(), [asc](const Row& a, const Row& b) {
                if ((a.play == nullptr) != (b.play == nullptr)) return a.play != nullptr;
                if (a.play && a.play->day != b.play->day)
                    return asc ? a.play->day < b.play->day : a.play->day > b.play->day;
                // Face count always sorts descending, whichever direction; only the final id
                // tie-break follows the direction.
                if (a.faces != b.faces) return a.faces > b.faces;
                return asc ? a.id < b.id : a.id > b.id;
            });
            RecentPlayOrder order;
            order.reserve(rows.size());
            // Copies the play text out, because the Row pointers point into the plays map, which
            // is not kept with the order.
            for (const auto& r : rows)
                order.push_back({r.id, r.play ? std::optional<std::string>(r.play->at) : std::nullopt});
            return order;
        });
}

}  // namespace

// Slices the cached order, then loads the full rows for that slice only. With 100 entries, limit
// 10 and offset 95, the slice is 95 to 100. An offset past the end gives an empty page without
// querying.
Result<std::vector<PersonRecord>> listPersonsPageRecentPlay(store::Conn& c, std::string_view libraryPath,
                                                            std::string_view direction, int64_t minFaceCount,
                                                            int64_t limit, int64_t offset) {
    auto order = recentPlayOrder(c, libraryPath, direction, minFaceCount);
    if (!order) return fail(order.error());
    const auto& all = **order;
    // Without a limit there is no offset either, as in a statement without LIMIT.
    size_t from = limit > 0 ? static_cast<size_t>(std::max<int64_t>(offset, 0)) : 0;
    size_t to = limit > 0 ? std::min(all.size(), from + static_cast<size_t>(limit)) : all.size();
    std::vector<PersonRecord> page;
    if (from >= to) return page;
    std::unordered_map<int64_t, PersonRecord> byID;
    // Ids are bound in chunks of kInChunk, so each IN list stays bounded however large the page
    // is.
    for (size_t start = from; start < to; start += store::kInChunk) {
        size_t end = std::min(to, start + store::kInChunk);
        std::string sql = fmt::format("SELECT {} FROM persons p WHERE p.id IN (", personColumns("NULL"));
        store::SqlArgs args;
        for (size_t i = start; i < end; ++i) {
            sql += i == start ? "?" : ", ?";
            args.emplace_back(all[i].id);
        }
        sql += ")";
        auto rows = listPersonRows(c, sql, args, "query persons by recent play", "iterate persons by recent play");
        if (!rows) return fail(rows.error());
        for (auto& p : *rows) byID.emplace(p.id, std::move(p));
    }
    // IN returns rows in no fixed order, so the page is rebuilt by walking the slice of the order.
    for (size_t i = from; i < to; ++i) {
        auto it = byID.find(all[i].id);
        if (it == byID.end()) continue;  // removed since the order was read
        PersonRecord p = std::move(it->second);
        // Column 9 was NULL in the chunk query, so the last play comes from the order instead.
        if (all[i].playedAt) {
            if (auto t = Time::parse(*all[i].playedAt)) p.lastPlayedAt = *t;
        }
        page.push_back(std::move(p));
    }
    return page;
}

// The last play is computed by a subquery over the videos holding this person's faces. No
// visibility filter is applied, so a person hidden from lists is still returned, with isMixed set.
// An unknown id fails with "person not found".
Result<PersonRecord> getPerson(store::Conn& c, int64_t personID) {
    std::string sql = fmt::format(
        "SELECT {} FROM persons p WHERE p.id = ?",
        personColumns(
            store::latestPlayOfVideosIn("SELECT f.video_unique_code FROM faces f WHERE f.person_id = p.id")));
    auto rows = listPersonRows(c, sql, {personID}, "query person", "iterate person");
    if (!rows) return fail(rows.error());
    if (rows->empty()) return fail(fmt::format("person not found: {}", personID));
    return std::move(rows->front());
}

}  // namespace selvane::persons
