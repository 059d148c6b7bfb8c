/*
 * Each lookup trims a video code or takes an id, runs one parameterized query, and returns empty
 * when no row matches. The two video queries keep only rows that are not missing and, through
 * appendVideoQuarantineExclusion, not quarantined. Their SQL is built once, in a function-local
 * static.
 */
#include "store/owner_lookups.hpp"

#include <fmt/format.h>

#include "core/text.hpp"
#include "store/row_reader.hpp"
#include "store/video_query.hpp"

namespace selvane::store {

namespace {

// Binds the single key and reads one text value, with context as the error prefix.
Result<std::optional<std::string>> lookupOne(Conn& c, const std::string& sql, SqlArg key, std::string context) {
    return oneValue<std::string>(c, sql, {std::move(key)}, context);
}

}  // namespace

Result<std::optional<std::string>> lookupVideoLibraryPath(Conn& c, std::string_view videoCode) {
    std::string code = trim(videoCode);
    static const std::string sql = appendVideoQuarantineExclusion(
        "SELECT library_path FROM videos WHERE unique_code = ? AND missing = 0", "videos");
    return lookupOne(c, sql, code, fmt::format("read library for video {}", code));
}

Result<std::optional<VideoPlace>> lookupVideoPlace(Conn& c, std::string_view videoCode) {
    std::string code = trim(videoCode);
    static const std::string sql = appendVideoQuarantineExclusion(
        "SELECT library_path, current_path FROM videos WHERE unique_code = ? AND missing = 0", "videos");
    std::optional<VideoPlace> out;
    // Reads library_path, then current_path, as text.
    auto found = oneRow(c, sql, {code}, fmt::format("read library for video {}", code), [&](SQLite::Statement& st) {
        out = VideoPlace{colText(st, 0), colText(st, 1)};
    });
    if (!found) return fail(found.error());
    return out;
}

Result<std::optional<std::string>> lookupTagGroupLibraryPath(Conn& c, int64_t groupID) {
    return lookupOne(c, "SELECT library_path FROM tag_groups WHERE id = ?", groupID,
                     fmt::format("read library for tag group {}", groupID));
}

Result<std::optional<std::string>> lookupTagLibraryPath(Conn& c, int64_t tagID) {
    // A tag's library is its group's, found through the join; a tag whose group row is absent
    // gives an empty result.
    return lookupOne(c, "SELECT g.library_path FROM tags t JOIN tag_groups g ON g.id = t.group_id WHERE t.id = ?", tagID,
                     fmt::format("read library for tag {}", tagID));
}

}  // namespace selvane::store
