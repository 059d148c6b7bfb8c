/*
 * Finds the ffmpeg and ffprobe executables and reports the state of the managed copy. LookPath
 * tries the managed install under the data paths first, then the search path. When both miss for
 * one of the two tool names, it starts the background download. PrepareManagedFFmpeg puts a ready
 * install's bin folder ahead on the search path. When no download is configured, it settles for
 * the tools already on the search path. InspectManagedFFmpegState folds the package spec, the
 * readiness check and the download record into one status.
 */
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/environ.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "runtimeenv/ffmpeg.hpp"
#include "runtimeenv/ffmpeg_download_record.hpp"
#include "runtimeenv/file_ops.hpp"

namespace selvane::runtimeenv {

// Kind carried by every not-found error from notFound, so a caller can tell a lookup miss from
// other failures by kind rather than by text.
const ErrorKind kErrExecutableNotFound{"executable file not found in $PATH"};

namespace {

Error notFound(std::string_view name) {
    return Error(fmt::format("exec: {}: executable file not found in $PATH", quoteGo(name)), &kErrExecutableNotFound);
}

// Accepts an existing entry that is not a folder, has at least one execute bit and passes
// access(X_OK) for this process. stat follows links, so a link to an executable passes.
bool isExecutableFile(const std::string& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return false;
    return (st.st_mode & 0111) != 0 && ::access(p.c_str(), X_OK) == 0;
}

}  // namespace

// A name containing a slash is checked as given, with no search. Otherwise the PATH entries are
// tried in order and the first executable match wins. An empty entry stands for the working folder
// ".".
Result<std::string> lookPathOnSearchPath(std::string_view name) {
    if (name.find('/') != std::string_view::npos) {
        std::string p(name);
        if (isExecutableFile(p)) return p;
        return fail(notFound(name));
    }
    if (name.empty()) return fail(notFound(name));
    for (auto& dir : split(envGet("PATH"), ":")) {
        std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + std::string(name);
        if (isExecutableFile(candidate)) return candidate;
    }
    return fail(notFound(name));
}

// Case and surrounding spaces are ignored, so " FFprobe.EXE " counts as a managed tool.
bool isManagedFFmpegTool(std::string_view name) {
    std::string n = toLower(trim(name));
    return n == "ffmpeg" || n == "ffprobe" || n == "ffmpeg.exe" || n == "ffprobe.exe";
}

// Gives a path only when managedFFmpegReady accepts the install. The platform's own file name or
// the bare tool name selects the file. With a spec naming "ffmpeg.exe", both "ffmpeg" and
// "FFMPEG.EXE" map to bin/ffmpeg.exe.
std::optional<std::string> managedFFmpegExecutablePath(const DataPaths& paths, std::string_view name) {
    auto pkg = managedFFmpegSpecForCurrentPlatform();
    std::string root = managedFFmpegRoot(paths, pkg);
    if (!managedFFmpegReady(root, pkg)) return std::nullopt;
    std::string n = toLower(trim(name));
    std::string bin = joinPath(root, "bin");
    std::string candidate;
    if (n == toLower(pkg.FFmpegPath) || n == "ffmpeg") {
        candidate = joinPath(bin, pkg.FFmpegPath);
    } else if (n == toLower(pkg.FFprobePath) || n == "ffprobe") {
        candidate = joinPath(bin, pkg.FFprobePath);
    } else {
        return std::nullopt;
    }
    if (!isRegularOrOtherFile(candidate)) return std::nullopt;
    return candidate;
}

// The managed install is consulted only when data paths are set. A download started on a miss does
// not change this call's result, which stays the not-found error.
Result<std::string> LookPath(const DataPaths& paths, std::string_view rawName) {
    std::string name = trim(rawName);
    if (name.empty()) return fail(notFound(name));
    if (!paths.empty()) {
        if (auto p = managedFFmpegExecutablePath(paths, name)) return *p;
    }
    auto found = lookPathOnSearchPath(name);
    if (found) return found;
    if (isManagedFFmpegTool(name) && !paths.empty()) {
        ensureManagedFFmpegDownloadStarted(paths, managedFFmpegSpecForCurrentPlatform());
    }
    return found;
}

namespace {

// Configured only with at least one asset, and every asset must have a non-blank URL. One blank
// URL turns the download off for the whole package.
bool downloadConfigured(const ffmpegPackageSpec& pkg) {
    if (pkg.Assets.empty()) return false;
    for (const auto& a : pkg.Assets) {
        if (isBlank(a.URL)) return false;
    }
    return true;
}

struct SearchPathTools {
    std::string ffmpeg, ffprobe;
};

// A build without download addresses relies on the machine's own tools.
std::optional<SearchPathTools> searchPathToolsInsteadOfDownload(const ffmpegPackageSpec& pkg) {
    // A configured download always gives nullopt, and so does finding only one of the two tools.
    if (downloadConfigured(pkg)) return std::nullopt;
    auto ffmpeg = lookPathOnSearchPath("ffmpeg");
    auto ffprobe = lookPathOnSearchPath("ffprobe");
    if (!ffmpeg || !ffprobe) return std::nullopt;
    return SearchPathTools{*ffmpeg, *ffprobe};
}

}  // namespace

// A ready install goes to the front of the executable search path. Otherwise, search-path tools
// are only logged when downloads are unconfigured, and in every other case the download is
// started.
void PrepareManagedFFmpeg(const DataPaths& paths) {
    auto pkg = managedFFmpegSpecForCurrentPlatform();
    std::string root = managedFFmpegRoot(paths, pkg);
    if (managedFFmpegReady(root, pkg)) {
        prependExecutablePath(joinPath(root, "bin"));
        return;
    }
    if (auto tools = searchPathToolsInsteadOfDownload(pkg)) {
        logf("ffmpeg download not configured; using {} and {} from the search path", tools->ffmpeg, tools->ffprobe);
        return;
    }
    ensureManagedFFmpegDownloadStarted(paths, pkg);
}

ManagedFFmpegState InspectManagedFFmpegState(const DataPaths& paths) {
    auto pkg = managedFFmpegSpecForCurrentPlatform();
    ManagedFFmpegState s;
    s.supported = true;
    s.platform = pkg.Platform;
    s.version = pkg.Version;
    s.rootPath = managedFFmpegRoot(paths, pkg);
    s.binDir = joinPath(s.rootPath, "bin");
    s.ffmpegPath = joinPath(s.binDir, pkg.FFmpegPath);
    s.ffprobePath = joinPath(s.binDir, pkg.FFprobePath);
    s.installed = managedFFmpegReady(s.rootPath, pkg);
    s.assets = pkg.Assets;
    // A zero lastAttempt leaves lastAttemptAt unset, so it is omitted from the JSON.
    if (auto rec = managedFFmpegDownloadRecord(s.rootPath)) {
        s.downloading = rec->running;
        s.lastError = rec->lastError;
        if (!rec->lastAttempt.isZero()) s.lastAttemptAt = rec->lastAttempt;
    }
    std::optional<SearchPathTools> own;
    // Search-path tools count only with no managed install and no running download. They then
    // replace the reported paths and bin folder.
    if (!s.installed && !s.downloading) own = searchPathToolsInsteadOfDownload(pkg);
    if (own) {
        s.ffmpegPath = own->ffmpeg;
        s.ffprobePath = own->ffprobe;
        s.binDir = dirName(own->ffmpeg);
    }
    // Precedence: ready, then downloading, then failed (a non-blank last error), then missing.
    if (s.installed || own) {
        s.status = "ready";
        s.message = "ffmpeg / ffprobe 已安装，可直接使用。";
    } else if (s.downloading) {
        s.status = "downloading";
        s.message = "正在后台下载 ffmpeg / ffprobe，完成后可直接使用。";
    } else if (!isBlank(s.lastError)) {
        s.status = "failed";
        s.message = "ffmpeg / ffprobe 自动下载失败，可稍后重试。";
    } else {
        s.status = "missing";
        s.message = "尚未安装 ffmpeg / ffprobe，启动后会自动后台下载。";
    }
    return s;
}

}  // namespace selvane::runtimeenv
