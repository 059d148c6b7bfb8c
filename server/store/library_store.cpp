/*
 * Manages the libraries table and the rows tied to it: a listing joined with video counts and
 * sizes plus a resolved picture, ownership lookup and creation with an overlap check against other
 * users' roots, remembered usernames, per-library preference setters, scan bookkeeping, and
 * deletion. The listing builds its SQL from a fixed select plus a caller's filter and reads raw
 * columns inside a guard. It then parses times and normalizes stored preference text, so odd
 * stored values read as defaults. Creation runs owner lookup, overlap check and upsert in that
 * order. Deletion first gathers the asset folders a library's rows name, then deletes those rows
 * in one transaction, retried while SQLite reports busy or locked.
 */
#include "store/library_store.hpp"

#include <chrono>
#include <set>
#include <thread>
#include <unordered_set>

#include <fmt/format.h>

#include "store/video_filter_parse.hpp"
#include "core/library_paths.hpp"
#include "core/text.hpp"
#include "store/compact_strings.hpp"
#include "store/schema.hpp"
#include "store/settings_store.hpp"
#include "store/row_reader.hpp"

namespace selvane::store {

namespace {

// Produces UTC RFC 3339 text with nanoseconds, the form the listing parses back from created_at
// and updated_at.
std::string stamp(const Time& t) { return t.utc().rfc3339Nano(); }

// The message names root exactly as passed, without normalizing it.
Error libraryNotFound(std::string_view root) { return Error(fmt::format("library not found: {}", root)); }

// Maps stored numbers to names. 1 and any unknown number read as "grid", so a stored 7 lists as
// grid.
std::string thumbnailModeName(int64_t mode) {
    switch (mode) {
        case 0: return "single";
        case 2: return "minimal";
        case 3: return "poster";
        default: return "grid";
    }
}

// Trims, then matches exactly. "grid", "" and any other name give 1, so a round trip through
// thumbnailModeName always yields one of the four names.
int64_t thumbnailModeNumber(std::string_view name) {
    auto t = trimView(name);
    if (t == "single") return 0;
    if (t == "minimal") return 2;
    if (t == "poster") return 3;
    return 1;
}

// Keeps NULL apart from empty text, so the listing can tell a never-set time from a blank one.
std::optional<std::string> nullableText(const SQLite::Column& col) {
    if (col.isNull()) return std::nullopt;
    return col.getString();
}

// Blank or invalid text gives nullopt, and JSON null gives an empty list. Elements must be
// integers or null, and only positive first-seen ids are kept, so [4, null, 4, 9] gives {4, 9}.
std::optional<std::vector<int64_t>> parseLibraryIDList(std::string_view stored) {
    auto t = trimView(stored);
    if (t.empty()) return std::nullopt;
    auto v = parseJSON(t);
    if (!v) return std::nullopt;
    if (v->is_null()) return std::vector<int64_t>{};
    if (!v->is_array()) return std::nullopt;
    std::vector<int64_t> out;
    std::unordered_set<int64_t> seen;
    for (const auto& e : v->get_array()) {
        int64_t id = 0;
        if (e.is_int64()) {
            id = e.get_int64();
        } else if (e.is_uint64()) {
            return std::nullopt;  // beyond int64
        } else if (!e.is_null()) {
            return std::nullopt;
        }
        if (id > 0 && seen.insert(id).second) out.push_back(id);
    }
    return out;
}

// Caller ids get the same filter as stored ones: {0, 8, 8, 3} becomes {8, 3}.
std::vector<int64_t> cleanIDList(const std::vector<int64_t>& ids) {
    std::vector<int64_t> out;
    std::unordered_set<int64_t> seen;
    for (auto id : ids)
        if (id > 0 && seen.insert(id).second) out.push_back(id);
    return out;
}

// Writes the ids in their given order with no filtering, so callers clean the list first.
json::value idListJSON(const std::vector<int64_t>& ids) {
    json::array a;
    for (auto id : ids) a.emplace_back(id);
    return a;
}

// "[]" is the fallback when encoding fails.
std::string encodeIDList(const std::vector<int64_t>& ids) { return encodeJSON(idListJSON(ids)).value_or("[]"); }

// One UPDATE on a single library row; zero matched rows is "library not found".
Status updateOneLibrary(Conn& c, std::string_view root, std::string_view sql, const SqlArgs& args,
                        std::string_view failContext) {
    // The guard turns a SQLite exception into an error carrying failContext, and exec returns the
    // changed-row count.
    auto changed = sqlGuard(failContext, [&] {
        SQLite::Statement q(c.sql(), std::string(sql));
        bindSqlArgs(q, args);
        return q.exec();
    });
    if (!changed) return fail(changed.error());
    if (*changed == 0) return fail(libraryNotFound(root));
    return ok();
}

// One column of the library row at path; nullopt when there is no row.
// column is a constant of this file, never user input.
template <class T>
Result<std::optional<T>> readLibraryColumn(Conn& c, const std::string& path, std::string_view column,
                                           std::string_view context) {
    // There are two layers: the Result carries a query error, and the optional is empty when no
    // row matches path. column is spliced into the SQL text, while path is bound as a parameter.
    return sqlGuard(context, [&]() -> std::optional<T> {
        SQLite::Statement q(c.sql(), fmt::format("SELECT {} FROM libraries WHERE root_path = ?", column));
        q.bind(1, path);
        if (!q.executeStep()) return std::nullopt;
        return static_cast<T>(q.getColumn(0));
    });
}

// The folder part of an asset path with forward slashes; "" when none.
std::string assetFolder(std::string_view relativePath) {
    // Both slash kinds count as separators, and backslashes become forward slashes before
    // cleanPath. A bare file name such as a.png has no separator and yields "".
    std::string p = trim(relativePath);
    auto sep = p.find_last_of("/\\");
    if (sep == std::string::npos) return "";
    std::string dir = replaceAll(p.substr(0, sep), "\\", "/");
    dir = cleanPath(dir);
    if (dir == ".") return "";
    return dir;
}

// One text column per row; what: e.g. "capture path" -> "query capture paths
// for <root>", "scan capture path for <root>", "iterate capture paths for <root>".
template <class AddFn>
Status collectRows(Conn& c, std::string_view sql, std::string_view root, std::string_view what, AddFn add) {
    // The SQL must have exactly one placeholder, which gets root. The query and iterate contexts
    // pluralize what by appending "s".
    videodetail::RowContexts ctx{fmt::format("query {}s for {}", what, root), fmt::format("scan {} for {}", what, root),
                                 fmt::format("iterate {}s for {}", what, root)};
    return videodetail::eachRow(c, std::string(sql), {std::string(root)}, ctx, [&](SQLite::Statement& q) -> Status {
        add(q.getColumn(0).getString());
        return ok();
    });
}

}  // namespace

// ---- Listing ---------------------------------------------------------------

json::value LibraryRecord::toJSON() const {
    // rootPath, the counts, the flags, thumbnailMode, both timestamps and autoScanMinutes are
    // always written. userId and the threshold numbers are left out when zero, and text fields
    // when empty.
    json::object o;
    o["rootPath"] = rootPath;
    putOmitZero(o, "userId", userID);
    putOmitEmpty(o, "displayName", displayName);
    o["videoCount"] = videoCount;
    o["totalBytes"] = totalBytes;
    putOmitEmpty(o, "thumbnailUrl", thumbnailURL);
    o["thumbnailCustomized"] = thumbnailCustomized;
    o["isHidden"] = isHidden;
    o["isPinned"] = isPinned;
    o["isDefault"] = isDefault;
    o["thumbnailMode"] = thumbnailMode;
    putOmitEmpty(o, "videoSort", videoSort);
    putOmitEmpty(o, "videoSortDirection", videoSortDirection);
    // Id lists appear only when parsed and non-empty, so an unparseable stored list and an empty
    // one give the same JSON.
    if (videoTagFilterIDs && !videoTagFilterIDs->empty()) o["videoTagFilterIds"] = idListJSON(*videoTagFilterIDs);
    if (videoTaggedGroupFilterIDs && !videoTaggedGroupFilterIDs->empty())
        o["videoTaggedGroupFilterIds"] = idListJSON(*videoTaggedGroupFilterIDs);
    if (videoUntaggedGroupFilterIDs && !videoUntaggedGroupFilterIDs->empty())
        o["videoUntaggedGroupFilterIds"] = idListJSON(*videoUntaggedGroupFilterIDs);
    putOmitZero(o, "videoFileSizeFilter", videoFileSizeFilter);
    putOmitEmpty(o, "videoFileSizeFilterCompare", videoFileSizeFilterCompare);
    putOmitZero(o, "videoDurationFilter", static_cast<int64_t>(videoDurationFilter));
    putOmitEmpty(o, "videoDurationFilterCompare", videoDurationFilterCompare);
    putOmitZero(o, "videoResolutionFilter", static_cast<int64_t>(videoResolutionFilter));
    putOmitEmpty(o, "videoResolutionFilterCompare", videoResolutionFilterCompare);
    if (!detailActionOrder.empty()) o["detailActionOrder"] = stringList(detailActionOrder);
    // pinnedAt and lastScannedAt are written only when present.
    if (pinnedAt) o["pinnedAt"] = timeJSON(*pinnedAt);
    o["createdAt"] = timeJSON(createdAt);
    o["updatedAt"] = timeJSON(updatedAt);
    if (lastScannedAt) o["lastScannedAt"] = timeJSON(*lastScannedAt);
    o["autoScanMinutes"] = autoScanMinutes;
    return o;
}

std::string libraryListingSQL(std::string_view filter) {
    // The LEFT JOIN, with v.missing = 0 inside its ON clause, keeps libraries that have no present
    // videos. For those, COUNT(v.id) is 0 and COALESCE turns the NULL sum into 0.
    std::string sql = appendVideoQuarantineExclusion(
        "SELECT l.root_path, l.user_id, l.display_name, COALESCE(COUNT(v.id), 0), COALESCE(SUM(v.file_size), 0),"
        " l.thumbnail_path, l.detail_action_order, l.video_sort, l.video_sort_direction,"
        " l.video_tag_filter_ids, l.video_tagged_group_filter_ids, l.video_untagged_group_filter_ids,"
        " l.video_file_size_filter, l.video_file_size_filter_compare, l.video_duration_filter,"
        " l.video_duration_filter_compare, l.video_resolution_filter, l.video_resolution_filter_compare,"
        " l.auto_scan_minutes, l.is_hidden, l.is_pinned, l.is_default, l.thumbnail_mode, l.pinned_at,"
        " l.created_at, l.updated_at, l.last_scanned_at"
        " FROM libraries l"
        " LEFT JOIN videos v ON v.library_path = l.root_path AND v.missing = 0",
        "v");
    // The filter text is spliced in as given before GROUP BY. Callers pass fixed SQL with
    // placeholders and supply values through args.
    sql += " ";
    sql += filter;
    // Pinned rows come first, the latest pin time first. A blank pinned_at falls back to
    // updated_at, then created_at. Unpinned rows get NULL from the CASE, so they tie there and
    // sort by newest created_at, then by root path ascending.
    sql +=
        " GROUP BY l.id"
        " ORDER BY l.is_pinned DESC,"
        " CASE WHEN l.is_pinned <> 0 THEN COALESCE(NULLIF(TRIM(l.pinned_at), ''), l.updated_at, l.created_at) END DESC,"
        " l.created_at DESC, l.root_path ASC";
    return sql;
}

// Returns one record per library row the filter matches, in listing order. Any query, scan or
// time-parse error stops the whole listing.
Result<std::vector<LibraryRecord>> listLibrariesWithFilter(Conn& c, std::string_view filter, const SqlArgs& args) {
    std::string sql = libraryListingSQL(filter);

    std::unique_ptr<SQLite::Statement> q;
    // Preparing and binding run inside the guard, so a bad statement or bind comes back as an
    // error instead of an exception.
    auto prepared = sqlGuard("query libraries", [&] {
        q = std::make_unique<SQLite::Statement>(c.sql(), sql);
        bindSqlArgs(*q, args);
    });
    if (!prepared) return fail(prepared.error());

    // Raw column values are captured first, then converted outside the SQL guard so each
    // conversion can report its own error.
    struct Row {
        LibraryRecord rec;
        std::string thumbnailPath, detailOrder, videoSort, videoSortDirection, tagIDs, taggedIDs, untaggedIDs;
        int64_t sizeFilter = 0, durationFilter = 0, resolutionFilter = 0, thumbnailMode = 1;
        std::string sizeCompare, durationCompare, resolutionCompare, createdAt, updatedAt;
        std::optional<std::string> pinnedAt, lastScannedAt;
    };

    std::vector<LibraryRecord> out;
    while (true) {
        // Each step is guarded on its own, and a false step result means the rows are exhausted.
        auto step = sqlGuard("iterate library rows", [&] { return q->executeStep(); });
        if (!step) return fail(step.error());
        if (!*step) break;
        // Column indexes follow the SELECT list in libraryListingSQL, so adding or moving a column
        // there means renumbering here.
        auto scanned = sqlGuard("scan library row", [&] {
            Row r;
            r.rec.rootPath = q->getColumn(0).getString();
            r.rec.userID = q->getColumn(1).getInt64();
            r.rec.displayName = trim(q->getColumn(2).getString());
            r.rec.videoCount = q->getColumn(3).getInt64();
            r.rec.totalBytes = q->getColumn(4).getInt64();
            r.thumbnailPath = q->getColumn(5).getString();
            r.detailOrder = q->getColumn(6).getString();
            r.videoSort = q->getColumn(7).getString();
            r.videoSortDirection = q->getColumn(8).getString();
            r.tagIDs = q->getColumn(9).getString();
            r.taggedIDs = q->getColumn(10).getString();
            r.untaggedIDs = q->getColumn(11).getString();
            r.sizeFilter = q->getColumn(12).getInt64();
            r.sizeCompare = q->getColumn(13).getString();
            r.durationFilter = q->getColumn(14).getInt64();
            r.durationCompare = q->getColumn(15).getString();
            r.resolutionFilter = q->getColumn(16).getInt64();
            r.resolutionCompare = q->getColumn(17).getString();
            r.rec.autoScanMinutes = q->getColumn(18).getInt64();
            r.rec.isHidden = q->getColumn(19).getInt64() != 0;
            r.rec.isPinned = q->getColumn(20).getInt64() != 0;
            r.rec.isDefault = q->getColumn(21).getInt64() != 0;
            r.thumbnailMode = q->getColumn(22).getInt64();
            r.pinnedAt = nullableText(q->getColumn(23));
            r.createdAt = q->getColumn(24).getString();
            r.updatedAt = q->getColumn(25).getString();
            r.lastScannedAt = nullableText(q->getColumn(26));
            return r;
        });
        if (!scanned) return fail(scanned.error());
        Row& r = *scanned;
        LibraryRecord& rec = r.rec;

        // created_at and updated_at must parse. A failure names the library root and quotes the
        // stored text.
        auto created = Time::parse(r.createdAt);
        if (!created)
            return fail(wrap(fmt::format("parse library created_at for {}", rec.rootPath),
                             Error(fmt::format("parsing time {} as RFC 3339", quoteGo(r.createdAt)))));
        rec.createdAt = *created;
        auto updated = Time::parse(r.updatedAt);
        if (!updated)
            return fail(wrap(fmt::format("parse library updated_at for {}", rec.rootPath),
                             Error(fmt::format("parsing time {} as RFC 3339", quoteGo(r.updatedAt)))));
        rec.updatedAt = *updated;
        // last_scanned_at and pinned_at are optional: NULL stays absent, and an unparsable value
        // does not fail the listing.
        if (r.lastScannedAt) rec.lastScannedAt = Time::parse(*r.lastScannedAt);
        // A pinned_at of only spaces counts as absent, and the text is trimmed before parsing.
        if (r.pinnedAt && !isBlank(*r.pinnedAt)) rec.pinnedAt = Time::parse(trimView(*r.pinnedAt));

        // This runs a separate query for each library without a custom picture, while the listing
        // statement is still being stepped.
        auto thumb = listLibraryThumbnailURL(c, rec.rootPath, r.thumbnailPath);
        if (!thumb) return fail(thumb.error());
        rec.thumbnailURL = thumb->url;
        rec.thumbnailCustomized = thumb->customized;

        // Stored preferences are normalized on read, so an odd stored value shows as its default
        // instead of failing the listing.
        rec.thumbnailMode = thumbnailModeName(r.thumbnailMode);
        std::string sort = normalizeVideoSort(r.videoSort);
        rec.videoSort = sort;
        rec.videoSortDirection = normalizeVideoSortDirection(r.videoSortDirection, sort);
        rec.videoTagFilterIDs = parseLibraryVideoTagFilterIDs(r.tagIDs);
        rec.videoTaggedGroupFilterIDs = parseLibraryVideoTaggedGroupFilterIDs(r.taggedIDs);
        rec.videoUntaggedGroupFilterIDs = parseLibraryVideoUntaggedGroupFilterIDs(r.untaggedIDs);
        rec.videoFileSizeFilter = parseVideoFileSizeFilter(std::to_string(r.sizeFilter));
        rec.videoFileSizeFilterCompare = normalizeVideoFilterComparison(r.sizeCompare);
        rec.videoDurationFilter = parseVideoDurationFilter(std::to_string(r.durationFilter));
        rec.videoDurationFilterCompare = normalizeVideoFilterComparison(r.durationCompare);
        rec.videoResolutionFilter = parseVideoResolutionFilter(std::to_string(r.resolutionFilter));
        rec.videoResolutionFilterCompare = normalizeVideoFilterComparison(r.resolutionCompare);
        rec.detailActionOrder = parseLibraryDetailActionOrder(r.detailOrder);
        out.push_back(std::move(rec));
    }
    return out;
}

// A custom picture wins and is marked customized. Otherwise the picture comes from the most
// recently updated present video, with the higher id breaking ties. No usable path gives an empty
// LibraryThumbnail.
Result<LibraryThumbnail> listLibraryThumbnailURL(Conn& c, std::string_view rootPath, std::string_view storedPicture) {
    if (!isBlank(storedPicture)) return LibraryThumbnail{thumbnailURL(storedPicture), true};
    // Built once: the listing runs this for every library without a picture.
    static const std::string sql =
        appendVideoQuarantineExclusion("SELECT " + preferredThumbnailRelativePathExpr("v") +
                                           " FROM videos v WHERE v.library_path = ? AND v.missing = 0",
                                       "v") +
        " ORDER BY v.updated_at DESC, v.id DESC LIMIT 1";
    // No row and a NULL column both come back as an empty string, which the blank check below
    // turns into an empty result.
    auto rel = sqlGuard(fmt::format("query thumbnail for library {}", rootPath), [&]() -> std::string {
        SQLite::Statement q(c.sql(), sql);
        q.bind(1, std::string(rootPath));
        if (!q.executeStep() || q.getColumn(0).isNull()) return "";
        return q.getColumn(0).getString();
    });
    if (!rel) return fail(rel.error());
    if (isBlank(*rel)) return LibraryThumbnail{};
    return LibraryThumbnail{thumbnailURL(*rel), false};
}

// ---- Scan bookkeeping --------------------------------------------------------

namespace {

Result<int64_t> markMissingNotSeen(Conn& c, std::string_view table, std::string_view what, std::string_view root,
                                   int64_t jobID, const Time& now) {
    // An empty normalized root, or a job id of 0 or below, returns 0 before any SQL is built.
    // table is inserted by format and comes only from the two wrappers below.
    std::string path = normalizeLibraryRootPath(root);
    if (path.empty() || jobID <= 0) return 0;
    return sqlGuard(fmt::format("mark unseen {} missing for {} with job {}", what, path, jobID), [&]() -> int64_t {
        SQLite::Statement q(c.sql(), fmt::format("UPDATE {} SET missing = 1, missing_marked_at = ?"
                                                 " WHERE library_path = ? AND missing = 0 AND last_scan_job_id <> ?",
                                                 table));
        q.bind(1, stamp(now));
        q.bind(2, path);
        q.bind(3, static_cast<int64_t>(jobID));
        return q.exec();
    });
}

}  // namespace

Result<int64_t> markLibraryMissingVideosNotSeenInJob(Conn& c, std::string_view root, int64_t jobID, const Time& now) {
    return markMissingNotSeen(c, "videos", "videos", root, jobID, now);
}

Result<int64_t> markLibraryMissingVideoFilesNotSeenInJob(Conn& c, std::string_view root, int64_t jobID,
                                                         const Time& now) {
    return markMissingNotSeen(c, "video_files", "video files", root, jobID, now);
}

// Uses the same row selection as the marking update, ordered by code, so it only reports rows not
// yet marked missing.
Result<std::vector<std::string>> listLibraryVideoCodesNotSeenInJob(Conn& c, std::string_view root, int64_t jobID) {
    std::string path = normalizeLibraryRootPath(root);
    if (path.empty() || jobID <= 0) return std::vector<std::string>{};
    std::vector<std::string> codes;
    videodetail::RowContexts ctx{fmt::format("query unseen videos for {} with job {}", path, jobID),
                                 fmt::format("scan unseen video for {} with job {}", path, jobID),
                                 fmt::format("iterate unseen videos for {} with job {}", path, jobID)};
    auto s = videodetail::eachRow(c,
                                  "SELECT unique_code FROM videos WHERE library_path = ? AND missing = 0"
                                  " AND last_scan_job_id <> ? ORDER BY unique_code ASC",
                                  {path, SqlArg(jobID)}, ctx, [&](SQLite::Statement& q) -> Status {
                                      codes.push_back(q.getColumn(0).getString());
                                      return ok();
                                  });
    if (!s) return fail(s.error());
    return compactSortedStrings(codes);
}

// Zero changed rows still returns ok; a missing root is not reported.
Status touchLibraryScan(Conn& c, std::string_view root, const Time& now) {
    std::string path = normalizeLibraryRootPath(root);
    std::string t = stamp(now);
    return sqlGuard(fmt::format("update last scan for {}", path), [&] {
        SQLite::Statement q(c.sql(), "UPDATE libraries SET updated_at = ?, last_scanned_at = ? WHERE root_path = ?");
        q.bind(1, t);
        q.bind(2, t);
        q.bind(3, path);
        q.exec();
    });
}

// ---- Ownership, creation, known user names -----------------------------------

const ErrorKind kErrLibraryPathConflict{"library path conflicts with existing library"};

// The base error carries the conflict kind and the conflict detail. The text is formatted before
// conflict is moved into the detail, and the returned error wraps the base as its cause.
Error libraryPathConflictError(LibraryPathConflict conflict) {
    Error base(kErrLibraryPathConflict.name, &kErrLibraryPathConflict);
    std::string text = fmt::format("library path {} conflicts with existing library {}", conflict.path,
                                   conflict.existingPath);
    base.setDetail(std::move(conflict));
    return Error::withCause(std::move(text), std::move(base));
}

// found is false when no row has the normalized root. A found row may still carry a user id of 0
// or below.
Result<LibraryOwner> lookupLibraryOwnerID(Conn& c, std::string_view root) {
    std::string path = normalizeLibraryRootPath(root);
    return sqlGuard(fmt::format("read library owner for {}", path), [&] {
        SQLite::Statement q(c.sql(), "SELECT user_id FROM libraries WHERE root_path = ?");
        q.bind(1, path);
        if (!q.executeStep()) return LibraryOwner{};
        return LibraryOwner{q.getColumn(0).getInt64(), true};
    });
}

// A missing row is owned only by a caller id of 0 or below. A caller id of 0 or below owns any row
// with a positive owner, and a positive caller owns only its own rows. Example: owner 5 with
// caller 5 gives true; owner 0 with caller 0 gives false.
Result<bool> libraryOwnedByUser(Conn& c, std::string_view root, int64_t userID) {
    auto owner = lookupLibraryOwnerID(c, root);
    if (!owner) return fail(owner.error());
    if (!owner->found) return userID <= 0;
    if (userID <= 0) return owner->userID >= 1;
    return owner->userID >= 1 && owner->userID == userID;
}

// A user id of 0 or below gets every library; a positive id gets only rows with that user_id.
Result<std::vector<LibraryRecord>> listLibrariesForUser(Conn& c, int64_t userID) {
    if (userID <= 0) return listLibrariesWithFilter(c, "", {});
    return listLibrariesWithFilter(c, "WHERE l.user_id = ?", {SqlArg(userID)});
}

// The first field tells whether a row already existed. For an existing row, a matching owner gives
// no error and any other owner gives not-found. With no row, an overlapping library of another
// user gives the path-conflict error; otherwise the row is created, and a creation error comes
// back with false.
PreparedLibrary prepareLibraryForUserWithUsername(Conn& c, std::string_view root, int64_t userID,
                                                  std::string_view username, const Time& now) {
    std::string path = normalizeLibraryRootPath(root);
    auto owner = lookupLibraryOwnerID(c, path);
    if (!owner) return {false, owner.error()};
    if (owner->found) {
        if (owner->userID == userID) return {true, std::nullopt};
        return {true, libraryNotFound(path)};
    }
    auto overlap = findOverlappingLibraryPathForOtherUser(c, path, userID);
    if (!overlap) return {false, overlap.error()};
    if (*overlap) {
        return {false, libraryPathConflictError({path, (*overlap)->existingPath, (*overlap)->ownerUserID})};
    }
    if (auto s = upsertLibraryForUserWithUsername(c, path, userID, username, now); !s) return {false, s.error()};
    return {false, std::nullopt};
}

// For a root already present, the row keeps its user_id and created_at. owner_username is replaced
// only by a non-empty new name, and updated_at always moves.
Status upsertLibraryForUserWithUsername(Conn& c, std::string_view root, int64_t userID, std::string_view username,
                                        const Time& now) {
    std::string path = normalizeLibraryRootPath(root);
    std::string name = trim(username);
    std::string t = stamp(now);
    return sqlGuard(fmt::format("upsert library {}", path), [&] {
        SQLite::Statement q(c.sql(),
                            "INSERT INTO libraries (root_path, user_id, owner_username, created_at, updated_at)"
                            " VALUES (?, ?, ?, ?, ?)"
                            " ON CONFLICT(root_path) DO UPDATE SET"
                            " owner_username = CASE WHEN excluded.owner_username <> '' THEN excluded.owner_username"
                            " ELSE libraries.owner_username END,"
                            " updated_at = excluded.updated_at");
        q.bind(1, path);
        q.bind(2, static_cast<int64_t>(userID));
        q.bind(3, name);
        q.bind(4, t);
        q.bind(5, t);
        q.exec();
    });
}

Status touchOwnedLibrary(Conn& c, std::string_view root, const Time& now) {
    std::string path = normalizeLibraryRootPath(root);
    auto owner = lookupLibraryOwnerID(c, path);
    if (!owner) return fail(owner.error());
    // A scan never creates a row: handing the folder to some account (id 1)
    // would give it away. A deleted or ownerless library fails the scan.
    if (!owner->found || owner->userID <= 0) return fail(libraryNotFound(path));
    // Zero changed rows is not checked here, since the owner lookup just found the row.
    return sqlGuard(fmt::format("touch library {}", path), [&] {
        SQLite::Statement q(c.sql(), "UPDATE libraries SET updated_at = ? WHERE root_path = ?");
        q.bind(1, stamp(now));
        q.bind(2, path);
        q.exec();
    });
}

// Scans the full listing, so each call also runs the per-library thumbnail query. Rows with the
// same path or the same user are skipped. The first remaining root that contains the path or sits
// inside it is returned, such as /media against /media/tv in either order.
Result<std::optional<OverlappingLibrary>> findOverlappingLibraryPathForOtherUser(Conn& c, std::string_view root,
                                                                                 int64_t userID) {
    std::string path = normalizeLibraryRootPath(root);
    if (path.empty()) return std::optional<OverlappingLibrary>{};
    auto libs = listLibrariesWithFilter(c, "", {});
    if (!libs) return fail(libs.error());
    for (const auto& lib : *libs) {
        std::string existing = normalizeLibraryRootPath(lib.rootPath);
        if (existing.empty() || existing == path || lib.userID == userID) continue;
        if (isSameOrNestedLibraryPath(existing, path) || isSameOrNestedLibraryPath(path, existing)) {
            return std::optional<OverlappingLibrary>(OverlappingLibrary{existing, lib.userID});
        }
    }
    return std::optional<OverlappingLibrary>{};
}

// Collects every stored root and leaves the nesting test to compactNestedLibraryPaths. An empty
// normalized root gives an empty list without querying.
Result<std::vector<std::string>> listNestedLibraryPaths(Conn& c, std::string_view root) {
    std::string path = normalizeLibraryRootPath(root);
    if (path.empty()) return std::vector<std::string>{};
    auto libs = listLibrariesWithFilter(c, "", {});
    if (!libs) return fail(libs.error());
    std::vector<std::string> roots;
    roots.reserve(libs->size());
    for (const auto& lib : *libs) roots.push_back(lib.rootPath);
    return compactNestedLibraryPaths(path, roots);
}

namespace {

// Usernames live in the app settings under one key per user id; user 7 uses known_username.user.7.
std::string knownUsernameKey(int64_t userID) { return fmt::format("known_username.user.{}", userID); }

}  // namespace

// A null db, a user id of 0 or below, or a blank name is a silent success. The write is skipped
// when the stored value, once trimmed, already equals the name.
Status rememberKnownUsername(Db* db, int64_t userID, std::string_view username, const Time& now) {
    std::string name = trim(username);
    if (!db || userID <= 0 || name.empty()) return ok();
    auto ctx = fmt::format("remember known username for user {}", userID);
    auto c = db->conn();
    if (!c) return fail(wrap(ctx, c.error()));
    auto stored = loadAppSetting(*c, knownUsernameKey(userID));
    if (!stored) return fail(wrap(ctx, stored.error()));
    if (trim(*stored) == name) return ok();
    if (auto s = upsertAppSetting(*c, knownUsernameKey(userID), name, now); !s) return fail(wrap(ctx, s.error()));
    return ok();
}

// A null db, or a user id of 0 or below, gives an empty name without opening a connection. The
// stored value comes back trimmed.
Result<std::string> lookupKnownUsername(Db* db, int64_t userID) {
    if (!db || userID <= 0) return std::string();
    auto ctx = fmt::format("lookup known username for user {}", userID);
    auto c = db->conn();
    if (!c) return fail(wrap(ctx, c.error()));
    auto stored = loadAppSetting(*c, knownUsernameKey(userID));
    if (!stored) return fail(wrap(ctx, stored.error()));
    return trim(*stored);
}

// The count runs first with the same condition as the update, so the update is skipped when every
// row already matches. Stored names are compared trimmed, so " bob" counts as equal to "bob".
Status syncLibraryOwnerUsernameForUser(Db* db, int64_t userID, std::string_view username) {
    std::string name = trim(username);
    if (!db || userID <= 0 || name.empty()) return ok();
    auto ctx = fmt::format("sync library owner username for user {}", userID);
    auto c = db->conn();
    if (!c) return fail(wrap(ctx, c.error()));
    static constexpr const char* kCondition = " WHERE user_id = ? AND TRIM(COALESCE(owner_username, '')) <> ?";
    return sqlGuard(ctx, [&] {
        SQLite::Statement count(c->sql(), std::string("SELECT COUNT(*) FROM libraries") + kCondition);
        count.bind(1, static_cast<int64_t>(userID));
        count.bind(2, name);
        count.executeStep();
        if (count.getColumn(0).getInt64() == 0) return;
        // Placeholder order is the new name for SET, then the user id and the name for the shared
        // condition.
        SQLite::Statement upd(c->sql(), std::string("UPDATE libraries SET owner_username = ?") + kCondition);
        upd.bind(1, name);
        upd.bind(2, static_cast<int64_t>(userID));
        upd.bind(3, name);
        upd.exec();
    });
}

// Returns empty for a null db, an empty normalized root, or no row; a stored name comes back
// trimmed.
Result<std::string> lookupLibraryOwnerUsername(Db* db, std::string_view root) {
    std::string path = normalizeLibraryRootPath(root);
    if (!db || path.empty()) return std::string();
    auto ctx = fmt::format("read library owner username for {}", path);
    auto c = db->conn();
    if (!c) return fail(wrap(ctx, c.error()));
    return sqlGuard(ctx, [&]() -> std::string {
        SQLite::Statement q(c->sql(), "SELECT owner_username FROM libraries WHERE root_path = ?");
        q.bind(1, path);
        if (!q.executeStep()) return "";
        return trim(q.getColumn(0).getString());
    });
}

// The stored owner name wins. A failed or empty lookup falls back to the remembered username for
// the owner id, and a failure there gives an empty name.
std::string resolveLibraryOwnerUsername(Db* db, std::string_view root, int64_t ownerUserID) {
    if (auto stored = lookupLibraryOwnerUsername(db, root); stored && !stored->empty()) return *stored;
    auto known = lookupKnownUsername(db, ownerUserID);
    if (!known) return "";
    return trim(*known);
}

// There are three cases. An owner id of 0 or below gets a plain no-access message, and an owner
// with no resolvable name gets a message saying no name is recorded. Otherwise the message
// includes the name.
std::string otherLibraryOwnerMessage(Db* db, std::string_view root, int64_t ownerUserID) {
    if (ownerUserID <= 0) return "当前用户无权访问该视频库";
    std::string name = resolveLibraryOwnerUsername(db, root, ownerUserID);
    if (name.empty()) return "此视频库已经被其他用户创建，当前设备暂未记录其用户名";
    return fmt::format("此视频库已经被其他用户 {} 创建", name);
}

// A blank existing path gives a message without the path, chosen by whether the owner id is
// positive. With a path, an owner of 0 or below names no user, and a positive owner includes the
// resolved name when there is one.
std::string overlappingLibraryOwnerMessage(Db* db, int64_t ownerUserID, std::string_view existingPath) {
    std::string path = trim(existingPath);
    if (path.empty()) {
        if (ownerUserID <= 0) return "该目录与已有视频库存在包含关系，不能重复创建";
        return "该目录与其他用户的视频库存在包含关系，不能重复创建";
    }
    if (ownerUserID <= 0) return fmt::format("该目录与已有视频库{} 存在包含关系，不能重复创建", path);
    // The existing library's path serves as the root when looking up the owner name.
    std::string name = resolveLibraryOwnerUsername(db, path, ownerUserID);
    if (name.empty()) return fmt::format("该目录与其他用户的视频库{} 存在包含关系，不能重复创建", path);
    return fmt::format("该目录与 {} 的视频库{} 存在包含关系，不能重复创建", name, path);
}

// ---- Preferences -------------------------------------------------------------

std::vector<std::string> normalizeStringList(const std::vector<std::string>& items) {
    std::vector<std::string> out;
    std::set<std::string> seen;
    for (const auto& item : items) {
        std::string t = trim(item);
        if (t.empty() || !seen.insert(t).second) continue;
        out.push_back(std::move(t));
    }
    return out;
}

std::vector<std::string> parseLibraryDetailActionOrder(std::string_view stored) {
    auto t = trimView(stored);
    if (t.empty()) return {};
    auto v = parseJSON(t);
    if (!v) return {};
    if (v->is_null()) return {};
    if (!v->is_array()) return {};
    std::vector<std::string> items;
    for (const auto& e : v->get_array()) {
        if (e.is_null()) {
            items.emplace_back();
        } else if (e.is_string()) {
            items.emplace_back(e.get_string());
        } else {
            return {};
        }
    }
    return normalizeStringList(items);
}

std::optional<std::vector<int64_t>> parseLibraryVideoTagFilterIDs(std::string_view stored) {
    return parseLibraryIDList(stored);
}
std::optional<std::vector<int64_t>> parseLibraryVideoTaggedGroupFilterIDs(std::string_view stored) {
    return parseLibraryIDList(stored);
}
std::optional<std::vector<int64_t>> parseLibraryVideoUntaggedGroupFilterIDs(std::string_view stored) {
    return parseLibraryIDList(stored);
}

Result<int64_t> parseAutoScanIntervalMinutes(int64_t minutes) {
    if (minutes == 0 || minutes == 5 || minutes == 10) return minutes;
    return fail("自动扫描间隔只支持 0、5、10 分钟");
}

Result<bool> togglePinnedLibrary(Conn& c, std::string_view root) {
    std::string path(root);
    return withTx(
        c,
        [&](Conn& tx) -> Result<bool> {
            auto state = readLibraryColumn<int64_t>(tx, path, "is_pinned",
                                                    fmt::format("read pinned state for {}", path));
            if (!state) return fail(state.error());
            if (!*state) return fail(libraryNotFound(path));
            bool pinned = **state == 0;
            std::string now = stamp(Time::now());
            std::string sql = pinned
                                  ? "UPDATE libraries SET is_pinned = 1, updated_at = ?, pinned_at = ? WHERE root_path = ?"
                                  : "UPDATE libraries SET is_pinned = 0, updated_at = ?, pinned_at = NULL WHERE root_path = ?";
            SqlArgs args = pinned ? SqlArgs{now, now, path} : SqlArgs{now, path};
            if (auto s = updateOneLibrary(tx, path, sql, args, fmt::format("toggle pin library {}", path)); !s)
                return fail(s.error());
            return pinned;
        },
        "begin pin library transaction", fmt::format("commit pin library {}", path));
}

Result<bool> toggleHiddenLibrary(Conn& c, std::string_view root) {
    std::string path(root);
    return withTx(
        c,
        [&](Conn& tx) -> Result<bool> {
            auto state = readLibraryColumn<int64_t>(tx, path, "is_hidden",
                                                    fmt::format("read hidden state for {}", path));
            if (!state) return fail(state.error());
            if (!*state) return fail(libraryNotFound(path));
            bool hidden = **state == 0;
            if (auto s = updateOneLibrary(tx, path, "UPDATE libraries SET is_hidden = ? WHERE root_path = ?",
                                          {SqlArg(int64_t{hidden ? 1 : 0}), path},
                                          fmt::format("toggle hidden library {}", path));
                !s)
                return fail(s.error());
            return hidden;
        },
        "begin hide library transaction", fmt::format("commit hide library {}", path));
}

Result<int64_t> setLibraryAutoScanMinutes(Conn& c, std::string_view root, int64_t minutes) {
    auto valid = parseAutoScanIntervalMinutes(minutes);
    if (!valid) return fail(valid.error());
    std::string path(root);
    if (auto s = updateOneLibrary(c, path, "UPDATE libraries SET auto_scan_minutes = ?, updated_at = ? WHERE root_path = ?",
                                  {SqlArg(*valid), stamp(Time::now()), path},
                                  fmt::format("set auto scan minutes for {}", path));
        !s)
        return fail(s.error());
    return *valid;
}

Result<std::string> setLibraryThumbnailMode(Conn& c, std::string_view root, std::string_view mode) {
    std::string path(root);
    int64_t number = thumbnailModeNumber(mode);
    if (auto s = updateOneLibrary(c, path, "UPDATE libraries SET thumbnail_mode = ?, updated_at = ? WHERE root_path = ?",
                                  {SqlArg(number), stamp(Time::now()), path},
                                  fmt::format("set thumbnail mode for {}", path));
        !s)
        return fail(s.error());
    return thumbnailModeName(number);
}

Result<std::string> setLibraryThumbnailPath(Conn& c, std::string_view root, std::string_view relativePath) {
    std::string path(root);
    std::string value(relativePath);
    return withTx(
        c,
        [&](Conn& tx) -> Result<std::string> {
            auto previous = readLibraryColumn<std::string>(tx, path, "thumbnail_path",
                                                    fmt::format("read thumbnail path for {}", path));
            if (!previous) return fail(previous.error());
            if (!*previous) return fail(libraryNotFound(path));
            // Existence was settled by the read above, so this update is only checked for errors.
            auto upd = sqlGuard(fmt::format("update thumbnail path for {}", path), [&] {
                SQLite::Statement q(tx.sql(), "UPDATE libraries SET thumbnail_path = ? WHERE root_path = ?");
                q.bind(1, value);
                q.bind(2, path);
                q.exec();
            });
            if (!upd) return fail(upd.error());
            return **previous;
        },
        "begin library thumbnail transaction", fmt::format("commit thumbnail path for {}", path));
}

Status setLibraryDisplayName(Conn& c, std::string_view root, std::string_view name) {
    std::string path(root);
    return updateOneLibrary(c, path, "UPDATE libraries SET display_name = ?, updated_at = ? WHERE root_path = ?",
                            {trim(name), stamp(Time::now()), path}, fmt::format("update display name for {}", path));
}

Result<std::vector<std::string>> setLibraryDetailActionOrder(Conn& c, std::string_view root,
                                                             const std::vector<std::string>& actionIDs) {
    std::string path(root);
    auto cleaned = normalizeStringList(actionIDs);
    if (auto s = updateOneLibrary(c, path, "UPDATE libraries SET detail_action_order = ? WHERE root_path = ?",
                                  {encodeStringList(cleaned), path},
                                  fmt::format("update detail action order for {}", path));
        !s)
        return fail(s.error());
    return cleaned;
}

Result<int64_t> setLibraryDetailActionOrderForUser(Conn& c, int64_t userID, const std::vector<std::string>& actionIDs) {
    std::string encoded = encodeStringList(normalizeStringList(actionIDs));
    // The user id is not checked: an id matching no row changes 0 rows and returns 0.
    return sqlGuard("update detail action order for user libraries", [&]() -> int64_t {
        SQLite::Statement q(c.sql(), "UPDATE libraries SET detail_action_order = ? WHERE user_id = ?");
        q.bind(1, encoded);
        q.bind(2, static_cast<int64_t>(userID));
        return q.exec();
    });
}

Result<VideoSortPreference> setLibraryVideoSortPreference(Conn& c, std::string_view root, std::string_view sort,
                                                          std::string_view direction) {
    std::string path(root);
    VideoSortPreference pref;
    pref.sort = normalizeVideoSort(sort);
    pref.direction = normalizeVideoSortDirection(direction, pref.sort);
    if (auto s = updateOneLibrary(c, path,
                                  "UPDATE libraries SET video_sort = ?, video_sort_direction = ? WHERE root_path = ?",
                                  {pref.sort, pref.direction, path},
                                  fmt::format("update video sort preference for {}", path));
        !s)
        return fail(s.error());
    return pref;
}

Result<VideoTagFilterPreference> setLibraryVideoTagFilterPreference(Conn& c, std::string_view root,
                                                                    const std::vector<int64_t>& tagIDs,
                                                                    const std::vector<int64_t>& taggedGroupIDs,
                                                                    const std::vector<int64_t>& untaggedGroupIDs) {
    std::string path(root);
    VideoTagFilterPreference pref{cleanIDList(tagIDs), cleanIDList(taggedGroupIDs), cleanIDList(untaggedGroupIDs)};
    if (auto s = updateOneLibrary(c, path,
                                  "UPDATE libraries SET video_tag_filter_ids = ?, video_tagged_group_filter_ids = ?,"
                                  " video_untagged_group_filter_ids = ? WHERE root_path = ?",
                                  {encodeIDList(pref.tagIDs), encodeIDList(pref.taggedGroupIDs),
                                   encodeIDList(pref.untaggedGroupIDs), path},
                                  fmt::format("update video tag filter preference for {}", path));
        !s)
        return fail(s.error());
    return pref;
}

Result<VideoThresholdFilterPreference> setLibraryVideoThresholdFilterPreference(
    Conn& c, std::string_view root, int64_t fileSize, std::string_view fileSizeCompare, int64_t duration,
    std::string_view durationCompare, int64_t resolution, std::string_view resolutionCompare) {
    std::string path(root);
    VideoThresholdFilterPreference pref;
    pref.fileSize = parseVideoFileSizeFilter(std::to_string(fileSize));
    pref.fileSizeCompare = normalizeVideoFilterComparison(fileSizeCompare);
    pref.duration = parseVideoDurationFilter(std::to_string(duration));
    pref.durationCompare = normalizeVideoFilterComparison(durationCompare);
    pref.resolution = parseVideoResolutionFilter(std::to_string(resolution));
    pref.resolutionCompare = normalizeVideoFilterComparison(resolutionCompare);
    if (auto s = updateOneLibrary(
            c, path,
            "UPDATE libraries SET video_file_size_filter = ?, video_file_size_filter_compare = ?,"
            " video_duration_filter = ?, video_duration_filter_compare = ?, video_resolution_filter = ?,"
            " video_resolution_filter_compare = ? WHERE root_path = ?",
            {SqlArg(pref.fileSize), pref.fileSizeCompare, SqlArg(int64_t{pref.duration}), pref.durationCompare,
             SqlArg(int64_t{pref.resolution}), pref.resolutionCompare, path},
            fmt::format("update video threshold filter preference for {}", path));
        !s)
        return fail(s.error());
    return pref;
}

// ---- Deletion ----------------------------------------------------------------

Result<DeletedLibraryAssets> retryDeleteLibraryOperation(const std::function<Result<DeletedLibraryAssets>()>& op) {
    // Runs op up to 8 times, sleeping 250 ms between tries, and retries only SQLite busy or locked
    // errors. That is at most 7 sleeps, about 1.75 s of waiting, before the last error is
    // returned.
    constexpr int kAttempts = 8;
    for (int attempt = 1;; ++attempt) {
        auto r = op();
        if (r) return r;
        if (attempt >= kAttempts || !isSQLiteBusyOrLockedError(r.error())) return fail(r.error());
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
}

// The root is copied so the lambda holds its own string across every retry.
Result<DeletedLibraryAssets> deleteLibrary(Db& db, std::string_view root) {
    std::string path(root);
    return retryDeleteLibraryOperation([&] { return deleteLibraryOnce(db, path); });
}

// Each attempt opens its own connection and transaction. Asset folders are read before any DELETE,
// because the rows that name them are removed in the same transaction; the collected folders are
// returned to the caller.
Result<DeletedLibraryAssets> deleteLibraryOnce(Db& db, std::string_view root) {
    std::string path = normalizeLibraryRootPath(root);
    auto conn = db.conn();
    if (!conn) return fail(wrap("begin delete library transaction", conn.error()));
    return withTx(
        *conn,
        [&](Conn& tx) -> Result<DeletedLibraryAssets> {
            DeletedLibraryAssets assets;
            // This read both proves the row exists and captures the custom picture path, which may
            // be empty.
            auto custom = readLibraryColumn<std::string>(tx, path, "thumbnail_path",
                                                    fmt::format("read custom thumbnail path for {}", path));
            if (!custom) return fail(custom.error());
            if (!*custom) return fail(libraryNotFound(path));
            assets.customThumbnailPath = **custom;

            // thumbnail_dir values are kept as stored, distinct and non-blank.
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
            // For captures, GIFs and clips, each relative path is reduced to its folder. Blank
            // folders are dropped, and each table's folders are de-duplicated separately, so
            // a/1.gif and a/2.gif add one "a".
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

            // Stable ids map to transcode folders, so " ab " gives "transcodes/ab"; an id of "."
            // is skipped.
            std::set<std::string> seenIDs;
            if (auto s = collectRows(tx,
                                     "SELECT DISTINCT stable_id FROM videos WHERE library_path = ?"
                                     " AND TRIM(stable_id) <> ''",
                                     path, "transcode id",
                                     [&](const std::string& v) {
                                         std::string id = trim(v);
                                         if (id.empty() || id == ".") return;
                                         std::string dir = "transcodes/" + id;
                                         if (seenIDs.insert(dir).second) assets.transcodeDirs.push_back(dir);
                                     });
                !s)
                return fail(s.error());

            struct Delete {
                const char* sql;
                const char* failText;
            };
            // Each statement binds the root as its only parameter, and failText has one {} filled
            // with the root at runtime.
            auto run = [&](const Delete& d) -> Result<int64_t> {
                return sqlGuard(fmt::format(fmt::runtime(d.failText), path), [&]() -> int64_t {
                    SQLite::Statement q(tx.sql(), d.sql);
                    q.bind(1, path);
                    return q.exec();
                });
            };
            if (auto r = run({"DELETE FROM scan_jobs WHERE library_path = ?", "delete scan jobs for {}"}); !r)
                return fail(r.error());
            // subtitle_jobs rows are deleted only when that table exists.
            auto hasSubtitles = tableExists(db, "subtitle_jobs");
            if (!hasSubtitles) return fail(wrap(fmt::format("check subtitle jobs table for {}", path), hasSubtitles.error()));
            if (*hasSubtitles) {
                if (auto r = run({"DELETE FROM subtitle_jobs WHERE library_path = ?", "delete subtitle jobs for {}"}); !r)
                    return fail(r.error());
            }
            // These run in the listed order. The videos rows go after the tables listed before
            // them, and the libraries row goes after all of them.
            static constexpr Delete kDeletes[] = {
                {"DELETE FROM faces WHERE library_path = ?", "delete faces for {}"},
                {"DELETE FROM persons WHERE library_path = ?", "delete persons for {}"},
                {"DELETE FROM persons_video_cache WHERE library_path = ?", "delete persons video cache for {}"},
                {"DELETE FROM persons_job_checkpoints WHERE library_path = ?", "delete persons checkpoints for {}"},
                {"DELETE FROM merge_video_jobs WHERE library_path = ?", "delete merge video jobs for {}"},
                {"DELETE FROM video_clip_jobs WHERE library_path = ?", "delete video clip jobs for {}"},
                {"DELETE FROM video_playback_daily_stats WHERE library_path = ?", "delete playback daily stats for {}"},
                {"DELETE FROM video_name_categories WHERE library_path = ?", "delete video name categories for {}"},
                {"DELETE FROM duplicate_video_index WHERE library_path = ?", "delete duplicate video index for {}"},
                {"DELETE FROM videos WHERE library_path = ?", "delete videos for {}"},
            };
            for (const auto& d : kDeletes) {
                if (auto r = run(d); !r) return fail(r.error());
            }
            // Zero deleted library rows is reported as not-found.
            auto removed = run({"DELETE FROM libraries WHERE root_path = ?", "delete library {}"});
            if (!removed) return fail(removed.error());
            if (*removed == 0) return fail(libraryNotFound(path));
            return assets;
        },
        "begin delete library transaction", fmt::format("commit delete library {}", path));
}

}  // namespace selvane::store
