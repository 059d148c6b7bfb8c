/*
 * Deletes a library's rows and then the files made for it under the thumbnails folder, and purges
 * libraries whose stored owner id is 0 or below. purgeLibraryStorage reads the subtitle folders,
 * runs the store deletion with the owner deletes handed in, then passes the returned folder lists
 * to removeDeletedLibraryAssetsFromDisk, which only logs its failures. Face crop and merged video
 * folders are not listed by the store; their names are derived from the library path itself. The
 * legacy cleanup lists unowned paths, then checks and purges them one by one.
 */
#include "scan/library_purge.hpp"

#include <openssl/evp.h>

#include <fmt/format.h>

#include "core/assets.hpp"
#include "core/library_paths.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "media/merged_videos.hpp"
#include "store/library_purge_queries.hpp"

namespace selvane::scan {

namespace {

// Hashes the path bytes exactly as passed, so a differently written path gives another folder; the
// first 6 digest bytes give 12 hex digits.
std::string pathDigestPrefix(std::string_view path) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(path.data(), path.size(), digest, &n, EVP_sha1(), nullptr);
    return hexEncode(digest, 6);
}

}  // namespace

std::string faceLibraryBaseRelativeDir(std::string_view libraryPath) {
    return "faces/" + pathDigestPrefix(libraryPath);
}

std::string legacyFaceLibraryBaseRelativeDir(std::string_view libraryPath) {
    return "faces2/" + pathDigestPrefix(libraryPath);
}

void removeDeletedLibraryAssetsFromDisk(const std::string& thumbsDir, std::string_view libraryPath,
                                        const std::vector<std::string>& subtitleDirs,
                                        const store::DeletedLibraryAssets& assets) {
    auto removeTrees = [&](const std::vector<std::string>& dirs, std::string_view what) {
        for (const auto& dir : dirs) {
            if (auto s = removeThumbnailTree(thumbsDir, dir); !s) {
                logf("remove {} dir {} for {}: {}", what, dir, libraryPath, s.error().message());
            }
        }
    };
    removeTrees(assets.thumbnailDirs, "thumbnail");
    removeTrees(assets.captureDirs, "capture");
    removeTrees(assets.gifDirs, "gif");
    removeTrees(assets.clipDirs, "clip");
    removeTrees(assets.transcodeDirs, "transcode");
    removeTrees(subtitleDirs, "subtitle");
    std::vector<std::string> faceDirs;
    // Both the current and the older face crop layouts are removed, since the store lists neither.
    for (auto dir : {faceLibraryBaseRelativeDir(libraryPath), legacyFaceLibraryBaseRelativeDir(libraryPath)}) {
        if (!dir.empty()) faceDirs.push_back(std::move(dir));
    }
    removeTrees(faceDirs, "face");
    // Merged videos have no rows: their folder, named after the path, is
    // all there is, and it would show them to the next owner of the path.
    removeTrees({media::mergedVideoLibraryDirRelativePath(libraryPath)}, "merged video");
    if (!assets.customThumbnailPath.empty()) {
        if (auto s = removeThumbnailAsset(thumbsDir, assets.customThumbnailPath); !s) {
            logf("remove custom thumbnail {} for {}: {}", assets.customThumbnailPath, libraryPath,
                 s.error().message());
        }
    }
}

Status purgeLibraryStorage(store::Db& db, const std::string& thumbsDir,
                           const std::vector<store::LibraryRowsDelete>& ownerDeletes, std::string_view libraryPath) {
    // Normalized once here, so the subtitle lookup, the deletion and the derived folder names all
    // use one spelling of the root.
    std::string root = normalizeLibraryRootPath(libraryPath);
    std::vector<std::string> subtitleDirs;
    {
        auto c = db.conn();
        if (!c) return fail(c.error());
        auto dirs = store::subtitleLibraryRelativeDirsByLibrary(*c, root);
        if (!dirs) return fail(dirs.error());
        subtitleDirs = std::move(*dirs);
    }
    // The deletion returns the folder lists of the rows it removed; disk removal waits until the
    // rows are gone, and its failures no longer fail the purge.
    auto assets = store::deleteLibrary(db, root, ownerDeletes);
    if (!assets) return fail(assets.error());
    removeDeletedLibraryAssetsFromDisk(thumbsDir, root, subtitleDirs, *assets);
    return ok();
}

Result<bool> cleanupLegacyUnownedLibrary(store::Db& db, const std::string& thumbsDir,
                                         const std::vector<store::LibraryRowsDelete>& ownerDeletes,
                                         std::string_view libraryPath) {
    store::LibraryOwner owner;
    {
        auto c = db.conn();
        if (!c) return fail(c.error());
        auto o = store::lookupLibraryOwnerID(*c, libraryPath);
        if (!o) return fail(o.error());
        owner = *o;
    }
    // Not found, or an owner id of 1 or more, leaves the library alone and reports false; an id of
    // 0 or -1 purges it.
    if (!owner.found || owner.userID >= 1) return false;
    if (auto s = purgeLibraryStorage(db, thumbsDir, ownerDeletes, libraryPath); !s) {
        return fail(wrap(fmt::format("purge legacy unowned library {}", libraryPath), s.error()));
    }
    return true;
}

LegacyCleanup cleanupLegacyUnownedLibrariesCounted(store::Db& db, const std::string& thumbsDir,
                                                   const std::vector<store::LibraryRowsDelete>& ownerDeletes) {
    LegacyCleanup out;
    std::vector<std::string> paths;
    {
        auto c = db.conn();
        if (!c) {
            out.err = c.error();
            return out;
        }
        auto listed = store::listLegacyUnownedLibraryPaths(*c);
        if (!listed) {
            out.err = listed.error();
            return out;
        }
        paths = std::move(*listed);
    }
    // Counts only paths actually purged; a path whose owner is 1 or more by the time of its check
    // returns false and is not counted.
    for (const auto& path : paths) {
        auto purged = cleanupLegacyUnownedLibrary(db, thumbsDir, ownerDeletes, path);
        // The count of earlier purges stays in out alongside the error.
        if (!purged) {
            out.err = purged.error();
            return out;
        }
        if (*purged) ++out.purged;
    }
    return out;
}

Result<int64_t> cleanupLegacyUnownedLibraries(store::Db& db, const std::string& thumbsDir,
                                              const std::vector<store::LibraryRowsDelete>& ownerDeletes) {
    auto r = cleanupLegacyUnownedLibrariesCounted(db, thumbsDir, ownerDeletes);
    // The partial count is dropped here; callers needing it use the Counted form.
    if (r.err) return fail(*r.err);
    return r.purged;
}

}  // namespace selvane::scan
