// The playback job rows; see playback_job_store.hpp.
#include "store/playback_job_store.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "core/text.hpp"
#include "store/playback_cache_entries.hpp"
#include "store/row_reader.hpp"

namespace selvane::store {
namespace {

// This order is the index order scanPlaybackJob reads; the two must change together.
constexpr const char* kJobColumns =
    "id, video_unique_code, quality, status, relative_path, progress_current, progress_total, created_at, "
    "started_at, updated_at, finished_at, error_text";

playbackJobRecord scanPlaybackJob(SQLite::Statement& st) {
    playbackJobRecord j;
    j.id = st.getColumn(0).getInt64();
    j.videoCode = colText(st, 1);
    j.quality = std::string(kPlaybackQualityLow);
    j.status = colText(st, 3);
    // Stored paths are normalized on read too, so backslashes or spaces in a row never reach
    // callers.
    j.relativePath = replaceAll(trim(colText(st, 4)), "\\", "/");
    j.progressCurrent = st.getColumn(5).getInt64();
    j.progressTotal = st.getColumn(6).getInt64();
    j.createdAt = Time::parseOrZero(colText(st, 7));
    j.startedAt = Time::parseOrZero(colText(st, 8));
    j.updatedAt = Time::parseOrZero(colText(st, 9));
    // A NULL or unparseable finished_at leaves finishedAt unset, while the other times fall back
    // to the zero time.
    if (auto f = colOptionalText(st, 10)) {
        if (auto t = Time::parse(*f)) j.finishedAt = *t;
    }
    j.error = colText(st, 11);
    return j;
}

// Gives error contexts such as "update playback job for abc/low".
std::string jobContext(std::string_view what, std::string_view code) {
    return fmt::format("{} for {}/{}", what, code, kPlaybackQualityLow);
}

}  // namespace

// Every statement below keys on the code and this value, so all reads and writes for one video
// reach the same row.
std::string normalizePlaybackJobQuality(std::string_view) { return std::string(kPlaybackQualityLow); }

Status upsertPlaybackJobRunning(Conn& c, std::string_view code, std::string_view quality,
                                std::string_view relativePath, const Time& now) {
    // The code is trimmed, so " abc " and "abc" share a row.
    std::string k = trim(code);
    std::string at = now.rfc3339Nano();
    // One timestamp fills created, started and updated on insert. On conflict, id and created_at
    // are not in the SET list, so a restart keeps them. Progress, finish time and error are reset
    // as for a new run.
    auto n = execChanges(
        c,
        "INSERT INTO playback_jobs (video_unique_code, quality, status, relative_path, progress_current, "
        "progress_total, created_at, started_at, updated_at, finished_at, error_text) "
        "VALUES (?, ?, 'generating', ?, 0, 100, ?, ?, ?, NULL, '') "
        "ON CONFLICT(video_unique_code, quality) DO UPDATE SET status = excluded.status, "
        "relative_path = excluded.relative_path, progress_current = 0, progress_total = 100, "
        "started_at = excluded.started_at, updated_at = excluded.updated_at, finished_at = NULL, error_text = ''",
        {k, normalizePlaybackJobQuality(quality), replaceAll(std::string(relativePath), "\\", "/"), at, at, at},
        jobContext("upsert playback job", k));
    if (!n) return fail(n.error());
    return ok();
}

Status updatePlaybackJobStatus(Conn& c, std::string_view code, std::string_view quality, std::string_view status,
                               std::string_view errorText, const Time& now) {
    std::string k = trim(code);
    std::string at = now.rfc3339Nano();
    // Only ready and failed count as finished and get finished_at set through the CASE on the
    // bound flag. Any other status, generating included, clears it.
    bool finished = status == kPlaybackJobReady || status == kPlaybackJobFailed;
    // Bind order follows the placeholders: status, progress, updated_at, finish flag, finish time,
    // trimmed error, code, quality.
    SqlArgs args{std::string(status), int64_t{status == kPlaybackJobReady ? 100 : 0}, at, int64_t{finished ? 1 : 0},
                 at, trim(errorText), k, normalizePlaybackJobQuality(quality)};
    auto n = execChanges(c,
                         "UPDATE playback_jobs SET status = ?, progress_current = ?, progress_total = 100, "
                         "updated_at = ?, finished_at = CASE WHEN ? = 1 THEN ? ELSE NULL END, error_text = ? WHERE video_unique_code = ? AND quality = ?",
                         args, jobContext("update playback job", k));
    // The change count is not checked, so an update matching no row still returns ok.
    if (!n) return fail(n.error());
    return ok();
}

Status updatePlaybackJobProgress(Conn& c, std::string_view code, std::string_view quality, int64_t current,
                                 int64_t total, const Time& now) {
    std::string k = trim(code);
    // Total 0 becomes 100; current 150 of 100 stores 100; current -5 stores 0.
    if (total < 1) total = 100;
    current = std::clamp<int64_t>(current, 0, total);
    auto n = execChanges(c,
                         "UPDATE playback_jobs SET progress_current = ?, progress_total = ?, updated_at = ? "
                         "WHERE video_unique_code = ? AND quality = ?",
                         {current, total, now.rfc3339Nano(), k, normalizePlaybackJobQuality(quality)},
                         jobContext("update playback progress", k));
    if (!n) return fail(n.error());
    return ok();
}

Result<std::optional<playbackJobRecord>> loadPlaybackJob(Conn& c, std::string_view code, std::string_view quality) {
    // out stays empty when no row is found; only a query failure is an error.
    std::optional<playbackJobRecord> out;
    auto found = oneRow(c,
                        fmt::format("SELECT {} FROM playback_jobs WHERE video_unique_code = ? AND quality = ? LIMIT 1",
                                    kJobColumns),
                        {trim(code), normalizePlaybackJobQuality(quality)}, "scan playback job",
                        [&](SQLite::Statement& st) { out = scanPlaybackJob(st); });
    if (!found) return fail(found.error());
    return out;
}

Result<std::vector<playbackJobRecord>> listResumablePlaybackJobs(Conn& c, std::string_view quality) {
    std::vector<playbackJobRecord> out;
    // Only generating rows are listed; ready and failed jobs are not resumed.
    auto s = eachRow(c,
                     fmt::format("SELECT {} FROM playback_jobs WHERE quality = ? AND status = 'generating' "
                                 "ORDER BY updated_at DESC, id DESC",
                                 kJobColumns),
                     {normalizePlaybackJobQuality(quality)},
                     {"query resumable playback jobs", "scan playback job", "iterate resumable playback jobs"},
                     [&](SQLite::Statement& st) -> Status {
                         out.push_back(scanPlaybackJob(st));
                         return ok();
                     });
    if (!s) return fail(s.error());
    return out;
}

Status deletePlaybackJob(Conn& c, std::string_view code, std::string_view quality) {
    std::string k = trim(code);
    auto n = execChanges(c, "DELETE FROM playback_jobs WHERE video_unique_code = ? AND quality = ?",
                         {k, normalizePlaybackJobQuality(quality)}, jobContext("delete playback job", k));
    // The change count is ignored, so deleting a missing row succeeds.
    if (!n) return fail(n.error());
    return ok();
}

}  // namespace selvane::store
