// The duplicate index rows; see duplicate_index_store.hpp.
#include "store/duplicate_index_store.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "core/library_paths.hpp"
#include "core/text.hpp"
#include "store/playback_store.hpp"
#include "store/row_reader.hpp"
#include "store/video_query.hpp"

namespace selvane::store {

// The three counts are written even when they are zero. lastScannedAt stays a zero time when the
// library has no index rows or its newest stamp is blank.
json::value DuplicateVideoLibrarySummary::toJSON() const {
    json::object o;
    o["indexedVideos"] = indexedVideos;
    o["duplicateGroups"] = duplicateGroups;
    o["duplicateVideos"] = duplicateVideos;
    o["lastScannedAt"] = timeJSON(lastScannedAt);
    return o;
}

// Empty or zero values are left out: unique code, duration, bit rate and cover, and also empty
// thumbnail lists. A file that no present video row matches therefore carries none of them,
// because the group query coalesces its video columns to '' and 0.
json::value DuplicateVideoFileRecord::toJSON() const {
    json::object o;
    o["filePath"] = filePath;
    o["fileName"] = fileName;
    putOmitEmpty(o, "uniqueCode", uniqueCode);
    o["fileSize"] = fileSize;
    putOmitZero(o, "durationSeconds", durationSeconds);
    putOmitZero(o, "bitRate", bitRate);
    o["updatedAt"] = timeJSON(updatedAt);
    putOmitEmpty(o, "coverThumbnailUrl", coverThumbnailURL);
    putOmitZero(o, "coverThumbnailSecond", coverThumbnailSecond);
    if (!thumbnailURLs.empty()) o["thumbnailUrls"] = stringList(thumbnailURLs);
    if (!thumbnailCaptureSeconds.empty()) {
        json::array a;
        for (double s : thumbnailCaptureSeconds) a.emplace_back(s);
        o["thumbnailCaptureSeconds"] = std::move(a);
    }
    o["fileCreatedAt"] = timeJSON(fileCreatedAt);
    o["modTime"] = timeJSON(modTime);
    o["sampleMode"] = sampleMode;
    o["lastScannedAt"] = timeJSON(lastScannedAt);
    return o;
}

// Files are written in the order listDuplicateVideoGroups added them, which is the group query's
// order within a fingerprint.
json::value DuplicateVideoGroup::toJSON() const {
    json::object o;
    o["fingerprint"] = fingerprint;
    o["count"] = count;
    o["totalBytes"] = totalBytes;
    json::array a;
    for (const auto& f : files) a.push_back(f.toJSON());
    o["files"] = std::move(a);
    return o;
}

// The row is keyed on file_path. A later scan of the same path rewrites every column except
// created_at, so created_at keeps the first indexing stamp while updated_at and last_scanned_at
// take this scan's stamp.
Status upsertDuplicateVideoIndexRecord(Conn& c, const DuplicateVideoIndexRecord& row) {
    // A zero scan time falls back to now. The one stamp fills last_scanned_at, created_at and
    // updated_at alike.
    std::string stamp = (row.lastScannedAt.isZero() ? Time::now() : row.lastScannedAt).utc().rfc3339Nano();
    // Without a creation time, the file's mod time is written as file_created_at, so the group
    // ordering still has a time to sort by.
    Time created = row.fileCreatedAt.isZero() ? row.modTime : row.fileCreatedAt;
    auto r = execChanges(c,
                         "INSERT INTO duplicate_video_index (library_path, file_path, file_name, file_size, "
                         "file_created_at, mod_time, fingerprint, sample_mode, scan_token, last_scanned_at, "
                         "created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
                         "ON CONFLICT(file_path) DO UPDATE SET library_path = excluded.library_path, "
                         "file_name = excluded.file_name, file_size = excluded.file_size, "
                         "file_created_at = excluded.file_created_at, mod_time = excluded.mod_time, "
                         "fingerprint = excluded.fingerprint, sample_mode = excluded.sample_mode, "
                         "scan_token = excluded.scan_token, last_scanned_at = excluded.last_scanned_at, "
                         "updated_at = excluded.updated_at",
                         {row.libraryPath, row.filePath, row.fileName, row.fileSize, created.utc().rfc3339Nano(),
                          row.modTime.utc().rfc3339Nano(), row.fingerprint, row.sampleMode, row.scanToken, stamp,
                          stamp, stamp},
                         fmt::format("upsert duplicate video index {}", row.filePath));
    // The changed-row count is not used; only a failure is passed on.
    if (!r) return fail(r.error());
    return ok();
}

// Deletes every row of this library whose scan_token differs from the given one. After a scan has
// upserted each file it found under one token, this removes the rows of files that scan did not
// find. Rows of other libraries are left untouched.
Status deleteStaleDuplicateVideoIndexRecords(Conn& c, std::string_view libraryPath, std::string_view scanToken) {
    std::string lib = normalizeLibraryRootPath(libraryPath);
    auto r = execChanges(c, "DELETE FROM duplicate_video_index WHERE library_path = ? AND scan_token <> ?",
                         {lib, std::string(scanToken)},
                         fmt::format("delete stale duplicate video index records for {}", lib));
    if (!r) return fail(r.error());
    return ok();
}

// Runs two queries. The first counts the library's rows and takes its newest scan stamp. The
// second counts the fingerprints held by more than one row and the rows under them. An empty
// normalized path returns an all-zero summary without querying.
Result<DuplicateVideoLibrarySummary> summarizeDuplicateVideoLibrary(Conn& c, std::string_view libraryPath) {
    std::string lib = normalizeLibraryRootPath(libraryPath);
    DuplicateVideoLibrarySummary out;
    if (lib.empty()) return out;
    std::string latest;
    auto s = oneRow(c,
                    "SELECT COUNT(*), COALESCE(MAX(last_scanned_at), '') FROM duplicate_video_index "
                    "WHERE library_path = ?",
                    {lib}, fmt::format("summarize duplicate video index for {}", lib), [&](SQLite::Statement& st) {
                        out.indexedVideos = st.getColumn(0).getInt64();
                        latest = colText(st, 1);
                    });
    if (!s) return fail(s.error());
    // COALESCE turns a MAX over no rows into '', which leaves lastScannedAt zero; an unparsable
    // stamp also gives zero.
    if (!isBlank(latest)) out.lastScannedAt = Time::parseOrZero(trim(latest));
    // Example: fingerprints A on 3 rows, B on 2 and C on 1 give duplicateGroups 2 and
    // duplicateVideos 5. With no shared fingerprint, the SUM is coalesced to 0.
    s = oneRow(c,
               "SELECT COUNT(*), COALESCE(SUM(n), 0) FROM (SELECT COUNT(*) AS n FROM duplicate_video_index "
               "WHERE library_path = ? GROUP BY fingerprint HAVING COUNT(*) > 1)",
               {lib}, fmt::format("summarize duplicate video groups for {}", lib), [&](SQLite::Statement& st) {
                   out.duplicateGroups = st.getColumn(0).getInt64();
                   out.duplicateVideos = st.getColumn(1).getInt64();
               });
    if (!s) return fail(s.error());
    return out;
}

// Lists this library's index rows whose fingerprint appears more than once, grouped by
// fingerprint. A row is filled in with its video's facts and thumbnails when a present file row on
// the same path links it to a video. An empty normalized path returns no groups without querying.
Result<std::vector<DuplicateVideoGroup>> listDuplicateVideoGroups(Conn& c, std::string_view libraryPath) {
    std::string lib = normalizeLibraryRootPath(libraryPath);
    std::vector<DuplicateVideoGroup> groups;
    if (lib.empty()) return groups;
    // One present file row per index row (the lowest id when letter case
    // makes several match), then its video when present and not quarantined.
    std::string sql = appendVideoQuarantineExclusion(
        "SELECT d.file_path, d.file_name, COALESCE(vf.video_unique_code, ''), d.file_size, "
        "COALESCE(v.duration_seconds, 0), COALESCE(v.bit_rate, 0), COALESCE(v.updated_at, ''), "
        "d.file_created_at, d.mod_time, d.fingerprint, d.sample_mode, d.last_scanned_at "
        "FROM duplicate_video_index d "
        "LEFT JOIN video_files vf ON vf.id = (SELECT f.id FROM video_files f WHERE f.library_path = d.library_path "
        "AND f.missing = 0 AND f.current_path = d.file_path COLLATE NOCASE ORDER BY f.id LIMIT 1) "
        "LEFT JOIN videos v ON v.unique_code = vf.video_unique_code AND v.missing = 0",
        "v");
    // Within a fingerprint, files come newest creation time first, then newest mod time, then name
    // ignoring case, then path. The first file of each group is therefore its newest.
    sql +=
        " WHERE d.library_path = ? AND d.fingerprint IN (SELECT fingerprint FROM duplicate_video_index "
        "WHERE library_path = ? GROUP BY fingerprint HAVING COUNT(*) > 1) "
        "ORDER BY d.fingerprint ASC, d.file_created_at DESC, d.mod_time DESC, d.file_name COLLATE NOCASE ASC, "
        "d.file_path ASC";
    // The fingerprint is kept beside each record, because the record has no field for it; it
    // becomes the group key below.
    std::vector<std::pair<std::string, DuplicateVideoFileRecord>> rows;
    auto s = eachRow(c, sql, {lib, lib},
                     {fmt::format("query duplicate video groups for {}", lib),
                      fmt::format("scan duplicate video group row for {}", lib),
                      fmt::format("iterate duplicate video groups for {}", lib)},
                     [&](SQLite::Statement& st) -> Status {
                         DuplicateVideoFileRecord f;
                         f.filePath = colText(st, 0);
                         f.fileName = colText(st, 1);
                         f.uniqueCode = colText(st, 2);
                         f.fileSize = st.getColumn(3).getInt64();
                         f.durationSeconds = st.getColumn(4).getDouble();
                         f.bitRate = st.getColumn(5).getInt64();
                         f.updatedAt = Time::parseOrZero(colText(st, 6));
                         f.fileCreatedAt = Time::parseOrZero(colText(st, 7));
                         f.modTime = Time::parseOrZero(colText(st, 8));
                         f.sampleMode = colText(st, 10);
                         f.lastScannedAt = Time::parseOrZero(colText(st, 11));
                         rows.emplace_back(colText(st, 9), std::move(f));
                         return ok();
                     });
    if (!s) return fail(s.error());

    // Maps a fingerprint to its position in groups. Rows arrive sorted by fingerprint, so each
    // group's files stay in the query's order.
    std::map<std::string, size_t> groupIndex;
    for (auto& [fingerprint, f] : rows) {
        // Only files linked to a video get thumbnails. When the video has no cover URL, its first
        // thumbnail URL serves as the cover.
        if (!isBlank(f.uniqueCode)) {
            auto thumbs = loadPlaybackVideoThumbnailData(c, f.uniqueCode);
            // A single failed thumbnail load fails the whole listing, wrapped with the video's
            // code.
            if (!thumbs) return fail(wrap(fmt::format("load duplicate video thumbnails for {}", f.uniqueCode),
                                          thumbs.error()));
            f.thumbnailURLs = thumbs->thumbnailURLs;
            f.thumbnailCaptureSeconds = thumbs->thumbnailCaptureSeconds;
            f.coverThumbnailURL = thumbs->coverThumbnailURL;
            f.coverThumbnailSecond = thumbs->coverThumbnailSecond;
            if (f.coverThumbnailURL.empty() && !f.thumbnailURLs.empty()) f.coverThumbnailURL = f.thumbnailURLs.front();
        }
        // Example: rows A, A, B give groups[0] for A with count 2 and groups[1] for B with count
        // 1. totalBytes sums each file's size in the group.
        auto [it, added] = groupIndex.try_emplace(fingerprint, groups.size());
        if (added) groups.push_back(DuplicateVideoGroup{fingerprint, 0, 0, {}});
        DuplicateVideoGroup& g = groups[it->second];
        g.count++;
        g.totalBytes += f.fileSize;
        g.files.push_back(std::move(f));
    }
    // Groups are ordered by their first, newest file: newer creation time first, then newer mod
    // time, then fingerprint. front() always has a file, because a group is only created as a file
    // is added to it.
    std::stable_sort(groups.begin(), groups.end(), [](const DuplicateVideoGroup& a, const DuplicateVideoGroup& b) {
        const auto& fa = a.files.front();
        const auto& fb = b.files.front();
        if (fa.fileCreatedAt != fb.fileCreatedAt) return fa.fileCreatedAt > fb.fileCreatedAt;
        if (fa.modTime != fb.modTime) return fa.modTime > fb.modTime;
        return a.fingerprint < b.fingerprint;
    });
    return groups;
}

}  // namespace selvane::store
