// The subtitle routes; see subtitle_routes.hpp.
#include "subtitles/subtitle_routes.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include "ai/model_manager.hpp"
#include "ai/readiness.hpp"
#include "api/request_scope.hpp"
#include "app/app.hpp"
#include "core/assets.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "store/subtitle_job_entries.hpp"
#include "subtitles/subtitle_jobs.hpp"

namespace selvane::subtitles {
namespace {

// Without a model manager the reply still carries an aiReadiness field, filled from a
// default-constructed readiness state, so clients see the same shape either way.
json::value readinessJSON(app::App& app) {
    if (!app.models) return ai::AiFeatureReadinessState{}.toJSON();
    return app.models->aiReadinessSnapshot().toJSON();
}

json::array entriesJSON(const std::vector<store::SubtitleJobListEntry>& entries) {
    json::array out;
    for (const auto& e : entries) out.push_back(e.toJSON());
    return out;
}

// The video code of a POST body; false once an error reply was written.
bool readVideoCode(http::Request& r, http::ResponseWriter& w, std::string& code) {
    auto body = http::readJSONBody(r, w);
    if (!body) return false;
    auto fields = JsonFields::of(*body);
    if (!fields) {
        writeError(w, 400, wrap("invalid JSON", fields.error()));
        return false;
    }
    if (auto st = fields->get("videoCode", code); !st) {
        writeError(w, 400, wrap("invalid JSON", st.error()));
        return false;
    }
    // The code is trimmed before the emptiness check, so a body such as {"videoCode": "  "} ends
    // as a 400 "缺少视频编号" rather than a lookup of a blank code.
    code = trim(code);
    if (code.empty()) {
        writeErrorMessage(w, 400, "缺少视频编号");
        return false;
    }
    return true;
}

// Ownership of the video; false once an error reply was written.
bool requireOwnedVideo(app::App& app, http::Request& r, http::ResponseWriter& w, std::string_view code) {
    // Only a failed ownership lookup is a 500; a false answer is a 404 with the not-found text,
    // and the caller stops because an error reply was already written.
    auto owned = api::RequestScope(app, r).ownsVideo(code);
    if (!owned) {
        writeError(w, 500, owned.error());
        return false;
    }
    if (!*owned) {
        writeErrorMessage(w, 404, "没有找到对应的视频");
        return false;
    }
    return true;
}

// The path is trimmed, then must be non-empty, must pass stat (which follows symbolic links, so a
// dangling link fails) and must not be a directory; any other file kind counts as usable.
bool sourceFileUsable(std::string_view currentPath) {
    std::string p = trim(currentPath);
    struct stat st{};
    return !p.empty() && ::stat(p.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

}  // namespace

// The job row is read in its own block, so the connection object ends before readiness and tracks
// are built; a missing row leaves the record empty.
Result<json::object> buildVideoSubtitleState(app::App& app, std::string_view code) {
    if (!app.db) return fail("sql: database is closed");
    std::optional<SubtitleJobRecord> record;
    {
        auto c = app.db->conn();
        if (!c) return fail(c.error());
        auto loaded = loadSubtitleJob(*c, code);
        if (!loaded) return fail(loaded.error());
        record = std::move(*loaded);
    }
    // A missing row becomes a null pointer, which the job-state and track builders both accept, so
    // a video with no job still gets a full reply.
    const SubtitleJobRecord* rec = record ? &*record : nullptr;
    json::object o;
    o["videoCode"] = trim(code);
    o["aiReadiness"] = readinessJSON(app);
    o["job"] = buildSubtitleJobState(rec).toJSON();
    json::array tracks;
    for (const auto& t : buildSubtitleTracks(rec)) tracks.push_back(t.toJSON());
    o["tracks"] = std::move(tracks);
    return o;
}

// Checks run cheapest first: missing target, unusable source file, closed database; only then is
// the row loaded, by the target's uniqueCode rather than the request code, which is only used to
// rebuild the reply state.
Result<StartSubtitleResult> startSubtitleGeneration(app::App& app, std::string_view code,
                                                    const SubtitleVideoTarget* target) {
    if (!target) return fail("没有找到对应的视频");
    if (!sourceFileUsable(target->currentPath)) return fail("原始视频文件不可用");
    if (!app.db) return fail("sql: database is closed");
    auto* jobs = app.subtitles.get();
    std::optional<SubtitleJobRecord> record;
    {
        auto c = app.db->conn();
        if (!c) return fail(c.error());
        auto loaded = loadSubtitleJob(*c, target->uniqueCode);
        if (!loaded) return fail(loaded.error());
        record = std::move(*loaded);
    }
    auto reuse = [&]() -> Result<StartSubtitleResult> {
        auto state = buildVideoSubtitleState(app, code);
        if (!state) return fail(state.error());
        return StartSubtitleResult{false, std::move(*state)};
    };
    std::string thumbs = jobs ? jobs->thumbsDir() : app.paths.thumbnails;
    // A completed row is reused only while its output files still exist under the thumbnails
    // directory, and a running row only while the job set tracks the code; a running row that no
    // job tracks falls through and is started again.
    if (record && record->status == kStatusCompleted && subtitleJobOutputsExist(thumbs, &*record)) return reuse();
    if (record && record->status == kStatusRunning && jobs && jobs->isSubtitleRunning(target->uniqueCode))
        return reuse();
    // python is true only when the generator is a PythonSubtitleGenerator, and it is passed to the
    // readiness check; a failed check is returned as-is, which the generate route maps to 409 when
    // it is an AI-task-blocked error.
    bool python = jobs && dynamic_cast<PythonSubtitleGenerator*>(jobs->generator()) != nullptr;
    if (app.models) {
        if (auto s = app.models->ensureSubtitleTaskReady(python); !s) return fail(s.error());
    }
    // Registered before the row is written: a library deletion under way
    // refuses the start, or waits for it and then removes its row.
    KeyedRuns::Run run;
    // Without a job set no run is registered and the row is still written as running, but started
    // stays false below.
    if (jobs) {
        run = jobs->startSubtitleRun(*target);
        if (!run) return fail("视频库正在删除，暂时不能生成字幕");
    }
    {
        auto c = app.db->conn();
        if (!c) return fail(c.error());
        // The audio, manifest and progress paths in the row are all derived from stableID, so a
        // restarted job for the same video points at the same progress file and can resume from
        // it.
        if (auto s = upsertSubtitleJobRunning(*c, target, kSubtitleModelName, subtitleAudioRelativePath(target->stableID),
                                              subtitleManifestRelativePath(target->stableID),
                                              subtitleProgressRelativePath(target->stableID), Time::now());
            !s)
            return fail(s.error());
    }
    // A refused launch, such as a code already queued, leaves started false; the state is rebuilt
    // afterwards so the reply shows the row just written.
    bool started = jobs && jobs->launchSubtitleGeneration(*target, std::move(run));
    auto state = buildVideoSubtitleState(app, code);
    if (!state) return fail(state.error());
    return StartSubtitleResult{started, std::move(*state)};
}

void handleVideoSubtitleState(app::App& app, http::Request& r, http::ResponseWriter& w) {
    std::string code = trim(r.query("code"));
    if (code.empty()) return writeErrorMessage(w, 400, "缺少视频编号");
    if (!requireOwnedVideo(app, r, w, code)) return;
    auto state = buildVideoSubtitleState(app, code);
    if (!state) return writeError(w, 500, state.error());
    writeJSON(w, 200, *state);
}

// With no selected library all three lists stay empty and selectedLibraryPath is left out of the
// reply, while libraries and aiReadiness are still sent.
void handleSubtitleLibraryState(app::App& app, http::Request& r, http::ResponseWriter& w) {
    api::RequestScope scope(app, r);
    auto listed = scope.selectedStateLibrary();
    if (!listed) return writeError(w, 500, listed.error());
    const std::string& selected = listed->selected;

    json::array lists[3];
    if (!selected.empty()) {
        auto c = scope.lease();
        if (!c) return writeError(w, 500, c.error());
        // The order here fixes the meaning of lists: index 0 is running, 1 completed, 2 failed,
        // matching the keys written below.
        const std::string_view statuses[3] = {kStatusRunning, kStatusCompleted, kStatusFailed};
        for (int i = 0; i < 3; i++) {
            auto entries = store::listSubtitleJobsByLibrary(*c, selected, statuses[i]);
            if (!entries) return writeError(w, 500, entries.error());
            lists[i] = entriesJSON(*entries);
        }
    }
    json::object o;
    if (!selected.empty()) o["selectedLibraryPath"] = selected;
    json::array libs;
    for (const auto& lib : listed->libraries) libs.push_back(lib.toJSON());
    o["libraries"] = std::move(libs);
    o["aiReadiness"] = readinessJSON(app);
    o["runningJobs"] = std::move(lists[0]);
    o["completedJobs"] = std::move(lists[1]);
    o["failedJobs"] = std::move(lists[2]);
    writeJSON(w, 200, o);
}

void handleGenerateVideoSubtitles(app::App& app, http::Request& r, http::ResponseWriter& w) {
    std::string code;
    if (!readVideoCode(r, w, code)) return;
    if (!requireOwnedVideo(app, r, w, code)) return;
    std::optional<SubtitleVideoTarget> target;
    {
        auto c = api::RequestScope(app, r).lease();
        if (!c) return writeError(w, 500, c.error());
        auto got = getVideoSubtitleTarget(*c, code);
        if (!got) return writeError(w, 500, got.error());
        target = std::move(*got);
    }
    // A video with no subtitle target reaches startSubtitleGeneration as a null pointer and comes
    // back as the 400 "没有找到对应的视频".
    auto result = startSubtitleGeneration(app, code, target ? &*target : nullptr);
    if (!result) {
        // Only an AI-task-blocked error is a 409; every other failure, database errors included,
        // is answered as a 400.
        if (result.error().is(ai::kErrAiTaskBlocked)) return writeError(w, 409, result.error());
        return writeError(w, 400, result.error());
    }
    json::object o;
    int status = 200;
    // A new start is 202. Otherwise the reply reads state.job.status: "running" means a job
    // already in progress, also 202; any other status, for example a completed job whose files
    // exist, is a 200 "already available".
    if (result->started) {
        status = 202;
        o["message"] = "已开始在后台生成字幕。";
    } else {
        auto* job = result->state.if_contains("job");
        auto* st = job && job->is_object() ? job->as_object().if_contains("status") : nullptr;
        bool running = st && st->is_string() && st->as_string() == kStatusRunning;
        status = running ? 202 : 200;
        o["message"] = running ? "字幕任务已经在后台运行。" : "字幕已存在，可直接使用。";
    }
    o["state"] = std::move(result->state);
    writeJSON(w, status, o);
}

void handleDeleteVideoSubtitles(app::App& app, http::Request& r, http::ResponseWriter& w) {
    std::string code;
    if (!readVideoCode(r, w, code)) return;
    if (!requireOwnedVideo(app, r, w, code)) return;
    auto c = api::RequestScope(app, r).lease();
    if (!c) return writeError(w, 500, c.error());
    auto loaded = loadSubtitleJob(*c, code);
    if (!loaded) return writeError(w, 500, loaded.error());
    if (!*loaded) return writeErrorMessage(w, 404, "没有找到对应的视频字幕");
    // A running job cannot be deleted (409); the row is deleted before the files, and the base
    // directory comes from the record loaded earlier.
    if ((*loaded)->status == kStatusRunning) return writeErrorMessage(w, 409, "字幕任务正在运行，请稍后再删除");
    if (auto s = deleteSubtitleJob(*c, code); !s) return writeError(w, 500, s.error());
    std::string dir = subtitleJobBaseRelativeDir(**loaded);
    if (!dir.empty()) {
        // A failed directory removal is only logged, so the reply is still 200 once the row is
        // gone; an empty base directory skips removal.
        if (auto s = removeThumbnailTree(app.paths.thumbnails, dir); !s)
            logf("remove subtitle dir {} for {}: {}", dir, code, s.error().message());
    }
    writeJSON(w, 200, json::object{{"message", "已删除视频字幕。"}});
}

}  // namespace selvane::subtitles
