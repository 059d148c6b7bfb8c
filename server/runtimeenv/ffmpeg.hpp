// The managed FFmpeg/FFprobe installation of the data directory: the package
// table, background install, executable lookup and the state report.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.hpp"
#include "core/data_paths.hpp"
#include "core/error.hpp"
#include "core/time.hpp"

namespace selvane::runtimeenv {

// One downloadable archive of a package.
struct ffmpegAssetSpec {
    std::string URL;
    std::string SHA256;
    std::string ArchiveKind;  // "zip" or "tar.xz"
    std::vector<std::string> Executables;
    int64_t ArchiveBytes = 0;  // for display only
};

struct ffmpegPackageSpec {
    std::string Platform;
    std::string Version;
    std::vector<ffmpegAssetSpec> Assets;
    std::string FFmpegPath;
    std::string FFprobePath;
};

// The platform key of this build.
std::string_view currentPlatformKey();
// The package table, keyed by platform.
const std::map<std::string, ffmpegPackageSpec>& managedFFmpegPackages();
ffmpegPackageSpec managedFFmpegSpecForCurrentPlatform();

// <ffmpeg-tools>/<platform> under the data paths.
std::string managedFFmpegRoot(const DataPaths& paths, const ffmpegPackageSpec& pkg);
std::string ffmpegAssetFingerprint(const ffmpegPackageSpec& pkg);
Status writeManagedFFmpegManifest(const std::string& dir, const ffmpegPackageSpec& pkg);
// Key/value lines; nullopt when the file cannot be read.
std::optional<std::map<std::string, std::string>> readSimpleManifest(const std::string& path);
// The key=value lines of a manifest text: "#" comments and lines without "="
// skipped, key and value trimmed, a later key wins.
std::map<std::string, std::string> parseSimpleManifest(std::string_view text);
bool managedFFmpegReady(const std::string& root, const ffmpegPackageSpec& pkg);
std::string normalizeHex(std::string_view s);
std::set<std::string> executableSet(const std::vector<std::string>& names);
std::vector<std::string> missingExecutables(const std::set<std::string>& required, const std::set<std::string>& found);

// Background install state of one managed root.
struct ffmpegDownloadState {
    bool running = false;
    Time lastAttempt;  // zero: never
    std::string lastError;
};

void ensureManagedFFmpegDownloadStarted(const DataPaths& paths, const ffmpegPackageSpec& pkg);
Status installManagedFFmpegPackage(const Context& ctx, const std::string& root, const ffmpegPackageSpec& pkg);
Status downloadManagedFFmpegArchive(const Context& ctx, const std::string& archivePath, const ffmpegAssetSpec& asset);
Status downloadManagedFFmpegArchiveOnce(const Context& ctx, const std::string& archivePath,
                                        const ffmpegAssetSpec& asset);
Status extractManagedFFmpegArchive(const std::string& archivePath, const std::string& stagingDir,
                                   const ffmpegAssetSpec& asset);
Status extractManagedFFmpegZip(const std::string& archivePath, const std::string& stagingDir,
                               const ffmpegAssetSpec& asset);
Status extractManagedFFmpegTarXZ(const std::string& archivePath, const std::string& stagingDir,
                                 const ffmpegAssetSpec& asset);
// Reads up to n bytes into buf; 0 at the end.
using ByteStream = std::function<Result<size_t>(char* buf, size_t n)>;
Status copyStreamToFile(const ByteStream& in, const std::string& dest, uint32_t mode);
// Puts a folder first on PATH (the guarded environment) unless already there.
void prependExecutablePath(std::string_view dir);
bool sameFilesystemPath(std::string_view a, std::string_view b);

// One asset as reported: a copy of the table's row.
using ManagedFFmpegAssetState = ffmpegAssetSpec;

struct ManagedFFmpegState {
    bool supported = false;
    std::string platform;
    std::string version;
    std::string rootPath;
    std::string binDir;
    std::string ffmpegPath;
    std::string ffprobePath;
    bool installed = false;
    bool downloading = false;
    std::string status;
    std::string message;
    std::string lastError;
    std::optional<Time> lastAttemptAt;
    std::vector<ManagedFFmpegAssetState> assets;
};

// The one lookup of ffmpeg/ffprobe: the ready managed copy first, then PATH;
// a miss of either starts the background install. Blank paths: PATH only.
Result<std::string> LookPath(const DataPaths& paths, std::string_view name);
void PrepareManagedFFmpeg(const DataPaths& paths);
ManagedFFmpegState InspectManagedFFmpegState(const DataPaths& paths);
std::optional<std::string> managedFFmpegExecutablePath(const DataPaths& paths, std::string_view name);
bool isManagedFFmpegTool(std::string_view name);
// PATH search on the guarded environment's PATH.
Result<std::string> lookPathOnSearchPath(std::string_view name);

// Matches the error LookPath returns when nothing was found.
extern const ErrorKind kErrExecutableNotFound;

// Test seams: replace the current platform's package row (nullopt restores
// the table) and the clock of the 10-minute start gap (nullptr restores).
void setManagedFFmpegPackageForTesting(std::optional<ffmpegPackageSpec> pkg);
void setManagedFFmpegClockForTesting(std::function<Time()> clock);

}  // namespace selvane::runtimeenv
