/*
 * Removes files under the thumbnails directory that no stored record names, and returns how many
 * it removed. It first reads the stored GIF paths, clip paths and library roots from the database,
 * then walks gifs/<id>/ and clips/<id>/ one level deep and removes entries not in those sets. Last
 * it scans merged-clips/: entries that are not real folders, or folders no stored library root
 * hashes to, are removed whole, and inside the remaining folders only temporary merge outputs are
 * removed. A failed removal is logged and skipped, so the count holds only successes, and only the
 * database read fails the whole call.
 */
#include "media/orphan_outputs.hpp"

#include <filesystem>
#include <optional>
#include <set>

#include "core/assets.hpp"
#include "core/fs_paths.hpp"
#include "core/log.hpp"
#include "media/asset_paths.hpp"
#include "media/merged_videos.hpp"
#include "store/db.hpp"
#include "store/library_purge_queries.hpp"

namespace selvane::media {
namespace {

namespace fs = std::filesystem;

// Calls onEntry(relative path, entry) for everything one level below each
// folder of thumbs/<top>/, links not followed.
template <class F>
void eachFileIn(const std::string& thumbsDir, const std::string& top, F&& onEntry) {
    // The error_code overloads are used, so a missing or unreadable folder is skipped silently
    // instead of throwing.
    std::error_code ec;
    for (const auto& idDir : fs::directory_iterator(joinPath(thumbsDir, top), ec)) {
        if (!idDir.is_directory(ec) || idDir.is_symlink(ec)) continue;
        std::error_code inner;
        for (const auto& e : fs::directory_iterator(idDir.path(), inner)) {
            onEntry(top + "/" + idDir.path().filename().string() + "/" + e.path().filename().string(), e);
        }
    }
}

}  // namespace

Result<int64_t> removeOrphanedMediaOutputs(store::Db& db, const std::string& thumbsDir) {
    store::StoredMediaOutputs stored;
    {
        // The connection is held only in this block, so it goes out of scope before any file is
        // touched.
        auto c = db.conn();
        if (!c) return fail(c.error());
        auto got = store::listStoredMediaOutputs(*c);
        if (!got) return fail(got.error());
        stored = std::move(*got);
    }
    std::set<std::string> keepGIFs;
    // Each stored GIF also keeps its preview file.
    for (const auto& p : stored.gifPaths) {
        keepGIFs.insert(p);
        keepGIFs.insert(gifPreviewRelativePath(p));
    }
    int64_t removed = 0;
    auto removeFile = [&](const std::string& rel, const fs::directory_entry& e) {
        std::error_code ec;
        // Real folders are skipped, but a link to a folder is removed like a file.
        if (e.is_directory(ec) && !e.is_symlink(ec)) return;
        if (auto st = removeThumbnailAsset(thumbsDir, rel); !st) {
            logf("remove orphaned output {}: {}", rel, st.error().message());
            return;
        }
        logf("removed orphaned output {}", rel);
        ++removed;
    };
    eachFileIn(thumbsDir, "gifs", [&](const std::string& rel, const fs::directory_entry& e) {
        if (!keepGIFs.contains(rel)) removeFile(rel, e);
    });
    eachFileIn(thumbsDir, "clips", [&](const std::string& rel, const fs::directory_entry& e) {
        if (!stored.clipPaths.contains(rel)) removeFile(rel, e);
    });

    // The library folder names are hashes: worked out only when there is a
    // folder to check, so a start without merged videos never starts OpenSSL.
    std::optional<std::set<std::string>> libraryDirs;
    std::string mergedTop(kMergedVideosDir);
    std::error_code ec;
    for (const auto& dir : fs::directory_iterator(joinPath(thumbsDir, mergedTop), ec)) {
        if (!libraryDirs) {
            libraryDirs.emplace();
            for (const auto& root : stored.libraryRoots) libraryDirs->insert(mergedVideoLibraryDirRelativePath(root));
        }
        std::string rel = mergedTop + "/" + dir.path().filename().string();
        std::error_code inner;
        // Anything that is not a real folder, or a folder no stored library hashes to, is removed.
        // Real folders go as whole trees, and anything else as a single entry.
        if (!dir.is_directory(inner) || dir.is_symlink(inner) || !libraryDirs->contains(rel)) {
            auto st = dir.is_directory(inner) && !dir.is_symlink(inner) ? removeThumbnailTree(thumbsDir, rel)
                                                                        : removeThumbnailAsset(thumbsDir, rel);
            if (!st) {
                logf("remove orphaned merged videos {}: {}", rel, st.error().message());
                continue;
            }
            logf("removed merged videos of no library: {}", rel);
            ++removed;
            continue;
        }
        // In a live library's folder only temporary outputs are removed, so finished merged videos
        // stay.
        for (const auto& e : fs::directory_iterator(dir.path(), inner)) {
            std::string name = e.path().filename().string();
            if (isMergedVideoTempName(name)) removeFile(rel + "/" + name, e);
        }
    }
    return removed;
}

}  // namespace selvane::media
