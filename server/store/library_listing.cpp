// Library listing: one aggregate query for the rows with their video counts
// and sizes, the stored preferences decoded, and each library's picture (its
// stored one, else the cover of its most recently updated present video).
#include <fmt/format.h>

#include "core/text.hpp"
#include "store/library_store.hpp"
#include "store/library_store_internal.hpp"
#include "store/query_cache.hpp"
#include "store/row_reader.hpp"
#include "store/video_filter_parse.hpp"

namespace selvane::store {

// Maps the stored thumbnail_mode integer to its name. 1 and every other number not listed give
// "grid", so 7 comes out as "grid".
std::string thumbnailModeName(int64_t mode) {
    switch (mode) {
        case 0: return "single";
        case 2: return "minimal";
        case 3: return "poster";
        default: return "grid";
    }
}

// Does the reverse of thumbnailModeName after trimming. "grid", "" and any unknown name give 1, so
// "poster" → 3 → "poster" holds, but a stored 7 reads as "grid" and is written back as 1.
int64_t thumbnailModeNumber(std::string_view name) {
    auto t = trimView(name);
    if (t == "single") return 0;
    if (t == "minimal") return 2;
    if (t == "poster") return 3;
    return 1;
}

// The ids go into the array in the order given, duplicates included.
json::value idListJSON(const std::vector<int64_t>& ids) {
    json::array a;
    for (auto id : ids) a.emplace_back(id);
    return a;
}

// rootPath, counts, flags, mode, created/updated times and autoScanMinutes are always written.
// Filter id lists appear only when present and non-empty, and the optional times only when set.
json::value LibraryRecord::toJSON() const {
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
    if (pinnedAt) o["pinnedAt"] = timeJSON(*pinnedAt);
    o["createdAt"] = timeJSON(createdAt);
    o["updatedAt"] = timeJSON(updatedAt);
    if (lastScannedAt) o["lastScannedAt"] = timeJSON(*lastScannedAt);
    o["autoScanMinutes"] = autoScanMinutes;
    return o;
}

// Counts and sizes leave out quarantined files. Checked per video that costs
// one probe for every video; quarantine rows are few, so the totals of all
// present videos come from one index scan and the quarantined ones, reached
// from their rows, are taken off. (library_path, current_path) is unique
// among quarantine rows, so each dropped video is met exactly once.
std::string libraryListingSQL(std::string_view filter) {
    // COALESCE turns a missing aggregate row into 0. A library with 10 present videos, 2 of them
    // quarantined, shows 8. One with no videos shows 0 videos and 0 bytes. Both subqueries keep
    // only missing = 0, so the subtraction never takes off a video that was not counted.
    std::string sql =
        "SELECT l.root_path, l.user_id, l.display_name, COALESCE(a.n, 0) - COALESCE(d.n, 0),"
        " COALESCE(a.bytes, 0) - COALESCE(d.bytes, 0),"
        " l.thumbnail_path, l.detail_action_order, l.video_sort, l.video_sort_direction,"
        " l.video_tag_filter_ids, l.video_tagged_group_filter_ids, l.video_untagged_group_filter_ids,"
        " l.video_file_size_filter, l.video_file_size_filter_compare, l.video_duration_filter,"
        " l.video_duration_filter_compare, l.video_resolution_filter, l.video_resolution_filter_compare,"
        " l.auto_scan_minutes, l.is_hidden, l.is_pinned, l.is_default, l.thumbnail_mode, l.pinned_at,"
        " l.created_at, l.updated_at, l.last_scanned_at"
        " FROM libraries l"
        " LEFT JOIN (SELECT library_path, COUNT(*) AS n, SUM(file_size) AS bytes FROM videos WHERE missing = 0"
        " GROUP BY library_path) a ON a.library_path = l.root_path"
        " LEFT JOIN (SELECT v.library_path, COUNT(*) AS n, SUM(v.file_size) AS bytes FROM video_quarantines q"
        " CROSS JOIN videos v ON v.library_path = q.library_path AND v.current_path = q.current_path"
        " WHERE v.missing = 0 GROUP BY v.library_path) d ON d.library_path = l.root_path";
    // The filter is pasted in raw between the joins and ORDER BY. It must be empty or a whole
    // clause over alias l, such as "WHERE l.user_id = ?", and its placeholders must match the
    // args.
    sql += " ";
    sql += filter;
    // Pinned rows come first, newest pin first. A blank pinned_at falls back to updated_at, then
    // created_at. The CASE is NULL for unpinned rows, so they fall through to created_at, newest
    // first. root_path settles any remaining tie.
    sql +=
        " ORDER BY l.is_pinned DESC,"
        " CASE WHEN l.is_pinned <> 0 THEN COALESCE(NULLIF(TRIM(l.pinned_at), ''), l.updated_at, l.created_at) END DESC,"
        " l.created_at DESC, l.root_path ASC";
    return sql;
}

namespace {

// Runs the listing SQL and turns every row into a LibraryRecord. A bad required timestamp or a
// failed thumbnail lookup fails the whole listing, and no partial list is returned.
Result<std::vector<LibraryRecord>> readLibraries(Conn& c, const std::string& sql, const SqlArgs& args) {
    // Raw column values that still need decoding are kept apart from the record. This keeps scan a
    // plain copy from columns to fields, and leaves parsing to the row callback.
    struct Row {
        LibraryRecord rec;
        std::string thumbnailPath, detailOrder, videoSort, videoSortDirection, tagIDs, taggedIDs, untaggedIDs;
        int64_t sizeFilter = 0, durationFilter = 0, resolutionFilter = 0, thumbnailMode = 1;
        std::string sizeCompare, durationCompare, resolutionCompare, createdAt, updatedAt;
        std::optional<std::string> pinnedAt, lastScannedAt;
    };
    auto scan = [](SQLite::Statement& q) {
        Row r;
        r.rec.rootPath = q.getColumn(0).getString();
        r.rec.userID = q.getColumn(1).getInt64();
        r.rec.displayName = trim(q.getColumn(2).getString());
        r.rec.videoCount = q.getColumn(3).getInt64();
        r.rec.totalBytes = q.getColumn(4).getInt64();
        r.thumbnailPath = q.getColumn(5).getString();
        r.detailOrder = q.getColumn(6).getString();
        r.videoSort = q.getColumn(7).getString();
        r.videoSortDirection = q.getColumn(8).getString();
        r.tagIDs = q.getColumn(9).getString();
        r.taggedIDs = q.getColumn(10).getString();
        r.untaggedIDs = q.getColumn(11).getString();
        r.sizeFilter = q.getColumn(12).getInt64();
        r.sizeCompare = q.getColumn(13).getString();
        r.durationFilter = q.getColumn(14).getInt64();
        r.durationCompare = q.getColumn(15).getString();
        r.resolutionFilter = q.getColumn(16).getInt64();
        r.resolutionCompare = q.getColumn(17).getString();
        r.rec.autoScanMinutes = q.getColumn(18).getInt64();
        r.rec.isHidden = q.getColumn(19).getInt64() != 0;
        r.rec.isPinned = q.getColumn(20).getInt64() != 0;
        r.rec.isDefault = q.getColumn(21).getInt64() != 0;
        r.thumbnailMode = q.getColumn(22).getInt64();
        // pinned_at and last_scanned_at are read as optional text because these columns may hold
        // NULL.
        r.pinnedAt = colOptionalText(q, 23);
        r.createdAt = q.getColumn(24).getString();
        r.updatedAt = q.getColumn(25).getString();
        r.lastScannedAt = colOptionalText(q, 26);
        return r;
    };

    std::vector<LibraryRecord> out;
    auto s = eachRow(
        c, sql, args, {"query libraries", "scan library row", "iterate library rows"},
        [&](SQLite::Statement& q) -> Status {
            Row r = scan(q);
            LibraryRecord& rec = r.rec;

            // created_at and updated_at are required. An unparsable value stops the listing with
            // an error that names the library and quotes the stored text.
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
            // The optional stamps are lenient. NULL, a blank pin time, or a value Time::parse
            // rejects leaves the field unset, and toJSON then omits it.
            if (r.lastScannedAt) rec.lastScannedAt = Time::parse(*r.lastScannedAt);
            if (r.pinnedAt && !isBlank(*r.pinnedAt)) rec.pinnedAt = Time::parse(trimView(*r.pinnedAt));

            // Each library without a stored picture costs one more query. It runs on the same
            // connection while the listing statement is still being stepped.
            auto thumb = listLibraryThumbnailURL(c, rec.rootPath, r.thumbnailPath);
            if (!thumb) return fail(thumb.error());
            rec.thumbnailURL = thumb->url;
            rec.thumbnailCustomized = thumb->customized;

            // Stored preferences are normalised on the way out. The sort direction is normalised
            // against the already normalised sort, so a stale or unknown stored value cannot reach
            // the page as is.
            rec.thumbnailMode = thumbnailModeName(r.thumbnailMode);
            std::string sort = normalizeVideoSort(r.videoSort);
            rec.videoSort = sort;
            rec.videoSortDirection = normalizeVideoSortDirection(r.videoSortDirection, sort);
            rec.videoTagFilterIDs = parseLibraryVideoTagFilterIDs(r.tagIDs);
            rec.videoTaggedGroupFilterIDs = parseLibraryVideoTaggedGroupFilterIDs(r.taggedIDs);
            rec.videoUntaggedGroupFilterIDs = parseLibraryVideoUntaggedGroupFilterIDs(r.untaggedIDs);
            // The integer filter columns are turned back into text so they pass through the same
            // parsers that check filter values given as text.
            rec.videoFileSizeFilter = parseVideoFileSizeFilter(std::to_string(r.sizeFilter));
            rec.videoFileSizeFilterCompare = normalizeVideoFilterComparison(r.sizeCompare);
            rec.videoDurationFilter = parseVideoDurationFilter(std::to_string(r.durationFilter));
            rec.videoDurationFilterCompare = normalizeVideoFilterComparison(r.durationCompare);
            rec.videoResolutionFilter = parseVideoResolutionFilter(std::to_string(r.resolutionFilter));
            rec.videoResolutionFilterCompare = normalizeVideoFilterComparison(r.resolutionCompare);
            rec.detailActionOrder = parseLibraryDetailActionOrder(r.detailOrder);
            out.push_back(std::move(rec));
            return ok();
        });
    if (!s) return fail(s.error());
    return out;
}

}  // namespace

// Every page carries the library list, whose counts and sizes add up every
// video; kept until the tables it reads change.
Result<std::vector<LibraryRecord>> listLibrariesWithFilter(Conn& c, std::string_view filter, const SqlArgs& args) {
    // The cache key is built from the final SQL and the args, so each filter and user id gets its
    // own entry.
    std::string sql = libraryListingSQL(filter);
    auto kept = keptResult<std::vector<LibraryRecord>>(
        c, {"libraries", "videos", "video_quarantines", "thumbnails"}, queryCacheKey("libraries", sql, args),
        [&] { return readLibraries(c, sql, args); });
    if (!kept) return fail(kept.error());
    // The kept list is returned by value, so a caller can change its copy without touching the
    // cached one.
    return **kept;
}

// A non-blank stored picture always wins and is marked customized. Otherwise the cover of the
// library's newest updated present video, with the quarantine exclusion applied and v.id breaking
// ties, is used. No such video, or a blank path, gives an empty LibraryThumbnail.
Result<LibraryThumbnail> listLibraryThumbnailURL(Conn& c, std::string_view rootPath, std::string_view storedPicture) {
    if (!isBlank(storedPicture)) return LibraryThumbnail{thumbnailURL(storedPicture), true};
    // Built once: the listing runs this for every library without a picture.
    static const std::string sql =
        appendVideoQuarantineExclusion("SELECT " + preferredThumbnailRelativePathExpr("v") +
                                           " FROM videos v WHERE v.library_path = ? AND v.missing = 0",
                                       "v") +
        " ORDER BY v.updated_at DESC, v.id DESC LIMIT 1";
    auto rel = oneValue<std::string>(c, sql, {std::string(rootPath)},
                                     fmt::format("query thumbnail for library {}", rootPath));
    if (!rel) return fail(rel.error());
    // A NULL result from the preferred-path expression and a whitespace-only path are treated
    // alike: no picture, not customized.
    if (!*rel || isBlank(**rel)) return LibraryThumbnail{};
    return LibraryThumbnail{thumbnailURL(**rel), false};
}

}  // namespace selvane::store
