/*
 * Serves the managed FFmpeg state as JSON. The handler inspects the state for the app's data paths
 * and converts it field by field. Empty optional text, an unset last attempt and an empty asset
 * list are left out.
 */
#include "runtimeenv/state_route.hpp"

#include "app/app.hpp"

namespace selvane::runtimeenv {

// executables is dropped when empty; the other keys are always present.
json::value ffmpegRuntimeAssetStateJSON(const ffmpegRuntimeAssetState& a) {
    json::object o;
    o["url"] = a.URL;
    o["sha256"] = a.SHA256;
    o["archiveKind"] = a.ArchiveKind;
    if (!a.Executables.empty()) o["executables"] = stringList(a.Executables);
    o["archiveBytes"] = a.ArchiveBytes;
    return o;
}

json::value ffmpegRuntimeStateJSON(const ffmpegRuntimeState& s) {
    json::object o;
    o["supported"] = s.supported;
    putOmitEmpty(o, "platform", s.platform);
    putOmitEmpty(o, "version", s.version);
    putOmitEmpty(o, "rootPath", s.rootPath);
    putOmitEmpty(o, "binDir", s.binDir);
    putOmitEmpty(o, "ffmpegPath", s.ffmpegPath);
    putOmitEmpty(o, "ffprobePath", s.ffprobePath);
    o["installed"] = s.installed;
    o["downloading"] = s.downloading;
    o["status"] = s.status;
    putOmitEmpty(o, "message", s.message);
    putOmitEmpty(o, "lastError", s.lastError);
    // Written in UTC through timeJSON.
    if (s.lastAttemptAt) o["lastAttemptAt"] = timeJSON(s.lastAttemptAt->utc());
    if (!s.assets.empty()) {
        json::array a;
        for (auto& x : s.assets) a.push_back(ffmpegRuntimeAssetStateJSON(x));
        o["assets"] = std::move(a);
    }
    return o;
}

ffmpegRuntimeState inspectFFmpegRuntimeState(const DataPaths& paths) {
    return runtimeenv::InspectManagedFFmpegState(paths);
}

// Always answers 200; failures travel in status and lastError.
void handleFFmpegRuntimeState(app::App& app, http::Request& r, http::ResponseWriter& w) {
    writeJSON(w, 200, ffmpegRuntimeStateJSON(inspectFFmpegRuntimeState(app.paths)));
}

}  // namespace selvane::runtimeenv
