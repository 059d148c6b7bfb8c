// Captures, GIFs and clips of a video, and the asset pages of a library.
#include <fmt/format.h>

#include <cmath>

#include "core/text.hpp"
#include "store/video_store.hpp"
#include "store/row_reader.hpp"
#include "store/video_rows.hpp"

namespace selvane::store {

// Each kind's name is the message text of its error; the errVideo*Exists helpers point back at
// these objects, so callers can recognise a duplicate by kind rather than by comparing text.
const ErrorKind kErrVideoCaptureExists{"video capture already exists at this timestamp"};
const ErrorKind kErrVideoGIFExists{"video gif already exists for this time range"};
const ErrorKind kErrVideoClipExists{"video clip already exists for this time range"};

Error errVideoCaptureExists() { return Error(kErrVideoCaptureExists.name, &kErrVideoCaptureExists); }
Error errVideoGIFExists() { return Error(kErrVideoGIFExists.name, &kErrVideoGIFExists); }
Error errVideoClipExists() { return Error(kErrVideoClipExists.name, &kErrVideoClipExists); }

// Non-finite values (NaN, ±inf) and anything at or below zero become 0; everything else is rounded
// to milliseconds, e.g. 12.3456 becomes 12.346.
double normalizeVideoCaptureSecond(double second) {
    if (!std::isfinite(second) || second <= 0) return 0;
    return std::round(second * 1000.0) / 1000.0;  // std::round: halves away from zero
}

// The whole-second bucket that decides whether two captures count as the same one. The value is
// rounded to milliseconds before it is rounded to seconds, so 12.4996 becomes 12.5 and then 13,
// not 12.
int64_t normalizeVideoCaptureSecondBucket(double second) {
    double n = normalizeVideoCaptureSecond(second);
    if (n <= 0) return 0;
    return static_cast<int64_t>(std::round(n));
}

// Both ends are normalized and the end is raised to at least the start, so (5, 3) becomes (5, 5)
// and (5, -1) becomes (5, 5); start <= end always holds afterwards.
std::pair<double, double> normalizeVideoAssetRangeSecond(double start, double end) {
    double s = normalizeVideoCaptureSecond(start);
    double e = normalizeVideoCaptureSecond(end);
    return {s, std::max(s, e)};
}

// Normalizing a second time is harmless here because values already rounded to milliseconds come
// back unchanged.
std::pair<int64_t, int64_t> normalizeVideoAssetRangeSecondBuckets(double start, double end) {
    auto [s, e] = normalizeVideoAssetRangeSecond(start, end);
    return {normalizeVideoCaptureSecondBucket(s), normalizeVideoCaptureSecondBucket(e)};
}

namespace {

// Stored paths use forward slashes, so inserts, lookups and deletes all pass through this to let a
// path with backslashes match its row.
std::string forwardSlashes(std::string_view p) { return replaceAll(p, "\\", "/"); }

}  // namespace

// Check and insert happen in one INSERT ... SELECT ... WHERE NOT EXISTS statement, so a second
// capture in the same whole-second bucket of the same video is refused without a separate read.
Status insertVideoCapture(Conn& c, int64_t videoID, std::string_view relativePath, std::string_view previewRelativePath,
                          int64_t width, int64_t height, double captureSecond, const Time& createdAt) {
    // Zero or negative ids are rejected before the database is touched.
    if (videoID <= 0) return fail("video id is required");
    // The stored capture_second is the millisecond-rounded value. The bucket comes from that value
    // so it lines up with the CAST(ROUND(capture_second)) comparison in the statement.
    double second = normalizeVideoCaptureSecond(captureSecond);
    int64_t bucket = normalizeVideoCaptureSecondBucket(second);
    // One timestamp serves as both created_at and updated_at. Width and height are clamped to at
    // least 0. The preview path is trimmed but the main path is not.
    std::string stamp = createdAt.rfc3339Nano();
    auto n = execChanges(
        c,
        "INSERT INTO video_captures(video_id, capture_second, relative_path, preview_relative_path, width, height, "
        "created_at, updated_at) SELECT ?, ?, ?, ?, ?, ?, ?, ? WHERE NOT EXISTS (SELECT 1 FROM video_captures WHERE "
        "video_id = ? AND CAST(ROUND(capture_second) AS INTEGER) = ?)",
        {videoID, second, forwardSlashes(relativePath), forwardSlashes(trim(previewRelativePath)),
         std::max<int64_t>(width, 0), std::max<int64_t>(height, 0), stamp, stamp, videoID, bucket},
        fmt::format("insert video capture for {}", videoID));
    if (!n) return fail(n.error());
    // No row changed means the NOT EXISTS guard matched. The returned error carries the bucket in
    // its text and errVideoCaptureExists() as its cause.
    if (*n == 0) {
        return fail(Error::withCause(fmt::format("{}: bucket={}", kErrVideoCaptureExists.name, bucket),
                                     errVideoCaptureExists()));
    }
    return ok();
}

namespace {

// Shared insert for GIFs and clips. table is formatted straight into the SQL because identifiers
// cannot be bound as arguments, so only the literal table names from insertVideoGIF and
// insertVideoClip reach it.
Status insertRangeAsset(Conn& c, const char* table, const char* noun, const ErrorKind& kind, int64_t videoID,
                        std::string_view relativePath, int64_t width, int64_t height, const Time& createdAt,
                        double startSecond, double endSecond, double durationSeconds) {
    if (videoID <= 0) return fail("video id is required");
    // A duplicate is a row whose start and end both fall in the same whole-second buckets. For
    // example, 10.2–14.6 and 9.8–15.4 both give (10, 15), so the second insert is refused;
    // overlapping ranges with other buckets are allowed.
    auto [start, end] = normalizeVideoAssetRangeSecond(startSecond, endSecond);
    auto [sb, eb] = normalizeVideoAssetRangeSecondBuckets(start, end);
    // A negative duration is stored as 0. The range itself is normalized, but duration is not
    // derived from it.
    if (durationSeconds < 0) durationSeconds = 0;
    std::string stamp = createdAt.rfc3339Nano();
    auto n = execChanges(
        c,
        fmt::format("INSERT INTO {0}(video_id, start_second, end_second, duration_seconds, relative_path, width, "
                    "height, created_at, updated_at) SELECT ?, ?, ?, ?, ?, ?, ?, ?, ? WHERE NOT EXISTS (SELECT 1 FROM "
                    "{0} WHERE video_id = ? AND CAST(ROUND(start_second) AS INTEGER) = ? AND "
                    "CAST(ROUND(end_second) AS INTEGER) = ?)",
                    table),
        {videoID, start, end, durationSeconds, forwardSlashes(relativePath), width, height, stamp, stamp, videoID, sb,
         eb},
        fmt::format("insert video {} for {}", noun, videoID));
    if (!n) return fail(n.error());
    // The message names the refused buckets. The cause is an Error bound to the given kind, so
    // callers can tell a GIF clash from a clip clash.
    if (*n == 0) {
        return fail(Error::withCause(fmt::format("{}: start={} end={}", kind.name, sb, eb), Error(kind.name, &kind)));
    }
    return ok();
}

// Looks the video up by trimmed unique code through a join. An unknown code gives false, not an
// error, because EXISTS over no rows yields 0.
Result<bool> rangeExists(Conn& c, const char* table, const char* noun, std::string_view rawCode, double startSecond,
                         double endSecond) {
    std::string code = trim(rawCode);
    if (code.empty()) return fail("video code is required");
    // The same bucket rule as insertRangeAsset, so a true here predicts that the insert would be
    // refused.
    auto [sb, eb] = normalizeVideoAssetRangeSecondBuckets(startSecond, endSecond);
    bool exists = false;
    auto s = oneRow(
        c,
        fmt::format("SELECT EXISTS (SELECT 1 FROM {0} a JOIN videos v ON v.id = a.video_id WHERE v.unique_code = ? AND "
                    "CAST(ROUND(a.start_second) AS INTEGER) = ? AND CAST(ROUND(a.end_second) AS INTEGER) = ?)",
                    table),
        {code, sb, eb}, fmt::format("query {} exists by second range for {}", noun, code),
        [&](SQLite::Statement& st) { exists = st.getColumn(0).getInt() != 0; });
    if (!s) return fail(s.error());
    return exists;
}

}  // namespace

Status insertVideoGIF(Conn& c, int64_t videoID, std::string_view relativePath, int64_t width, int64_t height,
                      const Time& createdAt, double startSecond, double endSecond, double durationSeconds) {
    return insertRangeAsset(c, "video_gifs", "gif", kErrVideoGIFExists, videoID, relativePath, width, height, createdAt,
                            startSecond, endSecond, durationSeconds);
}

Status insertVideoClip(Conn& c, int64_t videoID, std::string_view relativePath, int64_t width, int64_t height,
                       const Time& createdAt, double startSecond, double endSecond, double durationSeconds) {
    return insertRangeAsset(c, "video_clips", "clip", kErrVideoClipExists, videoID, relativePath, width, height,
                            createdAt, startSecond, endSecond, durationSeconds);
}

// Mirrors the NOT EXISTS guard of insertVideoCapture for a video id. Unlike the insert, it does
// not reject ids <= 0; such ids just return false.
Result<bool> videoCaptureExistsAtSecond(Conn& c, int64_t videoID, double captureSecond) {
    int64_t bucket = normalizeVideoCaptureSecondBucket(normalizeVideoCaptureSecond(captureSecond));
    bool exists = false;
    auto s = oneRow(c,
                    "SELECT EXISTS (SELECT 1 FROM video_captures WHERE video_id = ? AND "
                    "CAST(ROUND(capture_second) AS INTEGER) = ?)",
                    {videoID, bucket}, fmt::format("query video capture exists for {}", videoID),
                    [&](SQLite::Statement& st) { exists = st.getColumn(0).getInt() != 0; });
    if (!s) return fail(s.error());
    return exists;
}

Result<bool> videoGIFExistsBySecondRange(Conn& c, std::string_view code, double startSecond, double endSecond) {
    return rangeExists(c, "video_gifs", "gif", code, startSecond, endSecond);
}

Result<bool> videoClipExistsBySecondRange(Conn& c, std::string_view code, double startSecond, double endSecond) {
    return rangeExists(c, "video_clips", "clip", code, startSecond, endSecond);
}

namespace {

// id is the row to delete. relativePath and previewPath are read back from the row, and
// previewPath is only filled for captures.
struct FoundAsset {
    int64_t id = 0;
    std::string relativePath;
    std::string previewPath;
};

// Finds and deletes one asset row inside a transaction; fills found.
Status deleteAssetRow(Conn& c, const std::string& code, const std::string& path, std::string_view table,
                      std::string_view label, bool withPreview, FoundAsset& found) {
    // The preview column is added only when withPreview is set, which shifts no other column.
    // ORDER BY a.id LIMIT 1 picks the lowest id if several rows share a path, and only that one
    // row is deleted.
    std::string sql = fmt::format(
        "SELECT a.id, a.relative_path{1} FROM {0} a JOIN videos v ON v.id = a.video_id WHERE v.unique_code = ? AND "
        "a.relative_path = ? ORDER BY a.id LIMIT 1",
        table, withPreview ? ", COALESCE(a.preview_relative_path, '')" : "");
    // The lookup and the DELETE by id run in one transaction, so the row read into found is the
    // row removed.
    return withTx(
        c,
        [&](Conn& tx) -> Status {
            auto has = oneRow(tx, sql, {code, path}, fmt::format("query {} for {}", label, code),
                              [&](SQLite::Statement& st) {
                                  found.id = st.getColumn(0).getInt64();
                                  found.relativePath = colText(st, 1);
                                  if (withPreview) found.previewPath = colText(st, 2);
                              });
            if (!has) return fail(has.error());
            // A missing row is an error here, with label naming the kind of asset in the message.
            if (!*has) return fail(fmt::format("{} not found for {}", label, code));
            auto del = execChanges(tx, fmt::format("DELETE FROM {} WHERE id = ?", table), {found.id},
                                   fmt::format("delete {} for {}", label, code));
            if (!del) return fail(del.error());
            return ok();
        },
        fmt::format("begin delete {} transaction", label), fmt::format("commit delete {} for {}", label, code));
}

}  // namespace

// table is formatted into both statements, so it must be one of the fixed table names. The path
// returned is the normalized request path, which matched the stored path exactly.
Result<std::string> deleteVideoAssetByRelativePath(Conn& c, std::string_view rawCode, std::string_view relativePath,
                                                   std::string_view table, std::string_view label) {
    std::string code = trim(rawCode);
    if (code.empty()) return fail("video code is required");
    std::string path = forwardSlashes(trim(relativePath));
    if (path.empty()) return fail(fmt::format("{} relative path is required", label));
    FoundAsset found;
    // found is filled but not used; only success or failure matters to this caller.
    if (auto s = deleteAssetRow(c, code, path, table, label, false, found); !s) return fail(s.error());
    return path;
}

// label is a fixed word used only in the error messages.
Result<std::vector<std::string>> deleteVideoCaptureByRelativePath(Conn& c, std::string_view rawCode,
                                                                  std::string_view relativePath) {
    const std::string label = "截图";
    std::string code = trim(rawCode);
    if (code.empty()) return fail("video code is required");
    std::string path = forwardSlashes(trim(relativePath));
    if (path.empty()) return fail(fmt::format("{} relative path is required", label));
    FoundAsset found;
    if (auto s = deleteAssetRow(c, code, path, "video_captures", label, true, found); !s) return fail(s.error());
    // The stored paths are returned, not the request's. The capture always comes first; the
    // preview is added only when it is non-blank and differs, so a shared file is listed once.
    std::vector<std::string> out{forwardSlashes(trim(found.relativePath))};
    std::string preview = forwardSlashes(trim(found.previewPath));
    if (!preview.empty() && preview != out.front()) out.push_back(preview);
    return out;
}

// Counts only assets of videos that are in the trimmed library, not marked missing, and not
// excluded by appendVideoQuarantineExclusion on alias v. This is the same filter listAssetsPage
// uses, so counts and pages agree.
Result<int64_t> countLibraryAssetsTable(Conn& c, std::string_view libraryPath, std::string_view table,
                                        std::string_view alias) {
    std::string lib = trim(libraryPath);
    std::string sql = appendVideoQuarantineExclusion(
        fmt::format("SELECT COUNT(*) FROM {0} {1} JOIN videos v ON v.id = {1}.video_id WHERE v.library_path = ? AND "
                    "v.missing = 0",
                    table, alias),
        "v");
    return oneInt64(c, sql, {lib}, fmt::format("count {} assets for {}", table, lib));
}

// Any type other than "gif" or "clip", including empty or unknown text, counts captures.
Result<int64_t> countLibraryMediaAssets(Conn& c, std::string_view libraryPath, std::string_view rawType) {
    std::string type = trim(rawType);
    if (type == "gif") return countLibraryAssetsTable(c, libraryPath, "video_gifs", "g");
    if (type == "clip") return countLibraryAssetsTable(c, libraryPath, "video_clips", "c");
    return countLibraryAssetsTable(c, libraryPath, "video_captures", "c");
}

namespace {

// capture selects the column layout. Columns 0–3 are video fields and 4 is the asset path;
// captures then have preview, second, width, height and created_at at 5–9, while GIFs and clips
// have start, end, duration, width, height and created_at at 5–10.
Result<std::vector<libraryMediaAssetRecord>> listAssetsPage(Conn& c, std::string_view libraryPath, bool capture,
                                                            const char* table, const char* alias, const char* type,
                                                            int64_t limit, int64_t offset) {
    std::string lib = trim(libraryPath);
    std::string cols = capture ? fmt::format("{0}.relative_path, COALESCE({0}.preview_relative_path, ''), "
                                             "{0}.capture_second, {0}.width, {0}.height",
                                             alias)
                               : fmt::format("{0}.relative_path, {0}.start_second, {0}.end_second, "
                                             "{0}.duration_seconds, {0}.width, {0}.height",
                                             alias);
    std::string sql = appendVideoQuarantineExclusion(
        fmt::format("SELECT v.unique_code, v.file_name, v.library_path, v.updated_at, {2}, {1}.created_at FROM {0} {1} "
                    "JOIN videos v ON v.id = {1}.video_id WHERE v.library_path = ? AND v.missing = 0",
                    table, alias, cols),
        "v");
    // Newest assets come first. Assets created at the same time are ordered by file name ignoring
    // case, so the order between pages is more stable.
    sql += fmt::format(" ORDER BY {}.created_at DESC, v.file_name COLLATE NOCASE ASC", alias);
    SqlArgs args{lib};
    // A limit of 0 or less returns every row and ignores offset; otherwise a negative offset is
    // clamped to 0.
    if (limit > 0) {
        sql += " LIMIT ? OFFSET ?";
        args.emplace_back(limit);
        args.emplace_back(std::max<int64_t>(offset, 0));
    }
    std::vector<libraryMediaAssetRecord> out;
    RowContexts ctx{fmt::format("query {} assets for {}", type, lib), fmt::format("scan {} asset for {}", type, lib),
                    fmt::format("iterate {} assets for {}", type, lib)};
    auto s = eachRow(c, sql, args, ctx, [&](SQLite::Statement& st) -> Status {
        libraryMediaAssetRecord r;
        r.assetType = type;
        r.videoCode = colText(st, 0);
        r.fileName = colText(st, 1);
        r.libraryPath = colText(st, 2);
        // Both timestamps go through Time::parseOrZero, so unparsable text does not fail the whole
        // page.
        r.videoUpdatedAt = Time::parseOrZero(colText(st, 3));
        r.url = thumbnailURL(colText(st, 4));
        if (capture) {
            std::string preview = colText(st, 5);
            // A blank preview leaves previewURL at its default, not the URL of an empty path.
            if (!isBlank(preview)) r.previewURL = thumbnailURL(preview);
            r.captureSecond = st.getColumn(6).getDouble();
            r.width = st.getColumn(7).getInt64();
            r.height = st.getColumn(8).getInt64();
            r.createdAt = Time::parseOrZero(colText(st, 9));
        } else {
            r.startSecond = st.getColumn(5).getDouble();
            r.endSecond = st.getColumn(6).getDouble();
            r.durationSeconds = st.getColumn(7).getDouble();
            r.width = st.getColumn(8).getInt64();
            r.height = st.getColumn(9).getInt64();
            r.createdAt = Time::parseOrZero(colText(st, 10));
        }
        out.push_back(std::move(r));
        return ok();
    });
    if (!s) return fail(s.error());
    return out;
}

}  // namespace

Result<std::vector<libraryMediaAssetRecord>> listLibraryCaptureAssetsPage(Conn& c, std::string_view libraryPath,
                                                                          int64_t limit, int64_t offset) {
    return listAssetsPage(c, libraryPath, true, "video_captures", "c", "capture", limit, offset);
}

Result<std::vector<libraryMediaAssetRecord>> listLibraryGIFAssetsPage(Conn& c, std::string_view libraryPath,
                                                                      int64_t limit, int64_t offset) {
    return listAssetsPage(c, libraryPath, false, "video_gifs", "g", "gif", limit, offset);
}

Result<std::vector<libraryMediaAssetRecord>> listLibraryClipAssetsPage(Conn& c, std::string_view libraryPath,
                                                                       int64_t limit, int64_t offset) {
    return listAssetsPage(c, libraryPath, false, "video_clips", "c", "clip", limit, offset);
}

// As with countLibraryMediaAssets, any type other than "gif" or "clip" falls through to captures,
// so the count and the page for a type use the same table.
Result<std::vector<libraryMediaAssetRecord>> listLibraryMediaAssetsPage(Conn& c, std::string_view libraryPath,
                                                                        std::string_view rawType, int64_t limit,
                                                                        int64_t offset) {
    std::string type = trim(rawType);
    if (type == "gif") return listLibraryGIFAssetsPage(c, libraryPath, limit, offset);
    if (type == "clip") return listLibraryClipAssetsPage(c, libraryPath, limit, offset);
    return listLibraryCaptureAssetsPage(c, libraryPath, limit, offset);
}

}  // namespace selvane::store
