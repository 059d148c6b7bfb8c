// The merge job rows; see merge_video_job_store.hpp.
#include "store/merge_video_job_store.hpp"

#include <fmt/format.h>

#include "core/json.hpp"
#include "core/text.hpp"
#include "store/row_reader.hpp"

namespace selvane::store {
namespace {

// The fourteen columns in the order that scanMergeVideoJob reads by index and upsertMergeVideoJob
// binds its arguments. A column added or moved here must change in both places and in the fourteen
// placeholders.
constexpr const char* kColumns =
    "library_path, job_id, status, message, error_text, output_relative_path, work_relative_dir, clips_json, "
    "progress_current, progress_total, selected_count, started_at, updated_at, finished_at";

// Trims the path and turns every backslash into a forward slash, so "a\b.mp4" is kept as
// "a/b.mp4". It is applied on both the write and the read path.
std::string slashPath(std::string_view p) { return replaceAll(trim(p), "\\", "/"); }

// Reads one row selected with kColumns by position. Text columns are trimmed, and a start or
// update time that does not parse becomes the zero time. An empty clips column is decoded as "[]",
// which gives an empty list. Clips that do not decode fail the whole row, with the library path in
// the message.
Result<mergeVideoJobRecord> scanMergeVideoJob(SQLite::Statement& st) {
    mergeVideoJobRecord j;
    j.libraryPath = trim(colText(st, 0));
    j.jobID = trim(colText(st, 1));
    j.status = trim(colText(st, 2));
    j.message = trim(colText(st, 3));
    j.error = trim(colText(st, 4));
    j.outputRelativePath = slashPath(colText(st, 5));
    j.workRelativeDir = slashPath(colText(st, 6));
    std::string clips = trim(colText(st, 7));
    j.progressCurrent = st.getColumn(8).getInt64();
    j.progressTotal = st.getColumn(9).getInt64();
    j.selectedCount = st.getColumn(10).getInt64();
    j.startedAt = Time::parseOrZero(colText(st, 11));
    j.updatedAt = Time::parseOrZero(colText(st, 12));
    // Only a finished_at value that is present and parses sets finishedAt; otherwise it stays
    // nullopt.
    if (auto f = colOptionalText(st, 13)) {
        if (auto t = Time::parse(*f)) j.finishedAt = *t;
    }
    auto decoded = decodeMergeVideoJobClips(clips.empty() ? "[]" : clips);
    if (!decoded) return fail(wrap(fmt::format("decode merge video job clips for {}", j.libraryPath), decoded.error()));
    j.clips = std::move(*decoded);
    return j;
}

// Fills one clip from a JSON object. Every field is read, and the loop returns the first failed
// read in list order. The two times are read as strings and parsed afterwards, so a malformed time
// becomes the zero time rather than an error.
Status readClip(const json::value& v, libraryMediaAssetRecord& r) {
    auto f = JsonFields::of(v);
    if (!f) return fail(f.error());
    std::string videoUpdatedAt, createdAt;
    for (auto st : {f->get("assetType", r.assetType), f->get("videoCode", r.videoCode),
                    f->get("fileName", r.fileName), f->get("libraryPath", r.libraryPath),
                    f->get("videoUpdatedAt", videoUpdatedAt), f->get("coverThumbnailUrl", r.coverThumbnailURL),
                    f->get("coverThumbnailSecond", r.coverThumbnailSecond), f->get("url", r.url),
                    f->get("previewUrl", r.previewURL), f->get("captureSecond", r.captureSecond),
                    f->get("startSecond", r.startSecond), f->get("endSecond", r.endSecond),
                    f->get("durationSeconds", r.durationSeconds), f->get("width", r.width),
                    f->get("height", r.height), f->get("createdAt", createdAt)}) {
        if (!st) return st;
    }
    r.videoUpdatedAt = Time::parseOrZero(videoUpdatedAt);
    r.createdAt = Time::parseOrZero(createdAt);
    return ok();
}

}  // namespace

// Each clip goes through its own toJSON into a single array, so an empty list serializes as "[]".
std::string encodeMergeVideoJobClips(const std::vector<libraryMediaAssetRecord>& clips) {
    json::array a;
    for (const auto& c : clips) a.push_back(c.toJSON());
    return json::serialize(a);
}

// JSON null decodes to an empty list, the same as an empty array; any other non-array fails. One
// bad element fails the whole decode, and no partial list is returned.
Result<std::vector<libraryMediaAssetRecord>> decodeMergeVideoJobClips(std::string_view text) {
    auto v = parseJSON(text);
    if (!v) return fail(v.error());
    if (v->is_null()) return std::vector<libraryMediaAssetRecord>{};
    if (!v->is_array()) return fail("json: cannot unmarshal into a list of clips");
    std::vector<libraryMediaAssetRecord> out;
    for (const auto& item : v->as_array()) {
        libraryMediaAssetRecord r;
        if (auto st = readClip(item, r); !st) return fail(st.error());
        out.push_back(std::move(r));
    }
    return out;
}

// The conflict target is library_path, so a new job for a library overwrites that library's
// previous row in place. A finishedAt that is missing or zero binds "", which NULLIF stores as
// NULL and which reads back as an unset finishedAt. Times are written in UTC as RFC 3339 with
// nanoseconds.
Status upsertMergeVideoJob(Conn& c, const mergeVideoJobRecord& j) {
    std::string lib = trim(j.libraryPath);
    std::string finished = j.finishedAt && !j.finishedAt->isZero() ? j.finishedAt->utc().rfc3339Nano() : "";
    SqlArgs args{lib,
                 trim(j.jobID),
                 trim(j.status),
                 trim(j.message),
                 trim(j.error),
                 slashPath(j.outputRelativePath),
                 slashPath(j.workRelativeDir),
                 encodeMergeVideoJobClips(j.clips),
                 j.progressCurrent,
                 j.progressTotal,
                 j.selectedCount,
                 j.startedAt.utc().rfc3339Nano(),
                 j.updatedAt.utc().rfc3339Nano(),
                 finished};
    auto n = execChanges(c,
                         std::string("INSERT INTO merge_video_jobs (") + kColumns +
                             ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, NULLIF(?, '')) "
                             "ON CONFLICT(library_path) DO UPDATE SET job_id = excluded.job_id, "
                             "status = excluded.status, message = excluded.message, error_text = excluded.error_text, "
                             "output_relative_path = excluded.output_relative_path, "
                             "work_relative_dir = excluded.work_relative_dir, clips_json = excluded.clips_json, "
                             "progress_current = excluded.progress_current, progress_total = excluded.progress_total, "
                             "selected_count = excluded.selected_count, started_at = excluded.started_at, "
                             "updated_at = excluded.updated_at, finished_at = excluded.finished_at",
                         args, fmt::format("upsert merge video job for {}", lib));
    if (!n) return fail(n.error());
    return ok();
}

// Newest update first; for equal updated_at text, library_path descending breaks the tie, so the
// list comes out in the same order each time.
Result<std::vector<mergeVideoJobRecord>> listResumableMergeVideoJobs(Conn& c) {
    std::vector<mergeVideoJobRecord> out;
    auto st = eachRow(c,
                      std::string("SELECT ") + kColumns +
                          " FROM merge_video_jobs WHERE status IN ('pending', 'running') "
                          "ORDER BY updated_at DESC, library_path DESC",
                      {}, {"query resumable merge video jobs", "scan merge video job", "iterate resumable merge video jobs"},
                      [&](SQLite::Statement& row) -> Status {
                          // A row that fails to scan, for example one with undecodable clips,
                          // stops the iteration and fails the whole list.
                          auto j = scanMergeVideoJob(row);
                          if (!j) return fail(j.error());
                          out.push_back(std::move(*j));
                          return ok();
                      });
    if (!st) return fail(st.error());
    return out;
}

}  // namespace selvane::store
