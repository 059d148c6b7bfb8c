/*
 * Reports, from the rows alone, the paths a purge or output sweep works from: library roots
 * without an owner, the subtitle folders of one library's videos, and the GIF, clip and
 * library-root paths the rows still name. Each function runs its queries through eachRow, with one
 * context string each for the query, scan and iterate steps. Each returns the first error
 * unchanged.
 */
#include "store/library_purge_queries.hpp"

#include <fmt/format.h>

#include <set>

#include "core/text.hpp"
#include "store/row_reader.hpp"

namespace selvane::store {

// A user_id of 0 or any negative value counts as unowned, and the SQL itself sorts the roots.
Result<std::vector<std::string>> listLegacyUnownedLibraryPaths(Conn& c) {
    std::vector<std::string> out;
    auto s = eachRow(
        c, "SELECT root_path FROM libraries WHERE user_id <= 0 ORDER BY root_path ASC", {},
        {"query legacy unowned libraries", "scan legacy unowned library", "iterate legacy unowned libraries"},
        [&](SQLite::Statement& st) -> Status {
            out.push_back(st.getColumn(0).getString());
            return ok();
        });
    if (!s) return fail(s.error());
    return out;
}

Result<std::vector<std::string>> subtitleLibraryRelativeDirsByLibrary(Conn& c, std::string_view libraryPath) {
    // DISTINCT runs on the raw column, so " ab" and "ab" both arrive. Trimming and the set
    // collapse them into one "subtitles/ab", and blank ids add nothing.
    std::string lib = trim(libraryPath);
    std::set<std::string> dirs;
    auto s = eachRow(
        c, "SELECT DISTINCT stable_id FROM videos WHERE library_path = ?", {lib},
        {fmt::format("query subtitle stable ids for {}", lib), fmt::format("scan subtitle stable id for {}", lib),
         fmt::format("iterate subtitle stable ids for {}", lib)},
        [&](SQLite::Statement& st) -> Status {
            std::string id = trim(colText(st, 0));
            if (!id.empty()) dirs.insert("subtitles/" + id);
            return ok();
        });
    if (!s) return fail(s.error());
    return std::vector<std::string>(dirs.begin(), dirs.end());
}

Result<StoredMediaOutputs> listStoredMediaOutputs(Conn& c) {
    StoredMediaOutputs out;
    // Builds the three context strings from what and feeds column 0 of every row to add, so each
    // caller chooses set or vector insertion.
    auto collect = [&](const char* sql, const char* what, auto&& add) -> Status {
        return eachRow(c, sql, {},
                       {fmt::format("query {}", what), fmt::format("scan {}", what), fmt::format("iterate {}", what)},
                       [&](SQLite::Statement& st) -> Status {
                           add(st.getColumn(0).getString());
                           return ok();
                       });
    };
    if (auto s = collect("SELECT relative_path FROM video_gifs", "gif paths",
                         [&](std::string v) { out.gifPaths.insert(std::move(v)); });
        !s)
        return fail(s.error());
    // UNION merges the two sources and drops repeats. Only clip jobs still pending or running add
    // their output path.
    if (auto s = collect("SELECT relative_path FROM video_clips UNION SELECT output_relative_path FROM "
                         "video_clip_jobs WHERE status IN ('pending', 'running')",
                         "clip paths", [&](std::string v) { out.clipPaths.insert(std::move(v)); });
        !s)
        return fail(s.error());
    // Roots keep query order and are not de-duplicated, unlike the two path sets.
    if (auto s = collect("SELECT root_path FROM libraries", "library roots",
                         [&](std::string v) { out.libraryRoots.push_back(std::move(v)); });
        !s)
        return fail(s.error());
    return out;
}

}  // namespace selvane::store
