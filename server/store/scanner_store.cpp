// The scanner's statements; see scanner_store.hpp for the contract.
#include "store/scanner_store.hpp"

#include <fmt/format.h>

#include "core/assets.hpp"
#include "core/library_paths.hpp"
#include "core/text.hpp"
#include "store/row_reader.hpp"

namespace selvane::store {

namespace {

// Every time this file writes goes through this UTC, nanosecond RFC 3339 text. The exact-match
// comparisons in touchScannedVideo's fast path (updated_at = ?, mod_time = ? and so on) depend on
// every writer producing the same text for the same instant.
std::string stamp(const Time& t) { return t.utc().rfc3339Nano(); }

// Only '/' counts as a separator. For example, "/lib/a/b.mp4" gives "b.mp4", a path with no slash
// comes back whole, and a trailing slash gives "".
std::string lastPathElement(std::string_view path) {
    auto pos = path.find_last_of('/');
    return std::string(pos == std::string_view::npos ? path : path.substr(pos + 1));
}

}  // namespace

// Current paths of the videos whose last_scan_job_id is jobID. Rows with an empty path are
// skipped, and the set removes duplicates. keepLibraryVideosBelowFoldersSeenInJob stamps rows with
// the job id, so rows it keeps are listed here too.
Result<std::unordered_set<std::string>> listProcessedPathsForJob(Conn& c, int64_t jobID) {
    std::unordered_set<std::string> paths;
    RowContexts ctx{fmt::format("query processed paths for scan job {}", jobID),
                    fmt::format("scan processed path for scan job {}", jobID),
                    fmt::format("iterate processed paths for scan job {}", jobID)};
    auto s = eachRow(c, "SELECT current_path FROM videos WHERE last_scan_job_id = ? AND current_path <> ''",
                     {SqlArg(jobID)}, ctx, [&](SQLite::Statement& st) -> Status {
                         paths.insert(colText(st, 0));
                         return ok();
                     });
    if (!s) return fail(s.error());
    return paths;
}

// The library path is trimmed but not otherwise normalized before the equality match. A blank path
// returns an empty index without running a query.
Result<LibraryScanVideoIndex> loadLibraryScanVideoIndex(Conn& c, std::string_view libraryPath) {
    LibraryScanVideoIndex index;
    std::string path = trim(libraryPath);
    if (path.empty()) return index;
    RowContexts ctx{fmt::format("query scan video index for {}", libraryPath),
                    fmt::format("scan video index row for {}", libraryPath),
                    fmt::format("iterate scan video index rows for {}", libraryPath)};
    auto s = eachRow(
        c,
        "SELECT stable_id, unique_code, file_name, current_path, library_path, file_size, file_created_at,"
        " mod_time, duration_seconds, bit_rate, width, height, thumbnail_dir, cover_thumbnail_slot, updated_at,"
        " missing, last_seen_at, last_scan_job_id FROM videos WHERE library_path = ?",
        {path}, ctx, [&](SQLite::Statement& st) -> Status {
            // One shared record backs both maps, so a change made through either map, as
            // touchScannedVideo makes, shows in the other.
            auto r = std::make_shared<ScanLibraryVideoRecord>();
            r->stableID = colText(st, 0);
            r->uniqueCode = colText(st, 1);
            r->fileName = colText(st, 2);
            r->currentPath = colText(st, 3);
            r->libraryPath = colText(st, 4);
            r->fileSize = st.getColumn(5).getInt64();
            // mod_time (column 7) is read before file_created_at (column 6) because
            // normalizeFileCreatedAt needs the modification time.
            r->modTime = Time::parseOrZero(colText(st, 7));
            r->fileCreatedAt = normalizeFileCreatedAt(Time::parseOrZero(colText(st, 6)), r->modTime);
            r->durationSeconds = st.getColumn(8).getDouble();
            r->bitRate = st.getColumn(9).getInt64();
            r->width = st.getColumn(10).getInt64();
            r->height = st.getColumn(11).getInt64();
            r->thumbnailDir = colText(st, 12);
            r->coverThumbnailSlot = st.getColumn(13).getInt64();
            r->updatedAt = Time::parseOrZero(colText(st, 14));
            r->missing = st.getColumn(15).getInt64() != 0;
            r->lastSeenAt = Time::parseOrZero(colText(st, 16));
            r->lastScanJobID = st.getColumn(17).getInt64();
            // When two rows share a stable id or a path, the row read later replaces the earlier
            // one in that map. Rows with a blank path go only into byStableID.
            index.byStableID[r->stableID] = r;
            if (!isBlank(r->currentPath)) index.byPath[r->currentPath] = r;
            return ok();
        });
    if (!s) return fail(s.error());
    return index;
}

// Brings one known video row in line with what the scanner found on disk and updates rec to match
// on success. It tries a narrow update first and falls back to a full one.
Status touchScannedVideo(Conn& c, ScanLibraryVideoRecord* rec, const TouchScannedVideo& t) {
    if (!rec || isBlank(rec->stableID)) return fail("missing scan video record");
    Time created = normalizeFileCreatedAt(t.fileCreatedAt, t.modTime);
    // A name that differs at the same path is the user's; the disk names the
    // video only when the file moved or was renamed there, or no name is kept.
    bool samePath = t.currentPath == rec->currentPath;
    // For example, if rec is at "/a/x.mp4" named "My clip" and the scan sees "/a/x.mp4", the name
    // stays "My clip". If the scan sees "/b/y.mp4", the name becomes "y.mp4".
    std::string fileName = samePath && !isBlank(rec->fileName) ? rec->fileName : lastPathElement(t.currentPath);
    bool changed = fileName != rec->fileName || t.currentPath != rec->currentPath ||
                   t.libraryPath != rec->libraryPath || t.fileSize != rec->fileSize ||
                   created != rec->fileCreatedAt || t.modTime != rec->modTime;
    Time updatedAt = rec->updatedAt;
    // The update time moves to the sighting only when none is kept yet, or when something changed
    // and the caller has not asked to keep it.
    if (updatedAt.isZero() || (changed && !t.keepUpdateTime)) updatedAt = t.seenAt;
    // The narrow statement runs only when the in-memory record already matches the disk and the
    // row is not marked missing.
    if (!changed && !rec->missing && updatedAt == rec->updatedAt) {
        // Nothing but the sighting changes: writing only those columns leaves
        // the many indexes over the others untouched. A row that is not as
        // remembered takes the full statement below.
        auto seen = execChanges(c,
                                "UPDATE videos SET last_seen_at = ?, last_scan_job_id = ? WHERE stable_id = ? AND"
                                " missing = 0 AND missing_marked_at IS NULL AND updated_at = ? AND file_name = ? AND"
                                " current_path = ? AND library_path = ? AND file_size = ? AND file_created_at = ?"
                                " AND mod_time = ?",
                                {stamp(t.seenAt), SqlArg(t.jobID), rec->stableID, stamp(updatedAt), fileName,
                                 t.currentPath, t.libraryPath, SqlArg(t.fileSize), stamp(created), stamp(t.modTime)},
                                fmt::format("touch scanned video {}", rec->stableID));
        if (!seen) return fail(seen.error());
        // Zero rows means the row no longer matches the remembered values in one of the compared
        // columns. Control then falls through to the full update instead of failing.
        if (*seen > 0) {
            rec->lastSeenAt = t.seenAt;
            rec->lastScanJobID = t.jobID;
            return ok();
        }
    }
    // The row decides the same-path rule again: a rename made since the
    // index was read is kept too.
    auto n = execChanges(
        c,
        "UPDATE videos SET file_name = CASE WHEN current_path = ? AND TRIM(file_name) <> ''"
        " THEN file_name ELSE ? END, current_path = ?, library_path = ?, file_size = ?,"
        " file_created_at = ?, mod_time = ?, missing = 0, missing_marked_at = NULL,"
        " updated_at = ?, last_seen_at = ?, last_scan_job_id = ? WHERE stable_id = ?",
        {t.currentPath, lastPathElement(t.currentPath), t.currentPath, t.libraryPath, SqlArg(t.fileSize),
         stamp(created), stamp(t.modTime), stamp(updatedAt), stamp(t.seenAt), SqlArg(t.jobID), rec->stableID},
        fmt::format("touch scanned video {}", rec->stableID));
    if (!n) return fail(n.error());
    // Zero rows here can only mean no row has this stable id.
    if (*n == 0) return fail(fmt::format("touch scanned video {}: not found", rec->stableID));
    // Keeping rec in step lets later calls in the same scan compare against what was just written.
    rec->fileName = fileName;
    rec->currentPath = t.currentPath;
    rec->libraryPath = t.libraryPath;
    rec->fileSize = t.fileSize;
    rec->fileCreatedAt = created;
    rec->modTime = t.modTime;
    rec->missing = false;
    rec->updatedAt = updatedAt;
    rec->lastSeenAt = t.seenAt;
    rec->lastScanJobID = t.jobID;
    return ok();
}

// Inserts or refreshes the file row keyed by current_path. A path that now holds a different
// stable id or code takes over the new identity.
Status upsertScannedVideoFile(Conn& c, const ScannedVideoFileRecord& f) {
    if (isBlank(f.stableID) || isBlank(f.uniqueCode) || isBlank(f.currentPath)) {
        return fail("missing video file identity");
    }
    // A blank or whitespace-only name falls back to the last element of the path.
    std::string fileName = trim(f.fileName);
    if (fileName.empty()) fileName = lastPathElement(f.currentPath);
    // On insert, created_at, updated_at and last_seen_at all get the sighting time. On conflict
    // created_at is not in the SET list, so the first insert's value stays.
    std::string seen = stamp(f.lastSeenAt);
    auto n = execChanges(
        c,
        "INSERT INTO video_files (stable_id, video_unique_code, file_name, current_path, library_path, file_size,"
        " file_created_at, mod_time, missing, missing_marked_at, created_at, updated_at, last_seen_at,"
        " last_scan_job_id) VALUES (?, ?, ?, ?, ?, ?, ?, ?, 0, NULL, ?, ?, ?, ?)"
        " ON CONFLICT(current_path) DO UPDATE SET stable_id = excluded.stable_id,"
        " video_unique_code = excluded.video_unique_code,"
        // The path stays; while it holds the same video, a name the user gave stays too.
        " file_name = CASE WHEN video_files.video_unique_code = excluded.video_unique_code"
        " AND TRIM(video_files.file_name) <> '' THEN video_files.file_name ELSE excluded.file_name END,"
        " library_path = excluded.library_path, file_size = excluded.file_size,"
        " file_created_at = excluded.file_created_at, mod_time = excluded.mod_time, missing = 0,"
        " missing_marked_at = NULL, updated_at = excluded.updated_at, last_seen_at = excluded.last_seen_at,"
        " last_scan_job_id = excluded.last_scan_job_id",
        {f.stableID, f.uniqueCode, fileName, f.currentPath, f.libraryPath, SqlArg(f.fileSize),
         stamp(normalizeFileCreatedAt(f.fileCreatedAt, f.modTime)), stamp(f.modTime), seen, seen, seen,
         SqlArg(f.lastScanJobID)},
        fmt::format("upsert scanned video file {}", f.currentPath));
    if (!n) return fail(n.error());
    return ok();
}

// Writes the video row and replaces all of its thumbnails inside one withTx call. The lambda
// returns the first failing step's error.
Status upsertVideoAndThumbnails(Conn& c, const std::vector<thumbnailRecord>& thumbs, const VideoUpsert& v) {
    return withTx(
        c,
        [&](Conn& tx) -> Status {
            std::string seen = stamp(v.lastSeenAt);
            // A slot of zero or below is stored as 1.
            int64_t cover = v.coverThumbnailSlot <= 0 ? 1 : v.coverThumbnailSlot;
            auto up = execChanges(
                tx,
                "INSERT INTO videos (stable_id, unique_code, file_name, current_path, library_path, file_size,"
                " file_created_at, mod_time, duration_seconds, bit_rate, width, height, thumbnail_dir,"
                " cover_thumbnail_slot, missing, missing_marked_at, created_at, updated_at, last_seen_at,"
                " last_scan_job_id) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 0, NULL, ?, ?, ?, ?)"
                " ON CONFLICT(stable_id) DO UPDATE SET unique_code = excluded.unique_code,"
                " file_name = excluded.file_name, current_path = excluded.current_path,"
                " library_path = excluded.library_path, file_size = excluded.file_size,"
                " file_created_at = excluded.file_created_at, mod_time = excluded.mod_time,"
                " duration_seconds = excluded.duration_seconds, bit_rate = excluded.bit_rate,"
                " width = excluded.width, height = excluded.height, thumbnail_dir = excluded.thumbnail_dir,"
                " cover_thumbnail_slot = excluded.cover_thumbnail_slot, missing = 0, missing_marked_at = NULL,"
                " updated_at = excluded.updated_at, last_seen_at = excluded.last_seen_at,"
                " last_scan_job_id = excluded.last_scan_job_id",
                {v.stableID, v.uniqueCode, v.fileName, v.currentPath, v.libraryPath, SqlArg(v.fileSize),
                 stamp(normalizeFileCreatedAt(v.fileCreatedAt, v.modTime)), stamp(v.modTime),
                 SqlArg(v.durationSeconds), SqlArg(v.bitRate), SqlArg(v.width), SqlArg(v.height), v.thumbnailDir,
                 SqlArg(cover), seen, seen, seen, SqlArg(v.lastScanJobID)},
                fmt::format("upsert video {}", v.currentPath));
            if (!up) return fail(up.error());
            // The id is read back by stable id because the upsert may have updated an existing row
            // instead of inserting one.
            auto id = oneValue<int64_t>(tx, "SELECT id FROM videos WHERE stable_id = ?", {v.stableID},
                                        fmt::format("select video id for {}", v.currentPath));
            if (!id) return fail(id.error());
            // A missing row after the upsert is reported as a "no rows" error wrapped with the
            // lookup context.
            if (!*id) return fail(wrap(fmt::format("select video id for {}", v.currentPath), Error("no rows")));
            // The thumbnails are replaced wholesale. An empty thumbs vector leaves the video with
            // none.
            auto del = execChanges(tx, "DELETE FROM thumbnails WHERE video_id = ?", {SqlArg(**id)},
                                   fmt::format("clear thumbnails for {}", v.currentPath));
            if (!del) return fail(del.error());
            for (const auto& t : thumbs) {
                // Backslashes in relative paths are stored as '/'.
                auto ins = execChanges(tx,
                                       "INSERT INTO thumbnails (video_id, slot, capture_second, relative_path,"
                                       " created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?)",
                                       {SqlArg(**id), SqlArg(t.slot), SqlArg(t.captureSecond),
                                        replaceAll(t.relativePath, "\\", "/"), seen, seen},
                                       fmt::format("insert thumbnail {} for {}", t.slot, v.currentPath));
                if (!ins) return fail(ins.error());
            }
            return ok();
        },
        "begin sqlite transaction", "commit sqlite transaction");
}

// With no current stamp, the first bound value is 1 and any quarantine at the path matches. With a
// stamp, the value is 0 and the size and stamped mod_time must both match. For example, a file
// rewritten since it was quarantined (new size) is then no longer reported as quarantined. A blank
// library or path is reported as not quarantined.
Result<bool> isVideoQuarantined(Conn& c, std::string_view libraryPath, std::string_view filePath,
                                const std::optional<FileStamp>& current) {
    std::string lib = normalizeLibraryRootPath(libraryPath);
    std::string path = trim(filePath);
    if (lib.empty() || path.empty()) return false;
    auto n = oneInt64(c,
                      "SELECT COUNT(1) FROM video_quarantines WHERE library_path = ? AND current_path = ?"
                      " AND (? OR (file_size = ? AND mod_time = ?))",
                      {lib, path, SqlArg(int64_t{current ? 0 : 1}), SqlArg(current ? current->size : 0),
                       current ? stamp(current->modTime) : std::string()},
                      fmt::format("check video quarantine for {}", path));
    if (!n) return fail(n.error());
    return *n > 0;
}

// A blank library or path, or a path with no quarantine, still returns ok.
Status removeVideoQuarantine(Conn& c, std::string_view libraryPath, std::string_view filePath) {
    std::string lib = normalizeLibraryRootPath(libraryPath);
    std::string path = trim(filePath);
    if (lib.empty() || path.empty()) return ok();
    auto n = execChanges(c, "DELETE FROM video_quarantines WHERE library_path = ? AND current_path = ?", {lib, path},
                         fmt::format("remove video quarantine for {}", path));
    if (!n) return fail(n.error());
    return ok();
}

// Keyed by library and path; created_at is left as first written when the row already exists. A
// blank library or path writes nothing and still returns ok.
Status upsertVideoQuarantine(Conn& c, std::string_view reason, const Time& at, const ScanLibraryVideoRecord& rec) {
    std::string lib = normalizeLibraryRootPath(rec.libraryPath);
    std::string path = trim(rec.currentPath);
    if (lib.empty() || path.empty()) return ok();
    std::string t = stamp(at);
    auto n = execChanges(
        c,
        "INSERT INTO video_quarantines (library_path, current_path, stable_id, unique_code, file_name, file_size,"
        " file_created_at, mod_time, reason, created_at, updated_at, last_seen_at)"
        " VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"
        " ON CONFLICT(library_path, current_path) DO UPDATE SET stable_id = excluded.stable_id,"
        " unique_code = excluded.unique_code, file_name = excluded.file_name, file_size = excluded.file_size,"
        " file_created_at = excluded.file_created_at, mod_time = excluded.mod_time, reason = excluded.reason,"
        " updated_at = excluded.updated_at, last_seen_at = excluded.last_seen_at",
        {lib, path, trim(rec.stableID), trim(rec.uniqueCode), trim(rec.fileName), SqlArg(rec.fileSize),
         stamp(normalizeFileCreatedAt(rec.fileCreatedAt, rec.modTime)), stamp(rec.modTime), trim(reason), t, t, t},
        fmt::format("upsert video quarantine for {}", path));
    if (!n) return fail(n.error());
    return ok();
}

// Marks the videos and video files below each folder as seen by jobID without visiting them. The
// returned count covers video rows only.
Result<int64_t> keepLibraryVideosBelowFoldersSeenInJob(Conn& c, std::string_view libraryPath,
                                                       const std::vector<std::string>& folders, int64_t jobID) {
    std::string lib = normalizeLibraryRootPath(libraryPath);
    if (lib.empty() || jobID <= 0) return int64_t{0};
    int64_t kept = 0;
    for (const auto& folder : folders) {
        std::string prefix = normalizeLibraryRootPath(folder);
        if (prefix.empty()) continue;
        // The trailing '/' stops "/lib/a" from matching "/lib/ab/x.mp4". The root "/" is left as
        // is so the prefix does not become "//".
        if (prefix != "/") prefix += "/";
        // A prefix compare, not LIKE: folder names may hold % and _.
        const char* where = " WHERE library_path = ? AND missing = 0 AND last_scan_job_id <> ?"
                            " AND substr(current_path, 1, length(?)) = ?";
        // "last_scan_job_id <> ?" skips rows already stamped, so overlapping or repeated folders
        // are not counted twice. Rows marked missing are left alone.
        auto v = execChanges(c, std::string("UPDATE videos SET last_scan_job_id = ?") + where,
                             {SqlArg(jobID), lib, SqlArg(jobID), prefix, prefix},
                             fmt::format("keep videos below {} for job {}", folder, jobID));
        if (!v) return fail(v.error());
        kept += *v;
        auto f = execChanges(c, std::string("UPDATE video_files SET last_scan_job_id = ?") + where,
                             {SqlArg(jobID), lib, SqlArg(jobID), prefix, prefix},
                             fmt::format("keep video files below {} for job {}", folder, jobID));
        if (!f) return fail(f.error());
    }
    return kept;
}

// An id with no job row updates nothing and still returns ok.
Status setTaskJobMessage(Conn& c, int64_t jobID, std::string_view message, const Time& now) {
    auto n = execChanges(c, "UPDATE scan_jobs SET message = ?, updated_at = ? WHERE id = ?",
                         {std::string(message), stamp(now), SqlArg(jobID)},
                         fmt::format("set message of scan job {}", jobID));
    if (!n) return fail(n.error());
    return ok();
}

}  // namespace selvane::store
