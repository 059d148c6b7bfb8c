// The playback-cache job lists; see playback_cache_entries.hpp.
#include "store/playback_cache_entries.hpp"

#include <fmt/format.h>

#include "core/query_escape.hpp"
#include "core/text.hpp"
#include "store/playback_store.hpp"
#include "store/row_reader.hpp"
#include "store/video_query.hpp"

namespace selvane::store {
namespace {

// The job rows of present, unquarantined videos, before any further condition.
std::string entryQuery() {
    // Column 9 is the preferred-thumbnail expression on v. The only placeholder is p.quality, so
    // every caller binds kPlaybackQualityLow first. Callers then append their own conditions after
    // the returned text, with arguments in placeholder order.
    return appendVideoQuarantineExclusion(
        fmt::format("SELECT p.id, p.video_unique_code, v.file_name, v.current_path, v.library_path, v.file_size, "
                    "p.quality, p.status, p.relative_path, {}, v.duration_seconds, p.progress_current, "
                    "p.progress_total, p.created_at, p.started_at, p.updated_at, p.finished_at, p.error_text "
                    "FROM playback_jobs p JOIN videos v ON v.unique_code = p.video_unique_code "
                    "WHERE v.missing = 0 AND p.quality = ?",
                    preferredThumbnailRelativePathExpr("v")),
        "v");
}

// Trims, then turns every backslash into a slash, so ` a\b.mp4 ` reads as `a/b.mp4`.
std::string slashPath(std::string_view p) { return replaceAll(trim(p), "\\", "/"); }

// The source address, the thumbnails and the run-time figures of one entry.
Status completeEntry(Conn& c, PlaybackCacheListEntry& e, const Time& now) {
    // The code is query-escaped so any character in it stays inside the code parameter.
    e.url = fmt::format("/api/videos/source?code={}&quality=low", queryEscape(e.videoCode));
    auto thumbs = loadPlaybackVideoThumbnailData(c, e.videoCode);
    if (!thumbs) return fail(thumbs.error());
    // The preferred thumbnail from column 9 wins; the loaded set's URL is used only when that
    // column gave nothing.
    if (e.thumbnailURL.empty()) e.thumbnailURL = thumbs->thumbnailURL;
    e.coverThumbnailURL = thumbs->coverThumbnailURL;
    e.coverThumbnailSecond = thumbs->coverThumbnailSecond;
    e.thumbnailURLs = thumbs->thumbnailURLs;
    e.thumbnailCaptureSeconds = thumbs->thumbnailCaptureSeconds;
    // now is taken once per list in listWithQuery, so every entry's run time is measured against
    // the same instant.
    e.elapsedSeconds = playbackCacheElapsedSeconds(e.startedAt, e.finishedAt, now);
    // Both figures must be positive, which keeps a zero run time from dividing. A 600-second video
    // transcoded in 300 seconds gives 2.0; an unstarted job gives 0.
    e.speedRatio = e.durationSeconds > 0 && e.elapsedSeconds > 0 ? e.durationSeconds / e.elapsedSeconds : 0;
    return ok();
}

Result<std::vector<PlaybackCacheListEntry>> listWithQuery(Conn& c, const std::string& sql, const SqlArgs& args) {
    std::vector<PlaybackCacheListEntry> out;
    Time now = Time::now();
    auto s = eachRow(c, sql, args,
                     {"query playback cache entries", "scan playback cache entry", "iterate playback cache entries"},
                     [&](SQLite::Statement& st) -> Status {
                         PlaybackCacheListEntry e;
                         e.id = st.getColumn(0).getInt64();
                         e.videoCode = colText(st, 1);
                         e.fileName = colText(st, 2);
                         e.currentPath = colText(st, 3);
                         e.libraryPath = colText(st, 4);
                         e.sourceFileSize = st.getColumn(5).getInt64();
                         e.quality = std::string(kPlaybackQualityLow);
                         e.status = colText(st, 7);
                         e.relativePath = slashPath(colText(st, 8));
                         // A blank path leaves thumbnailURL empty so completeEntry can fall back
                         // to the loaded set.
                         if (std::string thumb = slashPath(colText(st, 9)); !thumb.empty()) {
                             e.thumbnailURL = thumbnailURL(thumb);
                         }
                         e.durationSeconds = st.getColumn(10).getDouble();
                         e.progressCurrent = st.getColumn(11).getInt64();
                         e.progressTotal = st.getColumn(12).getInt64();
                         e.createdAt = Time::parseOrZero(colText(st, 13));
                         e.startedAt = Time::parseOrZero(colText(st, 14));
                         e.updatedAt = Time::parseOrZero(colText(st, 15));
                         // Unlike the other times, a NULL or unparseable finished_at leaves
                         // finishedAt unset, not zero, so toJSON omits it and the elapsed time
                         // runs to now.
                         if (auto f = colOptionalText(st, 16)) {
                             if (auto t = Time::parse(*f)) e.finishedAt = *t;
                         }
                         e.error = trim(colText(st, 17));
                         // A thumbnail lookup failure is returned from the callback, and the list
                         // then ends as an error instead of a partial result.
                         if (auto s = completeEntry(c, e, now); !s) return s;
                         out.push_back(std::move(e));
                         return ok();
                     });
    if (!s) return fail(s.error());
    return out;
}

// The status condition of a task tab; empty for every status.
std::string tabCondition(std::string_view tab) {
    // Each branch returns a fixed fragment with no placeholder, so adding it never shifts the
    // bound arguments. A blank or unknown tab adds nothing.
    std::string t = trim(tab);
    if (t == "running") return " AND p.status = 'generating'";
    if (t == "completed") return " AND p.status = 'ready'";
    if (t == "failed") return " AND p.status = 'failed'";
    return "";
}

}  // namespace

double playbackCacheElapsedSeconds(const Time& startedAt, const std::optional<Time>& finishedAt, const Time& now) {
    if (startedAt.isZero()) return 0;
    // A present but zero finish time still counts as running. Started 10:00:00 with now 10:02:30
    // gives 150; finished at 10:01:00 gives 60 whatever now is.
    Time end = finishedAt && !finishedAt->isZero() ? *finishedAt : now;
    // The count is divided by 1e9, so it is taken as nanoseconds; an end before the start is
    // clamped to 0 below.
    double secs = double(end.sub(startedAt).count()) / 1e9;
    return secs > 0 ? secs : 0;
}

json::value PlaybackCacheListEntry::toJSON() const {
    json::object o;
    o["id"] = id;
    o["videoCode"] = videoCode;
    o["fileName"] = fileName;
    o["currentPath"] = currentPath;
    o["libraryPath"] = libraryPath;
    o["quality"] = quality;
    o["status"] = status;
    o["fileSize"] = fileSize;
    o["sourceFileSize"] = sourceFileSize;
    // Empty strings, a zero cover second and an unset finish time are left out; sizes and run-time
    // figures are always written, zero included.
    putOmitEmpty(o, "url", url);
    putOmitEmpty(o, "relativePath", relativePath);
    putOmitEmpty(o, "thumbnailUrl", thumbnailURL);
    putOmitEmpty(o, "coverThumbnailUrl", coverThumbnailURL);
    if (coverThumbnailSecond != 0) o["coverThumbnailSecond"] = coverThumbnailSecond;
    putOmitEmptyStrings(o, "thumbnailUrls", thumbnailURLs);
    putOmitEmptyDoubles(o, "thumbnailCaptureSeconds", thumbnailCaptureSeconds);
    o["durationSeconds"] = durationSeconds;
    o["elapsedSeconds"] = elapsedSeconds;
    o["speedRatio"] = speedRatio;
    o["progressCurrent"] = progressCurrent;
    o["progressTotal"] = progressTotal;
    o["createdAt"] = timeJSON(createdAt);
    o["startedAt"] = timeJSON(startedAt);
    o["updatedAt"] = timeJSON(updatedAt);
    if (finishedAt) o["finishedAt"] = timeJSON(*finishedAt);
    putOmitEmpty(o, "error", error);
    return o;
}

Result<std::vector<PlaybackCacheListEntry>> listPlaybackCacheEntriesByLibrary(Conn& c, std::string_view libraryPath,
                                                                              std::string_view status) {
    // The library is bound as given and the status trimmed; an unknown status gives an empty list
    // rather than every status.
    std::string sql = entryQuery() + " AND v.library_path = ? AND p.status = ? ORDER BY p.updated_at DESC, p.id DESC";
    return listWithQuery(c, sql, {std::string(kPlaybackQualityLow), std::string(libraryPath), trim(status)});
}

Result<int64_t> countPlaybackCacheEntriesByLibraryAndStatus(Conn& c, std::string_view libraryPath,
                                                            std::string_view tab) {
    std::string lib = trim(libraryPath);
    if (lib.empty()) return int64_t{0};
    std::string sql = appendVideoQuarantineExclusion(
        "SELECT COUNT(*) FROM playback_jobs p JOIN videos v ON v.unique_code = p.video_unique_code "
        "WHERE v.missing = 0 AND p.quality = ? AND v.library_path = ?",
        "v");
    // The tab fragment carries no placeholder, so the arguments stay quality, then library.
    sql += tabCondition(tab);
    return oneInt64(c, sql, {std::string(kPlaybackQualityLow), lib},
                    fmt::format("count playback cache entries for {}", lib));
}

Result<std::vector<PlaybackCacheListEntry>> listPlaybackCacheEntriesByLibraryAndStatus(
    Conn& c, std::string_view libraryPath, std::string_view tab, int64_t limit, int64_t offset) {
    std::string lib = trim(libraryPath);
    if (lib.empty() || limit < 1) return std::vector<PlaybackCacheListEntry>{};
    // The tab condition sits between the library and LIMIT, so arguments bind as quality, library,
    // limit, offset. The id tie-break fixes the order of jobs that share an update time.
    std::string sql = entryQuery() + " AND v.library_path = ?" + tabCondition(tab) +
                      " ORDER BY p.updated_at DESC, p.id DESC LIMIT ? OFFSET ?";
    return listWithQuery(c, sql, {std::string(kPlaybackQualityLow), lib, limit, std::max<int64_t>(offset, 0)});
}

Result<std::vector<PlaybackCacheListEntry>> listPlaybackCacheEntries(Conn& c, int64_t limit) {
    if (limit < 1) return std::vector<PlaybackCacheListEntry>{};
    // No library condition, so every library's jobs compete for the one limit.
    std::string sql = entryQuery() +
                      " AND p.status IN ('generating', 'ready', 'failed') ORDER BY p.updated_at DESC, p.id DESC "
                      "LIMIT ?";
    return listWithQuery(c, sql, {std::string(kPlaybackQualityLow), limit});
}

}  // namespace selvane::store
