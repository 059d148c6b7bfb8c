// Libraries: listing with counts and covers, scan bookkeeping, ownership and
// creation, known user names, stored preferences and deletion; one source
// file per section below (library_listing, library_scan_bookkeeping,
// library_ownership, library_preferences, library_deletion).
//
// Roots are normalised (core/library_paths) before every lookup and write,
// except the preference setters, which take the stored root as it is.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"
#include "core/time.hpp"
#include "store/db.hpp"
#include "store/video_query.hpp"

namespace selvane::store {

// ---- Listing ---------------------------------------------------------------

struct LibraryRecord {
    std::string rootPath;
    int64_t userID = 0;
    std::string displayName;
    int64_t videoCount = 0;
    int64_t totalBytes = 0;
    std::string thumbnailURL;
    bool thumbnailCustomized = false;
    bool isHidden = false;
    bool isPinned = false;
    bool isDefault = false;
    std::string thumbnailMode;
    std::string videoSort;
    std::string videoSortDirection;
    std::optional<std::vector<int64_t>> videoTagFilterIDs;
    std::optional<std::vector<int64_t>> videoTaggedGroupFilterIDs;
    std::optional<std::vector<int64_t>> videoUntaggedGroupFilterIDs;
    int64_t videoFileSizeFilter = 0;
    std::string videoFileSizeFilterCompare;
    int videoDurationFilter = 0;
    std::string videoDurationFilterCompare;
    int videoResolutionFilter = 0;
    std::string videoResolutionFilterCompare;
    std::vector<std::string> detailActionOrder;
    std::optional<Time> pinnedAt;
    Time createdAt;
    Time updatedAt;
    std::optional<Time> lastScannedAt;
    int64_t autoScanMinutes = 0;

    json::value toJSON() const;
};

// filter is placed between the join and GROUP BY ("" or "WHERE l.user_id = ?");
// it never comes from user input. One aggregate query for the counts.
Result<std::vector<LibraryRecord>> listLibrariesWithFilter(Conn& c, std::string_view filter, const SqlArgs& args);
// The aggregate listing statement with the filter text in place.
std::string libraryListingSQL(std::string_view filter);

struct LibraryThumbnail {
    std::string url;
    bool customized = false;
};
// The stored picture, else the cover of the most recently updated present video.
Result<LibraryThumbnail> listLibraryThumbnailURL(Conn& c, std::string_view rootPath, std::string_view storedPicture);

// ---- Scan bookkeeping --------------------------------------------------------

Result<int64_t> markLibraryMissingVideosNotSeenInJob(Conn& c, std::string_view root, int64_t jobID, const Time& now);
Result<int64_t> markLibraryMissingVideoFilesNotSeenInJob(Conn& c, std::string_view root, int64_t jobID, const Time& now);
Result<std::vector<std::string>> listLibraryVideoCodesNotSeenInJob(Conn& c, std::string_view root, int64_t jobID);
Status touchLibraryScan(Conn& c, std::string_view root, const Time& now);

// ---- Ownership, creation, known user names -----------------------------------

// The kind of libraryPathConflictError; its details are LibraryPathConflict.
extern const ErrorKind kErrLibraryPathConflict;  // "library path conflicts with existing library"
// The kind of "library not found: <root>": no row, or (for a user) another
// owner's row.
extern const ErrorKind kErrLibraryNotFound;
struct LibraryPathConflict {
    std::string path;
    std::string existingPath;
    int64_t existingOwnerUserID = 0;
};
// "library path <root> conflicts with existing library <existing>", matchable with
// err.is(kErrLibraryPathConflict) and err.as<LibraryPathConflict>().
Error libraryPathConflictError(LibraryPathConflict conflict);

struct LibraryOwner {
    int64_t userID = 0;
    bool found = false;
};
Result<LibraryOwner> lookupLibraryOwnerID(Conn& c, std::string_view root);
// User id <= 0 is the unscoped view used inside the server.
Result<bool> libraryOwnedByUser(Conn& c, std::string_view root, int64_t userID);
Result<std::vector<LibraryRecord>> listLibrariesForUser(Conn& c, int64_t userID);

// existed stays meaningful next to an error: another owner's row reports
// existed plus "library not found: <root>". Other errors: libraryPathConflictError,
// store failures (existed false).
struct PreparedLibrary {
    bool existed = false;
    std::optional<Error> err;
};
PreparedLibrary prepareLibraryForUserWithUsername(Conn& c, std::string_view root, int64_t userID,
                                                  std::string_view username, const Time& now);
Status upsertLibraryForUserWithUsername(Conn& c, std::string_view root, int64_t userID, std::string_view username,
                                        const Time& now);
// Called before every scan. A missing row or an ownerless row fails with
// "library not found: <root>"; rows are never created here for some account.
Status touchOwnedLibrary(Conn& c, std::string_view root, const Time& now);

struct OverlappingLibrary {
    std::string existingPath;
    int64_t ownerUserID = 0;
};
Result<std::optional<OverlappingLibrary>> findOverlappingLibraryPathForOtherUser(Conn& c, std::string_view root,
                                                                                 int64_t userID);
Result<std::vector<std::string>> listNestedLibraryPaths(Conn& c, std::string_view root);

// Called by the session operations; nothing happens for user ids <= 0 or
// for blank names. Each leases its own connection.
Status rememberKnownUsername(Db& db, int64_t userID, std::string_view username, const Time& now);
Result<std::string> lookupKnownUsername(Db& db, int64_t userID);
Status syncLibraryOwnerUsernameForUser(Db& db, int64_t userID, std::string_view username);
Result<std::string> lookupLibraryOwnerUsername(Db& db, std::string_view root);
std::string resolveLibraryOwnerUsername(Db& db, std::string_view root, int64_t ownerUserID);

std::string otherLibraryOwnerMessage(Db& db, std::string_view root, int64_t ownerUserID);
std::string overlappingLibraryOwnerMessage(Db& db, int64_t ownerUserID, std::string_view existingPath);

// ---- Preferences -------------------------------------------------------------

std::vector<std::string> normalizeStringList(const std::vector<std::string>& items);
std::vector<std::string> parseLibraryDetailActionOrder(std::string_view stored);
std::optional<std::vector<int64_t>> parseLibraryVideoTagFilterIDs(std::string_view stored);
std::optional<std::vector<int64_t>> parseLibraryVideoTaggedGroupFilterIDs(std::string_view stored);
std::optional<std::vector<int64_t>> parseLibraryVideoUntaggedGroupFilterIDs(std::string_view stored);
// 0, 5 or 10; else "自动扫描间隔只支持 0、5、10 分钟".
Result<int64_t> parseAutoScanIntervalMinutes(int64_t minutes);
// "单图模式", "缩略图模式", "极简模式", "海报模式" for single, grid, minimal,
// poster; any other name reads as grid.
std::string libraryThumbnailModeLabel(std::string_view mode);
// "每 5 分钟", "每 10 分钟", else "已关闭".
std::string autoScanIntervalLabel(int64_t minutes);

Result<bool> togglePinnedLibrary(Conn& c, std::string_view root);
Result<bool> toggleHiddenLibrary(Conn& c, std::string_view root);
Result<int64_t> setLibraryAutoScanMinutes(Conn& c, std::string_view root, int64_t minutes);
Result<std::string> setLibraryThumbnailMode(Conn& c, std::string_view root, std::string_view mode);
// Returns the path stored before.
Result<std::string> setLibraryThumbnailPath(Conn& c, std::string_view root, std::string_view relativePath);
Status setLibraryDisplayName(Conn& c, std::string_view root, std::string_view name);
Result<std::vector<std::string>> setLibraryDetailActionOrder(Conn& c, std::string_view root,
                                                             const std::vector<std::string>& actionIDs);
Result<int64_t> setLibraryDetailActionOrderForUser(Conn& c, int64_t userID, const std::vector<std::string>& actionIDs);

struct VideoSortPreference {
    std::string sort;
    std::string direction;
};
Result<VideoSortPreference> setLibraryVideoSortPreference(Conn& c, std::string_view root, std::string_view sort,
                                                          std::string_view direction);

struct VideoTagFilterPreference {
    std::vector<int64_t> tagIDs;
    std::vector<int64_t> taggedGroupIDs;
    std::vector<int64_t> untaggedGroupIDs;
};
Result<VideoTagFilterPreference> setLibraryVideoTagFilterPreference(Conn& c, std::string_view root,
                                                                    const std::vector<int64_t>& tagIDs,
                                                                    const std::vector<int64_t>& taggedGroupIDs,
                                                                    const std::vector<int64_t>& untaggedGroupIDs);

struct VideoThresholdFilterPreference {
    int64_t fileSize = 0;
    std::string fileSizeCompare;
    int duration = 0;
    std::string durationCompare;
    int resolution = 0;
    std::string resolutionCompare;
};
Result<VideoThresholdFilterPreference> setLibraryVideoThresholdFilterPreference(
    Conn& c, std::string_view root, int64_t fileSize, std::string_view fileSizeCompare, int64_t duration,
    std::string_view durationCompare, int64_t resolution, std::string_view resolutionCompare);

// ---- Deletion ----------------------------------------------------------------

// Folders (relative to the thumbnails directory, forward slashes) that a
// deletion leaves for its caller to remove from disk.
struct DeletedLibraryAssets {
    std::vector<std::string> thumbnailDirs;
    std::vector<std::string> captureDirs;
    std::vector<std::string> gifDirs;
    std::vector<std::string> clipDirs;
    std::vector<std::string> transcodeDirs;
    std::string customThumbnailPath;
};

// A delete of the library's rows in the tables of a folder above the store,
// run by the deletion inside its transaction (tx) with the normalised root.
using LibraryRowsDelete = std::function<Status(Conn& tx, const std::string& libraryPath)>;

// Removes the library and its rows (quarantine records stay) in one
// transaction, repeated while SQLite reports busy or locked. ownerDeletes
// run in that transaction in their order, after the job rows and before the
// videos and the library row; one that fails rolls the whole deletion back.
Result<DeletedLibraryAssets> deleteLibrary(Db& db, std::string_view root,
                                           const std::vector<LibraryRowsDelete>& ownerDeletes);
Result<DeletedLibraryAssets> deleteLibraryOnce(Db& db, std::string_view root,
                                               const std::vector<LibraryRowsDelete>& ownerDeletes);
// Up to 8 attempts with 250 ms pauses after busy/locked failures.
Result<DeletedLibraryAssets> retryDeleteLibraryOperation(const std::function<Result<DeletedLibraryAssets>()>& op);

}  // namespace selvane::store
