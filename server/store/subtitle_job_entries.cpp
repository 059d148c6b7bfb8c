// The subtitle job lists; see subtitle_job_entries.hpp.
#include "store/subtitle_job_entries.hpp"

#include <fmt/format.h>

#include "core/text.hpp"
#include "store/row_reader.hpp"
#include "store/video_query.hpp"

namespace selvane::store {
namespace {

// The base list query keeps only videos whose missing flag is 0, adds the clause from
// appendVideoQuarantineExclusion for alias v, and is extended by callers with " AND ..."
// conditions. Column positions 0 to 19 are read by index in listWithQuery, so any change to the
// select list must be matched there.
std::string entryQuery() {
    return appendVideoQuarantineExclusion(
        fmt::format("SELECT s.id, s.video_unique_code, v.file_name, v.current_path, s.library_path, {}, s.status, "
                    "s.model_name, s.detected_language, s.message, s.error_text, s.progress_current, "
                    "s.progress_total, s.source_vtt_relative_path, s.english_vtt_relative_path, "
                    "s.chinese_vtt_relative_path, s.created_at, s.started_at, s.updated_at, s.finished_at "
                    "FROM subtitle_jobs s JOIN videos v ON v.unique_code = s.video_unique_code "
                    "WHERE v.missing = 0",
                    preferredThumbnailRelativePathExpr("v")),
        "v");
}

// Maps each row by column index. The thumbnail path is trimmed, and a blank path leaves
// thumbnailURL empty. The three VTT path columns count toward trackCount when non-blank, so a
// source and an English track with no Chinese track give 2. The first three times fall back to
// zero when unparsable. finishedAt is set only when the column is non-NULL and parses.
Result<std::vector<SubtitleJobListEntry>> listWithQuery(Conn& c, const std::string& sql, const SqlArgs& args) {
    std::vector<SubtitleJobListEntry> out;
    auto s = eachRow(c, sql, args, {"query subtitle jobs", "scan subtitle job list entry", "iterate subtitle jobs"},
                     [&](SQLite::Statement& st) -> Status {
                         SubtitleJobListEntry e;
                         e.id = st.getColumn(0).getInt64();
                         e.videoCode = colText(st, 1);
                         e.fileName = colText(st, 2);
                         e.currentPath = colText(st, 3);
                         e.libraryPath = colText(st, 4);
                         if (std::string thumb = trim(colText(st, 5)); !thumb.empty()) e.thumbnailURL = thumbnailURL(thumb);
                         e.status = colText(st, 6);
                         e.model = colText(st, 7);
                         e.detectedLanguage = colText(st, 8);
                         e.message = colText(st, 9);
                         e.error = colText(st, 10);
                         e.progressCurrent = st.getColumn(11).getInt64();
                         e.progressTotal = st.getColumn(12).getInt64();
                         for (int i = 13; i <= 15; i++) {
                             if (!isBlank(colText(st, i))) e.trackCount++;
                         }
                         e.createdAt = Time::parseOrZero(colText(st, 16));
                         e.startedAt = Time::parseOrZero(colText(st, 17));
                         e.updatedAt = Time::parseOrZero(colText(st, 18));
                         if (auto f = colOptionalText(st, 19)) {
                             if (auto t = Time::parse(*f)) e.finishedAt = *t;
                         }
                         out.push_back(std::move(e));
                         return ok();
                     });
    if (!s) return fail(s.error());
    return out;
}

// The tab is trimmed before matching, so " failed " still matches. The "running" tab also includes
// pending jobs. A blank or unknown tab adds no status filter.
std::string tabCondition(std::string_view tab) {
    std::string t = trim(tab);
    if (t == "running") return " AND s.status IN ('pending', 'running')";
    if (t == "completed") return " AND s.status = 'completed'";
    if (t == "failed") return " AND s.status = 'failed'";
    return "";
}

}  // namespace

// The row id is not emitted. Empty text fields and an unset finishedAt are left out of the object
// rather than written as empty values.
json::value SubtitleJobListEntry::toJSON() const {
    json::object o;
    o["videoCode"] = videoCode;
    o["fileName"] = fileName;
    o["currentPath"] = currentPath;
    o["libraryPath"] = libraryPath;
    putOmitEmpty(o, "thumbnailUrl", thumbnailURL);
    o["status"] = status;
    putOmitEmpty(o, "model", model);
    putOmitEmpty(o, "detectedLanguage", detectedLanguage);
    putOmitEmpty(o, "message", message);
    putOmitEmpty(o, "error", error);
    o["progressCurrent"] = progressCurrent;
    o["progressTotal"] = progressTotal;
    o["trackCount"] = trackCount;
    o["createdAt"] = timeJSON(createdAt);
    o["startedAt"] = timeJSON(startedAt);
    o["updatedAt"] = timeJSON(updatedAt);
    if (finishedAt) o["finishedAt"] = timeJSON(*finishedAt);
    return o;
}

// Uses the same join and filters as entryQuery plus the same tab condition, so the count matches
// what the paged list can return. A blank library returns 0 without running a query.
Result<int64_t> countSubtitleJobsByLibraryAndStatus(Conn& c, std::string_view libraryPath, std::string_view tab) {
    std::string lib = trim(libraryPath);
    if (lib.empty()) return int64_t{0};
    std::string sql = appendVideoQuarantineExclusion(
        "SELECT COUNT(*) FROM subtitle_jobs s JOIN videos v ON v.unique_code = s.video_unique_code "
        "WHERE v.missing = 0 AND s.library_path = ?",
        "v");
    sql += tabCondition(tab);
    return oneInt64(c, sql, {lib}, fmt::format("count subtitle jobs for {}", lib));
}

Result<std::vector<SubtitleJobListEntry>> listSubtitleJobsByLibraryAndStatus(Conn& c, std::string_view libraryPath,
                                                                            std::string_view tab, int64_t limit,
                                                                            int64_t offset) {
    std::string lib = trim(libraryPath);
    // A limit below 1 returns an empty list without querying. A negative offset is clamped to 0
    // below.
    if (lib.empty() || limit < 1) return std::vector<SubtitleJobListEntry>{};
    std::string sql = entryQuery() + " AND s.library_path = ?" + tabCondition(tab) +
                      " ORDER BY s.updated_at DESC, s.id DESC LIMIT ? OFFSET ?";
    return listWithQuery(c, sql, {lib, limit, std::max<int64_t>(offset, 0)});
}

Result<std::vector<SubtitleJobListEntry>> listSubtitleJobsByLibrary(Conn& c, std::string_view libraryPath,
                                                                    std::string_view status) {
    // Status is matched exactly, with no tab mapping, no paging and no blank-library check.
    std::string sql =
        entryQuery() + " AND s.library_path = ? AND s.status = ? ORDER BY s.updated_at DESC, s.id DESC";
    return listWithQuery(c, sql, {trim(libraryPath), trim(status)});
}

Result<std::vector<SubtitleJobListEntry>> listSubtitleJobs(Conn& c, int64_t limit) {
    if (limit < 1) return std::vector<SubtitleJobListEntry>{};
    // Covers every library. Pending jobs are excluded here, although the per-library "running" tab
    // includes them.
    std::string sql = entryQuery() +
                      " AND s.status IN ('running', 'completed', 'failed') ORDER BY s.updated_at DESC, s.id DESC "
                      "LIMIT ?";
    return listWithQuery(c, sql, {limit});
}

}  // namespace selvane::store
