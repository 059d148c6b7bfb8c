/*
 * Reads and updates video rows in SQLite for the store's callers. Single-video lookups load the
 * row, then its thumbnails and cover choice, player frames, GIFs, clips and tag assignments. Page
 * completion instead loads thumbnails and tags for many videos with one query per chunk of
 * kInChunk codes. Cover selection is shared by every path: a nonzero manual slot overrides the
 * automatic slot, which defaults to 1, and coverThumbnail falls back to the lowest stored slot.
 * Lookups that return a client record skip missing and quarantined videos. Every
 * Result/Status-returning function here stops at the first failure and returns it.
 */
#include "store/video_store.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <unordered_map>

#include "core/context.hpp"
#include "store/sqlite_retry.hpp"
#include "core/text.hpp"
#include "store/row_reader.hpp"
#include "store/video_rows.hpp"

namespace selvane::store {

namespace {

// The first ten columns line up with the indices read by scanVideoRow, and id sits at index 10,
// which is kVideoColumnsRowID; adding a column in front of id would shift it.
const char* kVideoColumns =
    "SELECT unique_code, file_name, current_path, library_path, file_size, created_at, file_created_at, "
    "duration_seconds, bit_rate, updated_at, id FROM videos";

}  // namespace

// Fills the row fields of a videoRecord from kVideoColumns.
void scanVideoRow(SQLite::Statement& st, videoRecord& v) {
    // Reads indices 0 to 9 only; the id at index 10 is left to callers that need it, through
    // kVideoColumnsRowID.
    v.uniqueCode = colText(st, 0);
    v.fileName = colText(st, 1);
    v.currentPath = colText(st, 2);
    v.libraryPath = colText(st, 3);
    v.fileSize = st.getColumn(4).getInt64();
    v.createdAt = Time::parseOrZero(colText(st, 5));
    v.fileCreatedAt = Time::parseOrZero(colText(st, 6));
    v.durationSeconds = st.getColumn(7).getDouble();
    v.bitRate = st.getColumn(8).getInt64();
    v.updatedAt = Time::parseOrZero(colText(st, 9));
}

// Gives other stores the same SELECT text, so they append their own WHERE or ORDER BY clauses and
// scan rows with scanVideoRow.
const char* videoColumnsSelect() { return kVideoColumns; }

// Returns the thumbnail whose slot equals the effective cover slot. If none matches, for example
// when the effective slot is 3 but only slots 1 and 2 are stored, it returns the first element,
// which is the lowest slot when the list was loaded in slot order. It returns null only for an
// empty set, and the pointer is into thumbnails, so it lives only as long as that vector is
// unchanged.
const thumbnailRecord* VideoThumbnailSet::coverThumbnail() const {
    if (thumbnails.empty()) return nullptr;
    for (const auto& t : thumbnails) {
        if (t.slot == cover.effective) return &t;
    }
    return &thumbnails.front();
}

namespace {

// A negative manual slot means no manual choice, and a zero or negative automatic slot becomes 1.
// Stored (0, 0) gives manual 0, automatic 1, effective 1, while (4, 2) gives effective 4.
VideoCoverSelection coverFromStored(int64_t manual, int64_t automatic) {
    VideoCoverSelection sel;
    sel.manual = manual < 0 ? 0 : manual;
    sel.automatic = automatic <= 0 ? 1 : automatic;
    sel.effective = sel.manual > 0 ? sel.manual : sel.automatic;
    return sel;
}

// The URL lists are cleared first so that a record being refilled does not keep old entries. The
// three slot fields are set only when the set has a cover thumbnail; otherwise they keep whatever
// the record already held.
void applyThumbnailSet(videoRecord& v, const VideoThumbnailSet* set) {
    v.thumbnailURLs.clear();
    v.thumbnailCaptureSeconds.clear();
    putThumbnailSet(v, set);
    if (set && set->coverThumbnail()) {
        v.coverThumbnailSlot = set->cover.effective;
        v.autoCoverThumbnailSlot = set->cover.automatic;
        v.manualCoverThumbnailSlot = set->cover.manual;
    }
}

}  // namespace

// Loads the thumbnails of many codes with one query per chunk, so 1200 codes take three queries
// (500, 500, 200). The rows come sorted by code and then slot, so each set's thumbnails are in
// ascending slot order. The index map sends a code to its position in out. The cover selection is
// read from the first row of each code; every row of a code repeats it, because it comes from the
// videos table. Videos without thumbnails get no entry, and out follows the query's code order
// within each chunk, not the order of codes.
Result<std::vector<std::pair<std::string, VideoThumbnailSet>>> loadThumbnailSets(
    Conn& c, const std::vector<std::string>& codes) {
    std::vector<std::pair<std::string, VideoThumbnailSet>> out;
    std::unordered_map<std::string, size_t> index;
    for (size_t from = 0; from < codes.size(); from += kInChunk) {
        size_t to = std::min(codes.size(), from + kInChunk);
        // The inner NULLIF/COALESCE pair maps NULL to 0 for the manual slot and maps NULL or 0 to
        // 1 for the automatic slot before coverFromStored clamps them.
        std::string sql =
            "SELECT v.unique_code, t.slot, t.capture_second, t.relative_path, "
            "COALESCE(NULLIF(v.manual_cover_thumbnail_slot, 0), 0), COALESCE(NULLIF(v.cover_thumbnail_slot, 0), 1) "
            "FROM thumbnails t JOIN videos v ON v.id = t.video_id WHERE v.unique_code IN (";
        SqlArgs args;
        for (size_t i = from; i < to; ++i) {
            sql += i == from ? "?" : ", ?";
            args.emplace_back(codes[i]);
        }
        sql += ") ORDER BY v.unique_code, t.slot ASC";
        RowContexts ctx{"query thumbnails for page", "scan thumbnail row for page", "iterate thumbnail rows for page"};
        auto s = eachRow(c, sql, args, ctx, [&](SQLite::Statement& st) -> Status {
            std::string code = colText(st, 0);
            auto [it, fresh] = index.try_emplace(code, out.size());
            if (fresh) {
                out.emplace_back(code, VideoThumbnailSet{});
                out.back().second.cover = coverFromStored(st.getColumn(4).getInt64(), st.getColumn(5).getInt64());
            }
            out[it->second].second.thumbnails.push_back(
                thumbnailRecord{st.getColumn(1).getInt64(), st.getColumn(2).getDouble(), colText(st, 3)});
            return ok();
        });
        if (!s) return fail(s.error());
    }
    return out;
}

// Runs two queries. When the video has no thumbnails it returns an empty optional without reading
// the cover columns.
Result<std::optional<VideoThumbnailSet>> loadThumbnailSet(Conn& c, std::string_view code) {
    auto thumbs = listThumbnailRecords(c, code);
    if (!thumbs) return fail(thumbs.error());
    if (thumbs->empty()) return std::optional<VideoThumbnailSet>();
    auto sel = loadVideoCoverSelection(c, code);
    if (!sel) return fail(sel.error());
    return std::optional<VideoThumbnailSet>(VideoThumbnailSet{std::move(*thumbs), *sel});
}

// If putThumbnailSet left the single URL blank but produced a list, the first (lowest-slot) URL
// fills in for it.
void fillThumbnailFields(VideoThumbnailFields& f, const VideoThumbnailSet* set) {
    putThumbnailSet(f, set);
    if (f.thumbnailURL.empty() && !f.thumbnailURLs.empty()) f.thumbnailURL = f.thumbnailURLs.front();
}

// Thumbnails come in ascending slot order. An unknown code gives an empty vector, not an error.
Result<std::vector<thumbnailRecord>> listThumbnailRecords(Conn& c, std::string_view code) {
    std::string k(code);
    std::vector<thumbnailRecord> out;
    RowContexts ctx{fmt::format("query thumbnails for {}", k), fmt::format("scan thumbnail row for {}", k),
                    fmt::format("iterate thumbnail rows for {}", k)};
    auto s = eachRow(c,
                     "SELECT t.slot, t.capture_second, t.relative_path FROM thumbnails t JOIN videos v ON v.id = "
                     "t.video_id WHERE v.unique_code = ? ORDER BY t.slot ASC",
                     {k}, ctx, [&](SQLite::Statement& st) -> Status {
                         out.push_back({st.getColumn(0).getInt64(), st.getColumn(1).getDouble(), colText(st, 2)});
                         return ok();
                     });
    if (!s) return fail(s.error());
    return out;
}

// Keeps the slot order of listThumbnailRecords and turns each relative path into a /thumbnails/
// URL.
Result<std::vector<std::string>> listThumbnails(Conn& c, std::string_view code) {
    auto recs = listThumbnailRecords(c, code);
    if (!recs) return fail(recs.error());
    std::vector<std::string> out;
    for (const auto& r : *recs) out.push_back(thumbnailURL(r.relativePath));
    return out;
}

// NULL or 0 in the manual column becomes 0 (no manual choice), and NULL or 0 in the automatic
// column becomes 1, before coverFromStored derives the effective slot.
Result<VideoCoverSelection> loadVideoCoverSelection(Conn& c, std::string_view code) {
    std::string k(code);
    VideoCoverSelection sel;
    auto found = oneRow(
        c,
        "SELECT COALESCE(NULLIF(manual_cover_thumbnail_slot, 0), 0), COALESCE(NULLIF(cover_thumbnail_slot, 0), 1) "
        "FROM videos WHERE unique_code = ? LIMIT 1",
        {k}, fmt::format("query cover thumbnail selection for {}", k), [&](SQLite::Statement& st) {
            sel = coverFromStored(st.getColumn(0).getInt64(), st.getColumn(1).getInt64());
        });
    if (!found) return fail(found.error());
    return sel;
}

// When there are no thumbnails it returns the default-constructed data with found never set.
// Otherwise coverThumbnail cannot be null, because the set is non-empty, so cover is dereferenced
// directly.
Result<CoverThumbnailData> loadCoverThumbnailData(Conn& c, std::string_view code) {
    auto set = loadThumbnailSet(c, code);
    if (!set) return fail(set.error());
    CoverThumbnailData out;
    if (!*set) return out;
    const auto* cover = (*set)->coverThumbnail();
    out.slot = cover->slot;
    out.relativePath = cover->relativePath;
    out.captureSecond = cover->captureSecond;
    out.found = true;
    return out;
}

// A video without thumbnails passes null, which leaves its URL lists empty.
Status loadVideoThumbnailData(Conn& c, videoRecord& video) {
    auto set = loadThumbnailSet(c, video.uniqueCode);
    if (!set) return fail(set.error());
    applyThumbnailSet(video, *set ? &**set : nullptr);
    return ok();
}

// An empty page returns before any query. applyThumbnailSet is the step attachThumbnailSets is
// given for each record.
Status loadVideoThumbnailDataBatch(Conn& c, std::vector<videoRecord>& videos) {
    if (videos.empty()) return ok();
    return attachThumbnailSets(c, videos, applyThumbnailSet);
}

// Assignments are ordered by the groups' sort index and then group id, so every page lists tag
// groups in the same order.
Result<std::vector<videoTagAssignmentRecord>> listVideoTagAssignments(Conn& c, std::string_view code) {
    std::string k(code);
    std::vector<videoTagAssignmentRecord> out;
    RowContexts ctx{fmt::format("query video tag assignments for {}", k),
                    fmt::format("scan video tag assignment for {}", k),
                    fmt::format("iterate video tag assignments for {}", k)};
    auto s = eachRow(c,
                     "SELECT vt.group_id, g.name, vt.tag_id, t.name FROM video_tags vt JOIN tag_groups g ON g.id = "
                     "vt.group_id JOIN tags t ON t.id = vt.tag_id WHERE vt.video_unique_code = ? ORDER BY "
                     "g.sort_index ASC, vt.group_id ASC",
                     {k}, ctx, [&](SQLite::Statement& st) -> Status {
                         out.push_back({st.getColumn(0).getInt64(), colText(st, 1), st.getColumn(2).getInt64(),
                                        colText(st, 3)});
                         return ok();
                     });
    if (!s) return fail(s.error());
    return out;
}

namespace {

// Tag assignments of many videos in one query per chunk, keyed by code.
Result<std::unordered_map<std::string, std::vector<videoTagAssignmentRecord>>> loadTagAssignmentsBatch(
    Conn& c, const std::vector<std::string>& codes) {
    // Chunked the same way as loadThumbnailSets. Each code's list keeps the query's group order
    // within a chunk, and codes without tags get no key.
    std::unordered_map<std::string, std::vector<videoTagAssignmentRecord>> out;
    for (size_t from = 0; from < codes.size(); from += kInChunk) {
        size_t to = std::min(codes.size(), from + kInChunk);
        std::string sql =
            "SELECT vt.video_unique_code, vt.group_id, g.name, vt.tag_id, t.name FROM video_tags vt JOIN tag_groups "
            "g ON g.id = vt.group_id JOIN tags t ON t.id = vt.tag_id WHERE vt.video_unique_code IN (";
        SqlArgs args;
        for (size_t i = from; i < to; ++i) {
            sql += i == from ? "?" : ", ?";
            args.emplace_back(codes[i]);
        }
        sql += ") ORDER BY g.sort_index ASC, vt.group_id ASC";
        RowContexts ctx{"query video tag assignments for page", "scan video tag assignment for page",
                        "iterate video tag assignments for page"};
        auto s = eachRow(c, sql, args, ctx, [&](SQLite::Statement& st) -> Status {
            out[colText(st, 0)].push_back(
                {st.getColumn(1).getInt64(), colText(st, 2), st.getColumn(3).getInt64(), colText(st, 4)});
            return ok();
        });
        if (!s) return fail(s.error());
    }
    return out;
}

}  // namespace

// Thumbnails, cover and tags of a page of records.
Status completeVideoPage(Conn& c, std::vector<videoRecord>& videos) {
    // Thumbnails load first. A failure there returns before the tag query runs.
    if (auto s = loadVideoThumbnailDataBatch(c, videos); !s) return s;
    std::vector<std::string> codes;
    // Codes are gathered after the thumbnail step, which does not change uniqueCode.
    for (const auto& v : videos) codes.push_back(v.uniqueCode);
    auto tags = loadTagAssignmentsBatch(c, codes);
    if (!tags) return fail(tags.error());
    for (auto& v : videos) {
        auto it = tags->find(v.uniqueCode);
        // Records whose code has no assignments are not touched, so their assignedTags keep their
        // previous contents.
        if (it != tags->end()) v.assignedTags = it->second;
    }
    return ok();
}

// Merges thumbnails and captures into one timeline. Thumbnail rows carry width and height 0 and an
// empty preview path, while capture rows carry slot 0. At equal seconds, 'capture' sorts before
// 'thumbnail' because kind is compared as text, then slot and creation time decide.
Result<std::vector<videoFrameRecord>> listPlayerFrames(Conn& c, std::string_view code) {
    std::string k(code);
    std::vector<videoFrameRecord> out;
    RowContexts ctx{fmt::format("query player frames for {}", k), fmt::format("scan player frame for {}", k),
                    fmt::format("iterate player frames for {}", k)};
    const std::string sql =
        "SELECT kind, relative_path, preview_relative_path, capture_second, slot, width, height, created_at FROM ("
        "SELECT 'thumbnail' AS kind, t.relative_path AS relative_path, '' AS preview_relative_path, "
        "t.capture_second AS capture_second, t.slot AS slot, 0 AS width, 0 AS height, t.created_at AS created_at "
        "FROM thumbnails t JOIN videos v ON v.id = t.video_id WHERE v.unique_code = ? "
        "UNION ALL "
        "SELECT 'capture', c.relative_path, COALESCE(c.preview_relative_path, ''), c.capture_second, 0, c.width, "
        "c.height, c.created_at FROM video_captures c JOIN videos v ON v.id = c.video_id WHERE v.unique_code = ?"
        ") ORDER BY capture_second ASC, kind ASC, slot ASC, created_at ASC";
    // The code is bound twice because each half of the UNION has its own ? mark.
    auto s = eachRow(c, sql, {k, k}, ctx, [&](SQLite::Statement& st) -> Status {
        videoFrameRecord f;
        f.kind = colText(st, 0);
        f.url = thumbnailURL(colText(st, 1));
        std::string preview = colText(st, 2);
        // A NULL or blank preview path leaves previewURL empty, so toJSON omits it.
        if (!isBlank(preview)) f.previewURL = thumbnailURL(preview);
        f.captureSecond = st.getColumn(3).getDouble();
        f.slot = st.getColumn(4).getInt64();
        f.width = st.getColumn(5).getInt64();
        f.height = st.getColumn(6).getInt64();
        f.createdAt = Time::parseOrZero(colText(st, 7));
        out.push_back(std::move(f));
        return ok();
    });
    if (!s) return fail(s.error());
    return out;
}

namespace {

// Serves both GIFs and clips, which share a column layout. The table and alias are formatted into
// the SQL text, so only the fixed literals passed below reach it. The scan context drops the
// noun's last letter, so "gifs" reads as "gif". Rows are ordered by start second and then creation
// time.
Result<std::vector<videoGIFRecord>> listRangeAssets(Conn& c, std::string_view code, const char* table,
                                                    const char* alias, const char* noun) {
    std::string k(code);
    std::vector<videoGIFRecord> out;
    RowContexts ctx{fmt::format("query player {} for {}", noun, k), fmt::format("scan player {} for {}",
                    std::string_view(noun).substr(0, std::string_view(noun).size() - 1), k),
                    fmt::format("iterate player {} for {}", noun, k)};
    std::string sql = fmt::format(
        "SELECT {1}.relative_path, {1}.start_second, {1}.end_second, {1}.duration_seconds, {1}.width, {1}.height, "
        "{1}.created_at FROM {0} {1} JOIN videos v ON v.id = {1}.video_id WHERE v.unique_code = ? "
        "ORDER BY {1}.start_second ASC, {1}.created_at ASC",
        table, alias);
    auto s = eachRow(c, sql, {k}, ctx, [&](SQLite::Statement& st) -> Status {
        videoGIFRecord r;
        r.url = thumbnailURL(colText(st, 0));
        r.startSecond = st.getColumn(1).getDouble();
        r.endSecond = st.getColumn(2).getDouble();
        r.durationSeconds = st.getColumn(3).getDouble();
        r.width = st.getColumn(4).getInt64();
        r.height = st.getColumn(5).getInt64();
        r.createdAt = Time::parseOrZero(colText(st, 6));
        out.push_back(std::move(r));
        return ok();
    });
    if (!s) return fail(s.error());
    return out;
}

}  // namespace

Result<std::vector<videoGIFRecord>> listVideoGIFs(Conn& c, std::string_view code) {
    return listRangeAssets(c, code, "video_gifs", "g", "gifs");
}

Result<std::vector<videoClipRecord>> listVideoClips(Conn& c, std::string_view code) {
    return listRangeAssets(c, code, "video_clips", "c", "clips");
}

// A blank code returns an empty optional without querying. The main row must not be missing or
// quarantined. After that, the thumbnails, frames, GIFs, clips and tags are each loaded in turn by
// code, and the first failure discards the partly filled record.
Result<std::optional<videoRecord>> getVideoByUniqueCode(Conn& c, std::string_view rawCode) {
    std::string code = trim(rawCode);
    if (code.empty()) return std::optional<videoRecord>();
    std::string sql = appendVideoQuarantineExclusion(std::string(kVideoColumns) + " WHERE missing = 0 AND unique_code = ?",
                                                     "videos") +
                      " LIMIT 1";
    std::optional<videoRecord> video;
    auto found = oneRow(c, sql, {code}, fmt::format("query video {}", code), [&](SQLite::Statement& st) {
        video.emplace();
        scanVideoRow(st, *video);
    });
    if (!found) return fail(found.error());
    // No matching row means not found, so the follow-up loads are skipped.
    if (!video) return video;
    if (auto s = loadVideoThumbnailData(c, *video); !s) return fail(s.error());
    auto frames = listPlayerFrames(c, video->uniqueCode);
    if (!frames) return fail(frames.error());
    video->playerFrames = std::move(*frames);
    auto gifs = listVideoGIFs(c, video->uniqueCode);
    if (!gifs) return fail(gifs.error());
    video->playerGIFs = std::move(*gifs);
    auto clips = listVideoClips(c, video->uniqueCode);
    if (!clips) return fail(clips.error());
    video->playerClips = std::move(*clips);
    auto tags = listVideoTagAssignments(c, video->uniqueCode);
    if (!tags) return fail(tags.error());
    video->assignedTags = std::move(*tags);
    return video;
}

// Applies the same missing and quarantine filters as getVideoByUniqueCode but returns the internal
// handle, row id included, without loading thumbnails or related media.
Result<std::optional<videoCaptureTarget>> getVideoCaptureTarget(Conn& c, std::string_view rawCode) {
    std::string code = trim(rawCode);
    if (code.empty()) return std::optional<videoCaptureTarget>();
    std::string sql = appendVideoQuarantineExclusion(
                          "SELECT id, stable_id, unique_code, file_name, current_path, library_path, duration_seconds, "
                          "bit_rate, width, height FROM videos WHERE missing = 0 AND unique_code = ?",
                          "videos") +
                      " LIMIT 1";
    std::optional<videoCaptureTarget> out;
    auto found = oneRow(c, sql, {code}, fmt::format("query capture target for {}", code),
                        [&](SQLite::Statement& st) {
                            videoCaptureTarget t;
                            t.videoID = st.getColumn(0).getInt64();
                            t.stableID = colText(st, 1);
                            t.uniqueCode = colText(st, 2);
                            t.fileName = colText(st, 3);
                            t.currentPath = colText(st, 4);
                            t.libraryPath = colText(st, 5);
                            t.durationSeconds = st.getColumn(6).getDouble();
                            t.bitRate = st.getColumn(7).getInt64();
                            t.width = st.getColumn(8).getInt64();
                            t.height = st.getColumn(9).getInt64();
                            out = std::move(t);
                        });
    if (!found) return fail(found.error());
    return out;
}

// Takes its own connection under a 250 ms timeout derived from the background context. The bit
// rate and dimensions are clamped to zero or more, and a blank code is a no-op. The update matches
// by code only, without the missing or quarantine filters, and a code that matches no row still
// returns ok.
Status updateVideoPlaybackProbeMetadata(Db& db, std::string_view rawCode, int64_t bitRate, int64_t width,
                                        int64_t height) {
    std::string code = trim(rawCode);
    if (code.empty()) return ok();
    auto [ctx, cancel] = Context::withTimeout(Context::background(), std::chrono::milliseconds(250));
    std::string context = fmt::format("update playback probe metadata for {}", code);
    Status out = ok();
    {
        // The connection lives in this inner scope, so it is released before cancel() ends the
        // timeout context.
        auto c = db.conn(ctx);
        if (!c) {
            out = fail(wrap(context, c.error()));
        } else {
            // Past the deadline the failure is the deadline's, whatever SQLite reported (statementError).
            auto r = execChanges(
                *c, "UPDATE videos SET bit_rate = ?, width = ?, height = ? WHERE unique_code = ?",
                {std::max<int64_t>(bitRate, 0), std::max<int64_t>(width, 0), std::max<int64_t>(height, 0), code},
                context);
            if (!r) out = fail(r.error());
        }
    }
    cancel();
    return out;
}

// A blank code or name gives an empty optional without writing. Both tables get the same timestamp
// text. Inside the transaction, the videos row is updated first; when no present video matches,
// the transaction function returns false and video_files is not touched. Otherwise the file rows
// with that code take the same name.
Result<std::optional<videoRecord>> updateVideoFileName(Conn& c, std::string_view rawCode, std::string_view rawName,
                                                       const Time& now) {
    std::string code = trim(rawCode);
    std::string name = trim(rawName);
    if (code.empty() || name.empty()) return std::optional<videoRecord>();
    std::string stamp = now.utc().rfc3339Nano();
    bool changed = false;
    auto attempt = [&]() -> Status {
        auto r = withTx(
            c,
            [&](Conn& tx) -> Result<bool> {
                auto n = execChanges(tx,
                                     "UPDATE videos SET file_name = ?, updated_at = ? WHERE missing = 0 AND "
                                     "unique_code = ?",
                                     {name, stamp, code}, fmt::format("update video name {}", code));
                if (!n) return fail(n.error());
                if (*n == 0) return false;
                auto files = execChanges(tx,
                                         "UPDATE video_files SET file_name = ?, updated_at = ? WHERE missing = 0 AND "
                                         "video_unique_code = ?",
                                         {name, stamp, code}, fmt::format("update video file names {}", code));
                if (!files) return fail(files.error());
                return true;
            },
            "begin video name update", fmt::format("commit video name update {}", code));
        if (!r) return fail(r.error());
        changed = *r;
        return ok();
    };
    // The whole transaction is retried on busy or locked errors, with a limit of 8 attempts.
    // changed is set by each attempt that succeeds.
    auto s = retrySQLiteBusyOrLockedWithLimit(8, std::chrono::milliseconds(250), attempt);
    if (!s) return fail(s.error());
    if (!changed) return std::optional<videoRecord>();
    // The returned record is reread through getVideoByUniqueCode, so it goes through that
    // function's filters and reflects the committed name.
    return getVideoByUniqueCode(c, code);
}

// A slot of zero or less becomes 1, so -3 selects slot 1. The update applies only to a present,
// unquarantined video that has a thumbnail in that slot. An unknown video and an absent slot both
// report the slot as not found.
Status setVideoManualCoverThumbnailSlot(Conn& c, std::string_view code, int64_t slot) {
    std::string k(code);
    if (slot <= 0) slot = 1;
    std::string sql = appendVideoQuarantineExclusion(
        "UPDATE videos SET manual_cover_thumbnail_slot = ? WHERE unique_code = ? AND missing = 0", "videos");
    sql += " AND EXISTS (SELECT 1 FROM thumbnails t JOIN videos tv ON tv.id = t.video_id WHERE tv.unique_code = ? "
           "AND t.slot = ?)";
    // The argument order follows the placeholders: the new slot, the code for the WHERE clause,
    // then the code and slot for the EXISTS check.
    auto n = execChanges(c, sql, {slot, k, k, slot}, fmt::format("set manual cover thumbnail for {}", k));
    if (!n) return fail(n.error());
    if (*n == 0) return fail(fmt::format("set manual cover thumbnail for {}: thumbnail slot {} not found", k, slot));
    return ok();
}

// Writing 0 makes coverFromStored report no manual choice, so the effective cover falls back to
// the automatic slot. SQLite counts a row whose WHERE clause matches even when the value is
// already 0, so clearing twice still succeeds and only an unknown, missing or quarantined video
// fails.
Status clearVideoManualCoverThumbnailSlot(Conn& c, std::string_view code) {
    std::string k(code);
    std::string sql = appendVideoQuarantineExclusion(
        "UPDATE videos SET manual_cover_thumbnail_slot = 0 WHERE unique_code = ? AND missing = 0", "videos");
    auto n = execChanges(c, sql, {k}, fmt::format("clear manual cover thumbnail for {}", k));
    if (!n) return fail(n.error());
    if (*n == 0) return fail(fmt::format("clear manual cover thumbnail for {}: video not found", k));
    return ok();
}

}  // namespace selvane::store
