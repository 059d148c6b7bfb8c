// The persons task routes; see persons_task_routes.hpp.
#include "persons/persons_task_routes.hpp"

#include <fmt/format.h>

#include "api/request_scope.hpp"
#include "app/app.hpp"
#include "persons/persons_pipeline.hpp"
#include "scan/library_path_body.hpp"
#include "scan/task_runtime.hpp"
#include "store/task_job_store.hpp"

namespace selvane::persons {

namespace {

// Body and ownership; the library path when the route may go on.
std::optional<std::string> prologue(app::App& app, http::Request& r, http::ResponseWriter& w) {
    // A body whose path cannot be read is a 400 carrying the reader's error.
    auto path = scan::readLibraryPreferencePath(r);
    if (!path) {
        writeError(w, 400, path.error());
        return std::nullopt;
    }
    // A failed ownership lookup is a 500. A library the user does not own is a 400 with the same
    // text as a missing library.
    auto owned = api::RequestScope(app, r).ownsLibrary(*path);
    if (!owned) {
        writeError(w, 500, owned.error());
        return std::nullopt;
    }
    if (!*owned) {
        writeErrorMessage(w, 400, "没有找到对应的视频库");
        return std::nullopt;
    }
    return *path;
}

// Every accepted start, pause or resume answers 202 with the message and the job's status.
void accepted(http::ResponseWriter& w, const std::string& message, const scan::ScanStatus& status) {
    json::object o;
    o["message"] = message;
    o["status"] = status.toJSON();
    writeJSON(w, 202, o);
}

}  // namespace

void handleRebuildPersons(app::App& app, http::Request& r, http::ResponseWriter& w) {
    auto path = prologue(app, r, w);
    if (!path) return;
    auto status = app.persons->startPersonsRebuild(*path);
    // A start the pipeline refuses is a 409 carrying its error.
    if (!status) return writeError(w, 409, status.error());
    accepted(w, fmt::format("已清空 {} 现有人脸分类，并开始基于视频抽帧重建", *path), *status);
}

void handleResumePersons(app::App& app, http::Request& r, http::ResponseWriter& w) {
    auto path = prologue(app, r, w);
    if (!path) return;
    auto status = app.persons->resumePausedPersonsRebuild(*path);
    if (!status) return writeError(w, 409, status.error());
    accepted(w, fmt::format("已继续恢复 {} 的人脸分类", *path), *status);
}

void handlePausePersons(app::App& app, http::Request& r, http::ResponseWriter& w) {
    auto path = prologue(app, r, w);
    if (!path) return;
    // The pause is requested first. The job is then read back so the answer can show its status,
    // and a library with no persons job at all gets a 409.
    if (auto s = app.tasks->pausePersonsTaskJobByLibrary(*path); !s) return writeError(w, 409, s.error());
    auto c = api::RequestScope(app, r).lease();
    if (!c) return writeError(w, 500, c.error());
    auto job = store::loadLatestTaskJobByKindAndLibrary(*c, store::kTaskKindPersons, *path);
    if (!job) return writeError(w, 500, job.error());
    if (!*job) return writeErrorMessage(w, 409, "当前视频库没有可暂停的人脸分类任务");
    // The message says the pause takes effect after the current video. The status sent is a
    // snapshot of the latest job as it is stored now.
    accepted(w, fmt::format("{} 的人脸分类将在当前视频完成后暂停", *path), scan::snapshot(**job));
}

}  // namespace selvane::persons
