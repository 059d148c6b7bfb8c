/*
 * Serves the managed FFmpeg runtime state as JSON. inspectFFmpegRuntimeState reads the record for
 * a data directory and copies it field by field. handleFFmpegRuntimeState answers GET with that
 * copy through the toJSON methods, and answers any other method with 405.
 */
#include "core/ffmpeg_runtime_state.hpp"

#include "core/app.hpp"
#include "runtimeenv/ffmpeg.hpp"

namespace selvane {

// Every asset field is written except executables, which appears only when the list is non-empty.
json::value ffmpegRuntimeAssetState::toJSON() const {
    json::object o;
    o["url"] = url;
    o["sha256"] = sha256;
    o["archiveKind"] = archiveKind;
    if (!executables.empty()) o["executables"] = stringList(executables);
    o["archiveBytes"] = archiveBytes;
    return o;
}

// supported, installed, downloading and status are always written. The string fields go through
// putOmitEmpty and vanish when empty, and lastAttemptAt and assets appear only when set or
// non-empty, so a reader must treat their absence as unset.
json::value ffmpegRuntimeState::toJSON() const {
    json::object o;
    o["supported"] = supported;
    putOmitEmpty(o, "platform", platform);
    putOmitEmpty(o, "version", version);
    putOmitEmpty(o, "rootPath", rootPath);
    putOmitEmpty(o, "binDir", binDir);
    putOmitEmpty(o, "ffmpegPath", ffmpegPath);
    putOmitEmpty(o, "ffprobePath", ffprobePath);
    o["installed"] = installed;
    o["downloading"] = downloading;
    o["status"] = status;
    putOmitEmpty(o, "message", message);
    putOmitEmpty(o, "lastError", lastError);
    // The timestamp is converted to UTC before timeJSON formats it.
    if (lastAttemptAt) o["lastAttemptAt"] = timeJSON(lastAttemptAt->utc());
    if (!assets.empty()) {
        json::array a;
        for (auto& x : assets) a.push_back(x.toJSON());
        o["assets"] = std::move(a);
    }
    return o;
}

ffmpegRuntimeState inspectFFmpegRuntimeState(const std::string& dataDir) {
    auto s = runtimeenv::InspectManagedFFmpegState(dataDir);
    ffmpegRuntimeState out;
    out.supported = s.supported;
    out.platform = s.platform;
    out.version = s.version;
    out.rootPath = s.rootPath;
    out.binDir = s.binDir;
    out.ffmpegPath = s.ffmpegPath;
    out.ffprobePath = s.ffprobePath;
    out.installed = s.installed;
    out.downloading = s.downloading;
    out.status = s.status;
    out.message = s.message;
    out.lastError = s.lastError;
    out.lastAttemptAt = s.lastAttemptAt;
    for (auto& a : s.assets) out.assets.push_back({a.URL, a.SHA256, a.ArchiveKind, a.Executables, a.ArchiveBytes});
    return out;
}

void handleFFmpegRuntimeState(App& app, Request& r, ResponseWriter& w) {
    if (r.method != "GET") {
        writeMethodNotAllowed(w, {"GET"});
        return;
    }
    writeJSON(w, 200, inspectFFmpegRuntimeState(app.dataDir).toJSON());
}

}  // namespace selvane
