// The clip job rows; see video_clip_job_store.hpp.
#include "store/video_clip_job_store.hpp"

#include <fmt/format.h>

#include "core/text.hpp"
#include "store/row_reader.hpp"

namespace selvane::store {
namespace {

// The seventeen columns in one fixed order. scanVideoClipJob reads them by these positions and
// upsertVideoClipJob binds its arguments in the same order, so a column added here must be added
// at the same place in both.
constexpr const char* kClipJobColumns =
    "video_unique_code, library_path, status, message, error_text, output_relative_path, start_second, end_second, "
    "duration_seconds, width, height, progress_current, progress_total, created_at, started_at, updated_at, "
    "finished_at";

// Trims, then turns every backslash into "/", so "clips\a.mp4" is stored, read and compared as
// "clips/a.mp4". The write, the read and the existence check all use it, so the three forms match.
std::string forwardSlashes(std::string_view p) { return replaceAll(trim(p), "\\", "/"); }

// Reads by column position. Texts are trimmed, and created, started and updated times that fail to
// parse become zero instead of failing the read.
videoClipJobRecord scanVideoClipJob(SQLite::Statement& st) {
    videoClipJobRecord j;
    j.videoCode = trim(colText(st, 0));
    j.libraryPath = trim(colText(st, 1));
    j.status = trim(colText(st, 2));
    j.message = trim(colText(st, 3));
    j.error = trim(colText(st, 4));
    j.outputRelativePath = forwardSlashes(colText(st, 5));
    j.startSecond = st.getColumn(6).getDouble();
    j.endSecond = st.getColumn(7).getDouble();
    j.durationSeconds = st.getColumn(8).getDouble();
    j.width = st.getColumn(9).getInt64();
    j.height = st.getColumn(10).getInt64();
    j.progressCurrent = st.getColumn(11).getInt64();
    j.progressTotal = st.getColumn(12).getInt64();
    j.createdAt = Time::parseOrZero(colText(st, 13));
    j.startedAt = Time::parseOrZero(colText(st, 14));
    j.updatedAt = Time::parseOrZero(colText(st, 15));
    // Unlike the other times, the finish time stays nullopt when the column is NULL or its text
    // does not parse.
    if (auto f = colOptionalText(st, 16)) {
        if (auto t = Time::parse(*f)) j.finishedAt = *t;
    }
    return j;
}

}  // namespace

// Keyed on the video code, so a new job for a video replaces the previous row whole, created_at
// included.
Status upsertVideoClipJob(Conn& c, const videoClipJobRecord& j) {
    std::string code = trim(j.videoCode);
    SqlArgs args{code,
                 trim(j.libraryPath),
                 trim(j.status),
                 trim(j.message),
                 trim(j.error),
                 forwardSlashes(j.outputRelativePath),
                 j.startSecond,
                 j.endSecond,
                 j.durationSeconds,
                 j.width,
                 j.height,
                 j.progressCurrent,
                 j.progressTotal,
                 j.createdAt.utc().rfc3339Nano(),
                 j.startedAt.utc().rfc3339Nano(),
                 j.updatedAt.utc().rfc3339Nano()};
    // A zero or absent finish time is bound as "" and turned into NULL by NULLIF in the statement,
    // so restarting a job clears the old finish time.
    if (j.finishedAt && !j.finishedAt->isZero()) {
        args.push_back(j.finishedAt->utc().rfc3339Nano());
    } else {
        args.push_back(std::string());
    }
    // Only failure matters here; the number of changed rows is ignored.
    auto n = execChanges(
        c,
        fmt::format("INSERT INTO video_clip_jobs ({}) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, NULLIF(?, '')) "
                    "ON CONFLICT(video_unique_code) DO UPDATE SET library_path = excluded.library_path, "
                    "status = excluded.status, message = excluded.message, error_text = excluded.error_text, "
                    "output_relative_path = excluded.output_relative_path, start_second = excluded.start_second, "
                    "end_second = excluded.end_second, duration_seconds = excluded.duration_seconds, "
                    "width = excluded.width, height = excluded.height, progress_current = excluded.progress_current, "
                    "progress_total = excluded.progress_total, created_at = excluded.created_at, "
                    "started_at = excluded.started_at, updated_at = excluded.updated_at, "
                    "finished_at = excluded.finished_at",
                    kClipJobColumns),
        args, fmt::format("upsert video clip job for {}", code));
    if (!n) return fail(n.error());
    return ok();
}

// The code is trimmed to match the trimmed codes the upsert stores. out stays nullopt when oneRow
// finds no row.
Result<std::optional<videoClipJobRecord>> loadVideoClipJob(Conn& c, std::string_view code) {
    std::optional<videoClipJobRecord> out;
    auto found = oneRow(c,
                        fmt::format("SELECT {} FROM video_clip_jobs WHERE video_unique_code = ? LIMIT 1",
                                    kClipJobColumns),
                        {trim(code)}, "scan video clip job", [&](SQLite::Statement& st) { out = scanVideoClipJob(st); });
    if (!found) return fail(found.error());
    return out;
}

Result<std::vector<videoClipJobRecord>> listResumableVideoClipJobs(Conn& c) {
    std::vector<videoClipJobRecord> out;
    // The status texts match kClipJobPending and kClipJobRunning exactly, which works because the
    // upsert stores statuses trimmed.
    auto s = eachRow(c,
                     fmt::format("SELECT {} FROM video_clip_jobs WHERE status IN ('pending', 'running') "
                                 "ORDER BY updated_at DESC, video_unique_code DESC",
                                 kClipJobColumns),
                     {}, {"query resumable video clip jobs", "scan video clip job", "iterate resumable video clip jobs"},
                     [&](SQLite::Statement& st) -> Status {
                         out.push_back(scanVideoClipJob(st));
                         return ok();
                     });
    if (!s) return fail(s.error());
    return out;
}

Result<bool> videoClipExistsByRelativePath(Conn& c, std::string_view rawCode, std::string_view relativePath) {
    std::string code = trim(rawCode);
    std::string path = forwardSlashes(relativePath);
    // A blank code or path returns false without running a query.
    if (code.empty() || path.empty()) return false;
    bool exists = false;
    // EXISTS always yields one row holding 0 or 1, so exists is set on every successful call.
    auto s = oneRow(c,
                    "SELECT EXISTS (SELECT 1 FROM video_clips c JOIN videos v ON v.id = c.video_id "
                    "WHERE v.unique_code = ? AND c.relative_path = ?)",
                    {code, path}, fmt::format("query video clip asset for {}", code),
                    [&](SQLite::Statement& st) { exists = st.getColumn(0).getInt() != 0; });
    if (!s) return fail(s.error());
    return exists;
}

}  // namespace selvane::store
