/*
 * Turns request values into SQL text and bound arguments for the video list queries, with no
 * database access except binding. Callers build the query text with these helpers and collect a
 * matching SqlArgs list in placeholder order, then hand both to bindSqlArgs. The sort and
 * direction helpers map any input onto a fixed set of keywords, so their results can be formatted
 * straight into ORDER BY text. The quarantine condition starts with AND, so it has to be appended
 * after a WHERE clause.
 */
#include "store/video_query.hpp"

#include <fmt/format.h>

#include <unordered_set>

#include "core/text.hpp"

namespace selvane::store {

// Binds positionally from 1, so the arguments must be in the same order as the ? marks in the
// text; for example, {5, "x"} puts 5 at ?1 and "x" at ?2.
void bindSqlArgs(SQLite::Statement& stmt, const SqlArgs& args) {
    int i = 1;
    for (const auto& a : args) {
        // Each variant alternative reaches the bind overload of its own type, so integers are not
        // widened to double and text stays text.
        std::visit([&](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, int64_t>) {
                stmt.bind(i, static_cast<int64_t>(v));
            } else if constexpr (std::is_same_v<T, double>) {
                stmt.bind(i, v);
            } else {
                stmt.bind(i, v);
            }
        }, a);
        ++i;
    }
}

// A blank or all-space alias becomes "videos". Alias "v" yields "... q.library_path =
// v.library_path AND q.current_path = v.current_path)", so a video is excluded only when a
// quarantine row matches both paths.
std::string appendVideoQuarantineExclusion(std::string query, std::string_view alias) {
    std::string a = trim(alias);
    if (a.empty()) a = "videos";
    query += fmt::format(
        " AND NOT EXISTS (SELECT 1 FROM video_quarantines q WHERE q.library_path = {0}.library_path"
        " AND q.current_path = {0}.current_path)",
        a);
    return query;
}

// Unlike the quarantine helper, the alias is used untrimmed. NULLIF turns a stored 0 into NULL, so
// the slot is the manual slot if it is nonzero, else the automatic slot if it is nonzero, else 1.
// If no thumbnail has that slot, the lowest slot is used, and the result is NULL when the video
// has no thumbnails.
std::string preferredThumbnailRelativePathExpr(std::string_view alias) {
    std::string slot = fmt::format(
        "COALESCE(NULLIF({0}.manual_cover_thumbnail_slot, 0), NULLIF({0}.cover_thumbnail_slot, 0), 1)", alias);
    return fmt::format(
        "COALESCE((SELECT t.relative_path FROM thumbnails t WHERE t.video_id = {0}.id AND t.slot = {1} LIMIT 1),"
        " (SELECT t.relative_path FROM thumbnails t WHERE t.video_id = {0}.id ORDER BY t.slot ASC LIMIT 1))",
        alias, slot);
}

// Backslash, percent and underscore get a backslash in front so that they match literally. For
// example, "a_b%" becomes "%a\_b\%%". Empty or blank text gives "%%", which matches any non-null
// value.
std::string buildVideoSearchPattern(std::string_view text) {
    std::string_view t = trimView(text);
    std::string out = "%";
    out.reserve(t.size() + 4);
    for (char ch : t) {
        if (ch == '\\' || ch == '%' || ch == '_') out.push_back('\\');
        out.push_back(ch);
    }
    out.push_back('%');
    return out;
}

// The comparison is on trimmed lowercase text, so " Size " becomes "size". An empty or unknown key
// becomes "added".
std::string normalizeVideoSort(std::string_view key) {
    std::string k = toLower(trimView(key));
    if (k == "name" || k == "size" || k == "bitrate" || k == "duration" || k == "random") return k;
    return "added";
}

std::string normalizeLibraryThumbnailSort(std::string_view key) { return normalizeVideoSort(key); }

// The default depends on the normalised key. For "random" the result is empty, so no direction is
// written. For "name" only "desc" reverses the default; for the other keys only "asc" does, so key
// "size" with direction "" gives "desc".
std::string normalizeVideoSortDirection(std::string_view direction, std::string_view key) {
    std::string k = normalizeVideoSort(key);
    std::string d = toLower(trimView(direction));
    if (k == "random") return "";
    if (k == "name") return d == "desc" ? "desc" : "asc";
    return d == "asc" ? "asc" : "desc";
}

std::string normalizePlaybackHistorySort(std::string_view key) {
    return toLower(trimView(key)) == "duration" ? "duration" : "recent";
}

std::string normalizePlaybackHistoryDirection(std::string_view direction) {
    return toLower(trimView(direction)) == "asc" ? "asc" : "desc";
}

// After the primary key, the other time/duration column sorts in the same direction. File name
// then breaks ties ascending and case-insensitively whatever the direction, and the id comes last
// so that equal rows still have a fixed order.
std::string playbackHistoryOrderClause(std::string_view key, std::string_view direction) {
    std::string d = toUpper(normalizePlaybackHistoryDirection(direction));
    if (normalizePlaybackHistorySort(key) == "duration") {
        return fmt::format("h.total_play_seconds {0}, h.last_played_at {0}, v.file_name COLLATE NOCASE ASC, v.id {0}", d);
    }
    return fmt::format("h.last_played_at {0}, h.total_play_seconds {0}, v.file_name COLLATE NOCASE ASC, v.id {0}", d);
}

// Empty pieces, unparsable text, zero, negative numbers and repeats are dropped. For example, " 3,
// 1,,3,-2,x" gives [3, 1].
std::vector<int64_t> parseInt64IDs(std::string_view text) {
    std::vector<int64_t> out;
    std::unordered_set<int64_t> seen;
    for (const auto& piece : split(trimView(text), ",")) {
        std::string_view p = trimView(piece);
        if (p.empty()) continue;
        auto v = parseInt64(p);
        if (!v || *v <= 0) continue;
        if (!seen.insert(*v).second) continue;
        out.push_back(*v);
    }
    return out;
}

// Writes one placeholder per id, so the prefix " AND v.id IN " with [4, 9] gives " AND v.id IN (?,
// ?)". An empty list gives the prefix followed by "()".
std::pair<std::string, std::vector<int64_t>> buildInt64InClause(std::string_view prefix,
                                                                const std::vector<int64_t>& ids) {
    std::string sql(prefix);
    sql += "(";
    for (size_t i = 0; i < ids.size(); ++i) {
        if (i) sql += ", ";
        sql += "?";
    }
    sql += ")";
    return {std::move(sql), ids};
}

// Only backslashes are changed: "a\b.jpg" becomes "/thumbnails/a/b.jpg". No other characters are
// escaped.
std::string thumbnailURL(std::string_view relativePath) {
    return "/thumbnails/" + replaceAll(relativePath, "\\", "/");
}

}  // namespace selvane::store
