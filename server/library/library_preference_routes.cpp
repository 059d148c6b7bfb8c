// Preference routes. Pin, hide and the auto-scan run take the path cleaned
// (they act on the library as tracked); the other routes match the trimmed
// path exactly against the stored roots, so a path sent in another spelling
// passes ownership but then fails as "library not found: <path>".
#include "library/library_preference_routes.hpp"

#include <fmt/format.h>

#include "api/request_scope.hpp"
#include "app/app.hpp"
#include "core/text.hpp"
#include "library/library_request.hpp"
#include "scan/library_path_body.hpp"
#include "scan/task_runtime.hpp"
#include "scan/task_status.hpp"
#include "store/library_store.hpp"
#include "store/settings_store.hpp"

namespace selvane::library {
namespace {

using http::writeError;
using http::writeErrorMessage;
using http::writeJSON;

// Wraps one text as {"message": text}, the whole reply body of the routes that report nothing
// else.
json::value messageReply(std::string message) {
    json::object o;
    o["message"] = std::move(message);
    return o;
}

// Stored id lists go back in the store's order, and an empty list is sent as [] rather than left
// out as the state routes do.
json::array idArray(const std::vector<int64_t>& ids) {
    json::array a;
    for (auto id : ids) a.push_back(id);
    return a;
}

// Same as idArray for the quick-action ids and order, with each item a JSON string.
json::array textArray(const std::vector<std::string>& items) {
    json::array a;
    for (const auto& s : items) a.push_back(json::string(s));
    return a;
}

// The cleaned-path routes: path reader, ownership, connection.
std::optional<std::string> readCleanedOwnedPath(app::App& app, http::Request& r, http::ResponseWriter& w) {
    // The scan reader gives the cleaned spelling of the path. Its failure is answered 400 with its
    // own error, without the "invalid JSON" wrapping that readTrimmedLibraryPathBody adds.
    auto path = scan::readLibraryPreferencePath(r);
    if (!path) {
        writeError(w, 400, path.error());
        return std::nullopt;
    }
    // When requireOwnedLibrary returns false it has already answered 500 or 400, so nullopt here
    // means the reply is written.
    if (!requireOwnedLibrary(app, r, w, *path)) return std::nullopt;
    return std::move(*path);
}

}  // namespace

// Pin is a toggle: the store flips the flag and returns the new value, true for pinned, and the
// message is picked from it. The same request sent twice leaves the library as it was.
void handlePinLibrary(app::App& app, http::Request& r, http::ResponseWriter& w) {
    auto path = readCleanedOwnedPath(app, r, w);
    if (!path) return;
    // The connection is leased only after the path and ownership passed; a lease failure is
    // answered 500 inside leaseConn.
    auto c = leaseConn(app, r, w);
    if (!c) return;
    auto pinned = store::togglePinnedLibrary(*c, *path);
    // Store errors of this and every later preference write are answered 400, not 500.
    if (!pinned) return writeError(w, 400, pinned.error());
    writeJSON(w, 200, messageReply(*pinned ? fmt::format("已将 {} 置顶", *path) : fmt::format("已取消 {} 的置顶", *path)));
}

// Hide toggles the same way as pin; a true result means the library is now hidden.
void handleHiddenLibrary(app::App& app, http::Request& r, http::ResponseWriter& w) {
    auto path = readCleanedOwnedPath(app, r, w);
    if (!path) return;
    auto c = leaseConn(app, r, w);
    if (!c) return;
    auto hidden = store::toggleHiddenLibrary(*c, *path);
    if (!hidden) return writeError(w, 400, hidden.error());
    writeJSON(w, 200,
              messageReply(*hidden ? fmt::format("已隐藏 {}，首页默认不再展示", *path) : fmt::format("已恢复显示 {}", *path)));
}

// The interval comes from "intervalMinutes". The reply labels *stored, the value the store kept,
// through autoScanIntervalLabel rather than echoing what was sent.
void handleLibraryAutoScanSetting(app::App& app, http::Request& r, http::ResponseWriter& w) {
    int64_t minutes = 0;
    // Each decode lambda runs only after "path" itself decoded, and it writes into the handler's
    // locals by reference.
    auto path = readTrimmedLibraryPathBody(r, w, [&](const JsonFields& f) { return f.get("intervalMinutes", minutes); });
    // The check short-circuits, so a failed body read skips the ownership check; whichever helper
    // failed has already answered.
    if (!path || !requireOwnedLibrary(app, r, w, *path)) return;
    auto c = leaseConn(app, r, w);
    if (!c) return;
    auto stored = store::setLibraryAutoScanMinutes(*c, *path, minutes);
    if (!stored) return writeError(w, 400, stored.error());
    writeJSON(w, 200, messageReply(fmt::format("已更新 {} 的自动扫描：{}", *path, store::autoScanIntervalLabel(*stored))));
}

// The reply names the mode through libraryThumbnailModeLabel of the stored value, so it shows what
// the store accepted.
void handleThumbnailMode(app::App& app, http::Request& r, http::ResponseWriter& w) {
    std::string mode;
    auto path = readTrimmedLibraryPathBody(r, w, [&](const JsonFields& f) { return f.get("mode", mode); });
    if (!path || !requireOwnedLibrary(app, r, w, *path)) return;
    auto c = leaseConn(app, r, w);
    if (!c) return;
    auto stored = store::setLibraryThumbnailMode(*c, *path, mode);
    if (!stored) return writeError(w, 400, stored.error());
    writeJSON(w, 200, messageReply(fmt::format("已将 {} 切换为{}", *path, store::libraryThumbnailModeLabel(*stored))));
}

void handleLibraryVideoSortPreference(app::App& app, http::Request& r, http::ResponseWriter& w) {
    std::string sort, direction;
    // sort is read before direction; a bad sort field ends decoding and direction is never read.
    auto path = readTrimmedLibraryPathBody(r, w, [&](const JsonFields& f) -> Status {
        if (auto s = f.get("sort", sort); !s) return s;
        return f.get("direction", direction);
    });
    if (!path || !requireOwnedLibrary(app, r, w, *path)) return;
    auto c = leaseConn(app, r, w);
    if (!c) return;
    // The reply sends stored->sort and stored->direction as the store returned them, which may
    // differ from the pair that was sent.
    auto stored = store::setLibraryVideoSortPreference(*c, *path, sort, direction);
    if (!stored) return writeError(w, 400, stored.error());
    json::object o;
    o["message"] = fmt::format("已保存 {} 的视频排序方式", *path);
    o["videoSort"] = stored->sort;
    o["direction"] = stored->direction;
    writeJSON(w, 200, o);
}

void handleLibraryVideoTagFilterPreference(app::App& app, http::Request& r, http::ResponseWriter& w) {
    std::vector<int64_t> tagIDs, taggedGroupIDs, untaggedGroupIDs;
    // The three id lists are read in this order, and the first failing key stops the rest.
    auto path = readTrimmedLibraryPathBody(r, w, [&](const JsonFields& f) -> Status {
        if (auto s = f.get("tagIds", tagIDs); !s) return s;
        if (auto s = f.get("taggedGroupIds", taggedGroupIDs); !s) return s;
        return f.get("untaggedGroupIds", untaggedGroupIDs);
    });
    if (!path || !requireOwnedLibrary(app, r, w, *path)) return;
    auto c = leaseConn(app, r, w);
    if (!c) return;
    auto stored = store::setLibraryVideoTagFilterPreference(*c, *path, tagIDs, taggedGroupIDs, untaggedGroupIDs);
    if (!stored) return writeError(w, 400, stored.error());
    json::object o;
    o["message"] = fmt::format("已保存 {} 的标签组筛选条件", *path);
    o["tagIds"] = idArray(stored->tagIDs);
    o["taggedGroupIds"] = idArray(stored->taggedGroupIDs);
    o["untaggedGroupIds"] = idArray(stored->untaggedGroupIDs);
    writeJSON(w, 200, o);
}

void handleLibraryVideoThresholdFilterPreference(app::App& app, http::Request& r, http::ResponseWriter& w) {
    int64_t fileSize = 0, duration = 0, resolution = 0;
    std::string fileSizeCompare, durationCompare, resolutionCompare;
    // There are two loops because the threshold values are int64_t and the comparisons are
    // strings. Each pair binds a key to a pointer to a handler local, and writes go through *out.
    // The request keys (fileSizeBytes, durationSeconds, resolutionHeight) differ from the reply
    // keys (fileSize, duration, resolution).
    auto path = readTrimmedLibraryPathBody(r, w, [&](const JsonFields& f) -> Status {
        for (auto [key, out] : {std::pair{"fileSizeBytes", &fileSize}, std::pair{"durationSeconds", &duration},
                                std::pair{"resolutionHeight", &resolution}})
            if (auto s = f.get(key, *out); !s) return s;
        for (auto [key, out] : {std::pair{"fileSizeCompare", &fileSizeCompare}, std::pair{"durationCompare", &durationCompare},
                                std::pair{"resolutionCompare", &resolutionCompare}})
            if (auto s = f.get(key, *out); !s) return s;
        return ok();
    });
    if (!path || !requireOwnedLibrary(app, r, w, *path)) return;
    auto c = leaseConn(app, r, w);
    if (!c) return;
    // All six values go to the store in one call; any value decode did not set is passed as its
    // initial 0 or empty string.
    auto stored = store::setLibraryVideoThresholdFilterPreference(*c, *path, fileSize, fileSizeCompare, duration,
                                                                  durationCompare, resolution, resolutionCompare);
    if (!stored) return writeError(w, 400, stored.error());
    json::object o;
    o["message"] = fmt::format("已保存 {} 的视频筛选条件", *path);
    o["fileSize"] = stored->fileSize;
    o["fileSizeCompare"] = stored->fileSizeCompare;
    o["duration"] = stored->duration;
    o["durationCompare"] = stored->durationCompare;
    o["resolution"] = stored->resolution;
    o["resolutionCompare"] = stored->resolutionCompare;
    writeJSON(w, 200, o);
}

void handleLibraryName(app::App& app, http::Request& r, http::ResponseWriter& w) {
    std::string name;
    auto path = readTrimmedLibraryPathBody(r, w, [&](const JsonFields& f) { return f.get("name", name); });
    if (!path || !requireOwnedLibrary(app, r, w, *path)) return;
    auto c = leaseConn(app, r, w);
    if (!c) return;
    // The name is trimmed after the lease, so a whitespace-only name is stored as empty and the
    // reply then names the library by its path.
    name = trim(name);
    if (auto s = store::setLibraryDisplayName(*c, *path, name); !s) return writeError(w, 400, s.error());
    writeJSON(w, 200, messageReply(fmt::format("已更新视频库名称为 {}", name.empty() ? *path : name)));
}

void handleLibraryDetailActionOrder(app::App& app, http::Request& r, http::ResponseWriter& w) {
    std::vector<std::string> actionIDs;
    auto path = readTrimmedLibraryPathBody(r, w, [&](const JsonFields& f) { return f.get("actionIds", actionIDs); });
    if (!path || !requireOwnedLibrary(app, r, w, *path)) return;
    // An empty action list is refused with 400 after the ownership check but before a connection
    // is leased.
    if (actionIDs.empty()) return writeErrorMessage(w, 400, "请先拖动按钮后再保存顺序");
    auto c = leaseConn(app, r, w);
    if (!c) return;
    if (auto s = store::setLibraryDetailActionOrder(*c, *path, actionIDs); !s) return writeError(w, 400, s.error());
    writeJSON(w, 200, messageReply("已更新视频库弹窗按钮顺序"));
}

// The path here only has to pass the ownership gate. The order is written for every library of the
// session's user, and the count the store returns is sent both as updatedCount and in the message.
void handleLibraryDetailActionOrderApplyAll(app::App& app, http::Request& r, http::ResponseWriter& w) {
    std::vector<std::string> actionIDs;
    auto path = readTrimmedLibraryPathBody(r, w, [&](const JsonFields& f) { return f.get("actionIds", actionIDs); });
    if (!path || !requireOwnedLibrary(app, r, w, *path)) return;
    if (actionIDs.empty()) return writeErrorMessage(w, 400, "请先拖动按钮后再应用顺序");
    auto c = leaseConn(app, r, w);
    if (!c) return;
    // A fresh RequestScope on the same request supplies the user id for the bulk write.
    auto updated = store::setLibraryDetailActionOrderForUser(*c, api::RequestScope(app, r).userID(), actionIDs);
    if (!updated) return writeError(w, 400, updated.error());
    json::object o;
    o["message"] = fmt::format("已将当前底部按钮顺序应用到 {} 个视频库", *updated);
    o["updatedCount"] = *updated;
    writeJSON(w, 200, o);
}

// Quick actions are global, so there is no path and no ownership check. The body is read and
// decoded here with the same kMaxJSONBody limit and the same 400 wrappings as
// readTrimmedLibraryPathBody.
void handleLibraryQuickActions(app::App& app, http::Request& r, http::ResponseWriter& w) {
    auto body = r.readBody(http::Request::kMaxJSONBody);
    if (!body) return writeError(w, 400, wrap("read request body", body.error()));
    std::vector<std::string> ids, order;
    auto doc = parseJSON(*body);
    if (!doc) return writeError(w, 400, wrap("invalid JSON", doc.error()));
    auto fields = JsonFields::of(*doc);
    // When JsonFields::of fails, its error becomes a failed Status and takes the same 400 path as
    // a bad field. actionOrder is read only when actionIds decoded.
    Status decoded = fields ? fields->get("actionIds", ids) : Status(fail(fields.error()));
    if (decoded) decoded = fields->get("actionOrder", order);
    if (!decoded) return writeError(w, 400, wrap("invalid JSON", decoded.error()));
    auto c = leaseConn(app, r, w);
    if (!c) return;
    // The write is stamped with the current time, and the reply echoes the store's ids and order
    // rather than the sent ones.
    auto stored = store::setQuickActionState(*c, ids, order, Time::now());
    if (!stored) return writeError(w, 400, stored.error());
    json::object o;
    o["message"] = "已更新全局顶部快捷按钮";
    o["actionIds"] = textArray(stored->ids);
    o["actionOrder"] = textArray(stored->order);
    writeJSON(w, 200, o);
}

// Starts the scan now with source "auto" on the cleaned path. A missing task runtime and a refused
// start both answer 409; on success, 202 carries a snapshot of the job as it was at start.
void handleRunLibraryAutoScan(app::App& app, http::Request& r, http::ResponseWriter& w) {
    auto path = readCleanedOwnedPath(app, r, w);
    if (!path) return;
    if (!app.tasks) return writeErrorMessage(w, 409, "task runtime is not running");
    auto job = app.tasks->startScanWithSource(*path, "auto");
    if (!job) return writeError(w, 409, job.error());
    json::object o;
    o["message"] = fmt::format("已开始立即执行 {} 的自动扫描", *path);
    o["status"] = scan::snapshot(*job).toJSON();
    writeJSON(w, 202, o);
}

}  // namespace selvane::library
