// SQL fragments and small text helpers shared by every video list: the
// quarantine condition, the preferred-thumbnail expression, LIKE patterns,
// sort-key normalisation and id lists. Pure functions; no database access.
#pragma once

#include <SQLiteCpp/SQLiteCpp.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace selvane::store {

// One bound argument of a built query.
using SqlArg = std::variant<int64_t, double, std::string>;
using SqlArgs = std::vector<SqlArg>;

// Binds args to ?1..?n of stmt in order.
void bindSqlArgs(SQLite::Statement& stmt, const SqlArgs& args);

// Appends " AND NOT EXISTS (... video_quarantines ...)" for the alias
// (blank: "videos"); the query must already end inside a WHERE clause.
std::string appendVideoQuarantineExclusion(std::string query, std::string_view alias);

// Relative path of the video's cover thumbnail (manual slot, else automatic,
// else 1, falling back on the lowest slot); NULL without thumbnails.
std::string preferredThumbnailRelativePathExpr(std::string_view alias);

// "%<escaped trimmed text>%" for LIKE ? ESCAPE '\'.
std::string buildVideoSearchPattern(std::string_view text);

// "name", "size", "bitrate", "duration", "random"; everything else "added".
std::string normalizeVideoSort(std::string_view key);
std::string normalizeLibraryThumbnailSort(std::string_view key);
// "asc"/"desc" with the key's default ("asc" for name, "desc" otherwise);
// empty for random.
std::string normalizeVideoSortDirection(std::string_view direction, std::string_view key);

std::string normalizePlaybackHistorySort(std::string_view key);
std::string normalizePlaybackHistoryDirection(std::string_view direction);
// Order list over history alias h and video alias v, without ORDER BY.
std::string playbackHistoryOrderClause(std::string_view key, std::string_view direction);

// Distinct positive ids of a comma-separated text, in input order.
std::vector<int64_t> parseInt64IDs(std::string_view text);

// prefix + "(?, ?, ...)" and the ids as arguments, repeats kept.
std::pair<std::string, std::vector<int64_t>> buildInt64InClause(std::string_view prefix,
                                                                const std::vector<int64_t>& ids);

// "/thumbnails/" + path with backslashes turned into forward slashes.
std::string thumbnailURL(std::string_view relativePath);

}  // namespace selvane::store
