// The subtitle job row; see subtitle_job_store.hpp.
#include "store/subtitle_job_store.hpp"

#include <fmt/format.h>

#include "core/text.hpp"
#include "store/row_reader.hpp"
#include "store/video_query.hpp"

namespace selvane::store {
namespace {

// Trims, then turns every backslash into a slash, so stored relative paths are "/" separated
// whatever form the caller gave; " sub\a.vtt" becomes "sub/a.vtt".
std::string forwardSlashes(std::string_view p) { return replaceAll(trim(p), "\\", "/"); }

// Every time column written in this file gets this form: the moment converted to local time, as
// RFC 3339 text with nanoseconds.
std::string stamp(const Time& t) { return t.local().rfc3339Nano(); }

// The column list shared by loadSubtitleJob and listResumableSubtitleJobs. readJob reads it by
// position, so adding, removing or moving a name here means changing the indexes there too.
constexpr const char* kJobColumns =
    "id, video_unique_code, library_path, status, model_name, detected_language, audio_relative_path, "
    "manifest_relative_path, progress_relative_path, source_vtt_relative_path, source_srt_relative_path, "
    "english_vtt_relative_path, english_srt_relative_path, chinese_vtt_relative_path, chinese_srt_relative_path, "
    "progress_current, progress_total, message, error_text, created_at, started_at, updated_at, finished_at";

// Maps one row selected with kJobColumns into a record. Created, started and updated times fall
// back to the zero time when their text does not parse. finishedAt stays empty both for NULL and
// for text that does not parse.
SubtitleJobRecord readJob(SQLite::Statement& st) {
    SubtitleJobRecord r;
    r.id = st.getColumn(0).getInt64();
    r.videoCode = colText(st, 1);
    r.libraryPath = colText(st, 2);
    r.status = colText(st, 3);
    r.model = colText(st, 4);
    r.detectedLanguage = colText(st, 5);
    r.audioRelativePath = colText(st, 6);
    r.manifestRelativePath = colText(st, 7);
    r.progressRelativePath = colText(st, 8);
    r.sourceVTTPath = colText(st, 9);
    r.sourceSRTPath = colText(st, 10);
    r.englishVTTPath = colText(st, 11);
    r.englishSRTPath = colText(st, 12);
    r.chineseVTTPath = colText(st, 13);
    r.chineseSRTPath = colText(st, 14);
    r.progressCurrent = st.getColumn(15).getInt64();
    r.progressTotal = st.getColumn(16).getInt64();
    r.message = colText(st, 17);
    r.error = colText(st, 18);
    r.createdAt = Time::parseOrZero(colText(st, 19));
    r.startedAt = Time::parseOrZero(colText(st, 20));
    r.updatedAt = Time::parseOrZero(colText(st, 21));
    if (auto f = colOptionalText(st, 22)) {
        if (auto t = Time::parse(*f)) r.finishedAt = *t;
    }
    return r;
}

// Runs a write and drops the changed-row count, so an update or delete whose code matches no row
// still returns ok.
Status execWrapped(Conn& c, const std::string& sql, const store::SqlArgs& args, const std::string& context) {
    auto n = store::execChanges(c, sql, args, context);
    if (!n) return fail(n.error());
    return ok();
}

}  // namespace

Result<std::optional<SubtitleVideoTarget>> getVideoSubtitleTarget(Conn& c, std::string_view rawCode) {
    std::string code = trim(rawCode);
    // A code that is blank after trimming returns an empty optional without touching the database.
    if (code.empty()) return std::optional<SubtitleVideoTarget>();
    // The quarantine filter is appended to the base query first and LIMIT 1 after it, so the limit
    // stays the last clause.
    std::string sql = appendVideoQuarantineExclusion(
                          "SELECT id, unique_code, stable_id, file_name, current_path, library_path, "
                          "duration_seconds FROM videos WHERE missing = 0 AND unique_code = ?",
                          "videos") +
                      " LIMIT 1";
    std::optional<SubtitleVideoTarget> out;
    // out is set only inside the callback, so it stays empty when no row matches; only a query
    // error becomes a failure.
    auto found = oneRow(c, sql, {code}, fmt::format("query subtitle target for {}", code),
                               [&](SQLite::Statement& st) {
                                   SubtitleVideoTarget t;
                                   t.videoID = st.getColumn(0).getInt64();
                                   t.uniqueCode = colText(st, 1);
                                   t.stableID = colText(st, 2);
                                   t.fileName = colText(st, 3);
                                   t.currentPath = colText(st, 4);
                                   t.libraryPath = colText(st, 5);
                                   t.durationSeconds = st.getColumn(6).getDouble();
                                   out = std::move(t);
                               });
    if (!found) return fail(found.error());
    return out;
}

Status upsertSubtitleJobRunning(Conn& c, const SubtitleVideoTarget* target, std::string_view modelName,
                                std::string_view audioPath, std::string_view manifestPath,
                                std::string_view progressPath, const Time& now) {
    // A null target fails before any SQL runs.
    if (!target) return fail("subtitle target is required");
    std::string code = trim(target->uniqueCode);
    std::string at = stamp(now);
    // One row per video. A new code inserts a running row with zero progress and the fixed
    // starting message. An existing code is reset to running with the new model and paths,
    // progress 0 of 0, new start and update times, no finish time and no error, while created_at,
    // detected_language and the six track paths keep their values. One stamp fills the created,
    // started and updated columns.
    return execWrapped(
        c,
        "INSERT INTO subtitle_jobs (video_unique_code, library_path, status, model_name, detected_language, "
        "audio_relative_path, manifest_relative_path, progress_relative_path, progress_current, progress_total, "
        "created_at, started_at, updated_at, finished_at, message, error_text) "
        "VALUES (?, ?, 'running', ?, '', ?, ?, ?, 0, 0, ?, ?, ?, NULL, '正在准备字幕任务', '') "
        "ON CONFLICT(video_unique_code) DO UPDATE SET library_path = excluded.library_path, status = excluded.status, "
        "model_name = excluded.model_name, audio_relative_path = excluded.audio_relative_path, "
        "manifest_relative_path = excluded.manifest_relative_path, "
        "progress_relative_path = excluded.progress_relative_path, progress_current = 0, progress_total = 0, "
        "started_at = excluded.started_at, updated_at = excluded.updated_at, finished_at = NULL, "
        "message = excluded.message, error_text = ''",
        {code, trim(target->libraryPath), trim(modelName), forwardSlashes(audioPath), forwardSlashes(manifestPath),
         forwardSlashes(progressPath), at, at, at},
        fmt::format("upsert subtitle job for {}", code));
}

Status updateSubtitleJobProgress(Conn& c, std::string_view rawCode, int64_t current, int64_t total,
                                 std::string_view message, std::string_view detectedLanguage, const Time& now) {
    std::string code = trim(rawCode);
    // Each call sets the status back to running, even on a row that was completed or failed.
    // Negative counts are clamped, so -3 of 10 is stored as 0 of 10. The trimmed language is bound
    // twice because each ? in the CASE is its own parameter: a blank one keeps the stored
    // language, anything else replaces it.
    return execWrapped(c,
                       "UPDATE subtitle_jobs SET status = 'running', progress_current = ?, progress_total = ?, "
                       "updated_at = ?, message = ?, detected_language = CASE WHEN ? = '' THEN detected_language "
                       "ELSE ? END WHERE video_unique_code = ?",
                       {std::max<int64_t>(current, 0), std::max<int64_t>(total, 0), stamp(now), trim(message),
                        trim(detectedLanguage), trim(detectedLanguage), code},
                       fmt::format("update subtitle job progress for {}", code));
}

Status updateSubtitleJobCompleted(Conn& c, std::string_view rawCode, int64_t current, int64_t total, const Time& now,
                                  const SubtitleCompletion& out) {
    std::string code = trim(rawCode);
    std::string at = stamp(now);
    // tracks[0] to tracks[5] go to the columns in the SubtitleTrackPaths order (source, English,
    // Chinese, each as VTT then SRT). The error text is cleared, finished_at and updated_at share
    // one stamp, and current and total are stored as given.
    return execWrapped(
        c,
        "UPDATE subtitle_jobs SET status = 'completed', detected_language = ?, source_vtt_relative_path = ?, "
        "source_srt_relative_path = ?, english_vtt_relative_path = ?, english_srt_relative_path = ?, "
        "chinese_vtt_relative_path = ?, chinese_srt_relative_path = ?, progress_current = ?, progress_total = ?, "
        "updated_at = ?, finished_at = ?, message = ?, error_text = '' WHERE video_unique_code = ?",
        {trim(out.detectedLanguage), forwardSlashes(out.tracks[0]), forwardSlashes(out.tracks[1]),
         forwardSlashes(out.tracks[2]), forwardSlashes(out.tracks[3]), forwardSlashes(out.tracks[4]),
         forwardSlashes(out.tracks[5]), current, total, at, at, trim(out.message), code},
        fmt::format("update subtitle job completed for {}", code));
}

Status updateSubtitleJobFailed(Conn& c, std::string_view rawCode, std::string_view message,
                               std::string_view errorText, const Time& now) {
    std::string code = trim(rawCode);
    std::string at = stamp(now);
    // Only status, times, message and error change; the finished time and the update time get the
    // same stamp.
    return execWrapped(c,
                       "UPDATE subtitle_jobs SET status = 'failed', updated_at = ?, finished_at = ?, message = ?, "
                       "error_text = ? WHERE video_unique_code = ?",
                       {at, at, trim(message), trim(errorText), code},
                       fmt::format("update subtitle job failed for {}", code));
}

Status deleteSubtitleJob(Conn& c, std::string_view rawCode) {
    std::string code = trim(rawCode);
    return execWrapped(c, "DELETE FROM subtitle_jobs WHERE video_unique_code = ?", {code},
                       fmt::format("delete subtitle job for {}", code));
}

Result<std::optional<SubtitleJobRecord>> loadSubtitleJob(Conn& c, std::string_view rawCode) {
    std::string code = trim(rawCode);
    std::optional<SubtitleJobRecord> out;
    // Matches the trimmed code against the whole stored value. The record is built by readJob from
    // the job table alone, so the video's presence or quarantine does not matter here.
    auto found = oneRow(c, fmt::format("SELECT {} FROM subtitle_jobs WHERE video_unique_code = ?", kJobColumns),
                               {code}, "scan subtitle job", [&](SQLite::Statement& st) { out = readJob(st); });
    if (!found) return fail(found.error());
    return out;
}

Result<std::vector<SubtitleJobRecord>> listResumableSubtitleJobs(Conn& c) {
    std::vector<SubtitleJobRecord> out;
    // Every row still marked running is returned, with no limit, newest updated_at first and the
    // higher id breaking ties. A read error discards the rows gathered so far.
    auto s = eachRow(
        c,
        fmt::format("SELECT {} FROM subtitle_jobs WHERE status = 'running' ORDER BY updated_at DESC, id DESC",
                    kJobColumns),
        {}, {"query resumable subtitle jobs", "query resumable subtitle jobs", "iterate resumable subtitle jobs"},
        [&](SQLite::Statement& st) -> Status {
            out.push_back(readJob(st));
            return ok();
        });
    if (!s) return fail(s.error());
    return out;
}

}  // namespace selvane::store
