// Deleting a library: its rows in every table go in one transaction
// (quarantine records stay), and the folders of its generated files are
// returned for the caller to remove from disk once the rows are gone. The
// rows of the tables that folders above the store own are deleted by the
// owners' functions the caller hands in, inside the same transaction.
#include <algorithm>
#include <chrono>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "core/library_paths.hpp"
#include "core/text.hpp"
#include "store/library_store.hpp"
#include "store/library_store_internal.hpp"
#include "store/row_reader.hpp"

namespace selvane::store {

namespace {

// The folder part of an asset path with forward slashes; "" when none.
std::string assetFolder(std::string_view relativePath) {
    std::string p = trim(relativePath);
    auto sep = p.find_last_of("/\\");
    if (sep == std::string::npos) return "";
    std::string dir = replaceAll(p.substr(0, sep), "\\", "/");
    dir = cleanPath(dir);
    if (dir == ".") return "";
    return dir;
}

// One text column per row; what names the rows in the error texts, e.g.
// "capture path": "query capture paths for <root>", "scan capture path for
// <root>", "iterate capture paths for <root>".
template <class AddFn>
Status collectRows(Conn& c, std::string_view sql, std::string_view root, std::string_view what, AddFn add) {
    RowContexts ctx{fmt::format("query {}s for {}", what, root), fmt::format("scan {} for {}", what, root),
                    fmt::format("iterate {}s for {}", what, root)};
    return eachRow(c, std::string(sql), {std::string(root)}, ctx, [&](SQLite::Statement& q) -> Status {
        add(q.getColumn(0).getString());
        return ok();
    });
}

}  // namespace

Result<DeletedLibraryAssets> retryDeleteLibraryOperation(const std::function<Result<DeletedLibraryAssets>()>& op) {
    constexpr int kAttempts = 8;
    for (int attempt = 1;; ++attempt) {
        auto r = op();
        if (r) return r;
        if (attempt >= kAttempts || !isSQLiteBusyOrLockedError(r.error())) return fail(r.error());
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
}

Result<DeletedLibraryAssets> deleteLibrary(Db& db, std::string_view root,
                                           const std::vector<LibraryRowsDelete>& ownerDeletes) {
    std::string path(root);
    return retryDeleteLibraryOperation([&] { return deleteLibraryOnce(db, path, ownerDeletes); });
}

Result<DeletedLibraryAssets> deleteLibraryOnce(Db& db, std::string_view root,
                                               const std::vector<LibraryRowsDelete>& ownerDeletes) {
    std::string path = normalizeLibraryRootPath(root);
    return withTx(
        db,
        [&](Conn& tx) -> Result<DeletedLibraryAssets> {
            DeletedLibraryAssets assets;
            auto custom = readLibraryColumn<std::string>(tx, path, "thumbnail_path",
                                                    fmt::format("read custom thumbnail path for {}", path));
            if (!custom) return fail(custom.error());
            if (!*custom) return fail(libraryNotFound(path));
            assets.customThumbnailPath = **custom;

            if (auto s = collectRows(tx,
                                     "SELECT DISTINCT thumbnail_dir FROM videos WHERE library_path = ?"
                                     " AND TRIM(thumbnail_dir) <> ''",
                                     path, "thumbnail dir", [&](const std::string& v) { assets.thumbnailDirs.push_back(v); });
                !s)
                return fail(s.error());

            struct AssetTable {
                const char* table;
                const char* what;
                std::vector<std::string>* dirs;
            };
            for (const auto& t : {AssetTable{"video_captures", "capture path", &assets.captureDirs},
                                  AssetTable{"video_gifs", "gif path", &assets.gifDirs},
                                  AssetTable{"video_clips", "clip path", &assets.clipDirs}}) {
                std::set<std::string> seen;
                auto sql = fmt::format(
                    "SELECT DISTINCT c.relative_path FROM {} c JOIN videos v ON v.id = c.video_id"
                    " WHERE v.library_path = ? AND TRIM(c.relative_path) <> ''",
                    t.table);
                if (auto s = collectRows(tx, sql, path, t.what,
                                         [&](const std::string& v) {
                                             std::string dir = assetFolder(v);
                                             if (!dir.empty() && seen.insert(dir).second) t.dirs->push_back(dir);
                                         });
                    !s)
                    return fail(s.error());
            }

            // Stable ids are scoped to the library: the folders named after
            // them hold only its files, also those no row points at (a run
            // cut off before its row), which the next owner of the same
            // folder would otherwise inherit.
            std::set<std::string> seenIDs;
            if (auto s = collectRows(tx,
                                     "SELECT DISTINCT stable_id FROM videos WHERE library_path = ?"
                                     " AND TRIM(stable_id) <> ''",
                                     path, "transcode id",
                                     [&](const std::string& v) {
                                         std::string id = trim(v);
                                         if (id.empty() || id == "." || id == ".." ||
                                             id.find_first_of("/\\") != std::string::npos)
                                             return;
                                         if (!seenIDs.insert(id).second) return;
                                         assets.transcodeDirs.push_back("transcodes/" + id);
                                         for (auto [folder, dirs] : {std::pair{"captures/", &assets.captureDirs},
                                                                     std::pair{"gifs/", &assets.gifDirs},
                                                                     std::pair{"clips/", &assets.clipDirs}}) {
                                             std::string dir = folder + id;
                                             if (std::find(dirs->begin(), dirs->end(), dir) == dirs->end())
                                                 dirs->push_back(dir);
                                         }
                                     });
                !s)
                return fail(s.error());

            struct Delete {
                const char* sql;
                const char* failText;
            };
            auto run = [&](const Delete& d) -> Result<int64_t> {
                return execChanges(tx, d.sql, {path}, fmt::format(fmt::runtime(d.failText), path));
            };
            if (auto r = run({"DELETE FROM scan_jobs WHERE library_path = ?", "delete scan jobs for {}"}); !r)
                return fail(r.error());
            // The subtitle table is created apart from the rest of the schema.
            auto hasSubtitles = oneInt64(tx, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = ?",
                                         {std::string("subtitle_jobs")}, "check subtitle_jobs existence");
            if (!hasSubtitles)
                return fail(wrap(fmt::format("check subtitle jobs table for {}", path), hasSubtitles.error()));
            if (*hasSubtitles > 0) {
                if (auto r = run({"DELETE FROM subtitle_jobs WHERE library_path = ?", "delete subtitle jobs for {}"}); !r)
                    return fail(r.error());
            }
            // The owners' rows refer to the library's videos, so they go
            // before them; no table of the store refers to theirs.
            for (const auto& ownerDelete : ownerDeletes) {
                if (auto s = ownerDelete(tx, path); !s) return fail(s.error());
            }
            static constexpr Delete kDeletes[] = {
                {"DELETE FROM merge_video_jobs WHERE library_path = ?", "delete merge video jobs for {}"},
                {"DELETE FROM video_clip_jobs WHERE library_path = ?", "delete video clip jobs for {}"},
                {"DELETE FROM video_playback_daily_stats WHERE library_path = ?", "delete playback daily stats for {}"},
                {"DELETE FROM duplicate_video_index WHERE library_path = ?", "delete duplicate video index for {}"},
                {"DELETE FROM videos WHERE library_path = ?", "delete videos for {}"},
            };
            for (const auto& d : kDeletes) {
                if (auto r = run(d); !r) return fail(r.error());
            }
            auto removed = run({"DELETE FROM libraries WHERE root_path = ?", "delete library {}"});
            if (!removed) return fail(removed.error());
            if (*removed == 0) return fail(libraryNotFound(path));
            return assets;
        },
        "begin delete library transaction", fmt::format("commit delete library {}", path));
}

}  // namespace selvane::store
