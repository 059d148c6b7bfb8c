/*
 * Holds the table of downloadable FFmpeg packages and picks the one for the running machine. It
 * also writes and checks the manifest that marks a managed install as complete. A spec lists
 * assets, each with an address, a SHA-256, an archive kind and the executables it contains. The
 * macOS entries split ffmpeg and ffprobe into separate assets. managedFFmpegReady accepts a root
 * only when its manifest matches the spec's platform, version and asset fingerprint and both
 * executables exist under bin. Any change to an asset's address, hash, kind or executable list
 * therefore invalidates existing installs. A mutex-guarded test override replaces the table lookup
 * while it is set.
 */
#include <sys/stat.h>

#include <algorithm>
#include <mutex>

#include "core/text.hpp"
#include "runtimeenv/ffmpeg.hpp"
#include "runtimeenv/file_ops.hpp"
#include "selvane_ffmpeg_assets.hpp"

namespace selvane::runtimeenv {
namespace {

// Addresses and hashes come from macros in selvane_ffmpeg_assets.hpp. Each asset's last field is
// its ArchiveBytes.
std::map<std::string, ffmpegPackageSpec> buildPackageTable() {
    std::map<std::string, ffmpegPackageSpec> t;
    t["linux-x64"] = {"linux-x64", "7.0.2",
                      {{SELVANE_FFMPEG_LINUX_X64_URL, SELVANE_FFMPEG_LINUX_X64_SHA256, "tar.xz",
                        {"ffmpeg", "ffprobe"}, 41888096}},
                      "ffmpeg", "ffprobe"};
    t["linux-arm64"] = {"linux-arm64", "7.0.2",
                        {{SELVANE_FFMPEG_LINUX_ARM64_URL, SELVANE_FFMPEG_LINUX_ARM64_SHA256, "tar.xz",
                          {"ffmpeg", "ffprobe"}, 19337412}},
                        "ffmpeg", "ffprobe"};
    t["windows-x64"] = {"windows-x64", "8.1",
                        {{SELVANE_FFMPEG_WINDOWS_X64_URL, SELVANE_FFMPEG_WINDOWS_X64_SHA256, "zip",
                          {"ffmpeg.exe", "ffprobe.exe"}, 108771139}},
                        "ffmpeg.exe", "ffprobe.exe"};
    t["macos-x64"] = {"macos-x64", "8.1",
                      {{SELVANE_FFMPEG_MACOS_X64_FFMPEG_URL, SELVANE_FFMPEG_MACOS_X64_FFMPEG_SHA256, "zip",
                        {"ffmpeg"}, 32970374},
                       {SELVANE_FFMPEG_MACOS_X64_FFPROBE_URL, SELVANE_FFMPEG_MACOS_X64_FFPROBE_SHA256, "zip",
                        {"ffprobe"}, 32868922}},
                      "ffmpeg", "ffprobe"};
    t["macos-arm64"] = {"macos-arm64", "N-122453-g80a3ba7d79",
                        {{SELVANE_FFMPEG_MACOS_ARM64_FFMPEG_URL, SELVANE_FFMPEG_MACOS_ARM64_FFMPEG_SHA256, "zip",
                          {"ffmpeg"}, 27052723},
                         {SELVANE_FFMPEG_MACOS_ARM64_FFPROBE_URL, SELVANE_FFMPEG_MACOS_ARM64_FFPROBE_SHA256,
                          "zip", {"ffprobe"}, 26970456}},
                        "ffmpeg", "ffprobe"};
    return t;
}

// Spec that replaces the platform lookup while set; mu guards pkg.
struct TestOverride {
    std::mutex mu;
    std::optional<ffmpegPackageSpec> pkg;
};

// Never destroyed, like the table: lookups may run while the process exits.
TestOverride& testOverride() {
    static auto* o = new TestOverride();
    return *o;
}

}  // namespace

// Only the CPU architecture is tested. x86-64 maps to linux-x64 and AArch64 to linux-arm64;
// anything else gets an empty key that matches no table entry.
std::string_view currentPlatformKey() {
#if defined(__x86_64__)
    return "linux-x64";
#elif defined(__aarch64__)
    return "linux-arm64";
#else
    return "";
#endif
}

// Built on the first call; the returned reference stays valid for the rest of the process.
const std::map<std::string, ffmpegPackageSpec>& managedFFmpegPackages() {
    static const auto* table = new std::map<std::string, ffmpegPackageSpec>(buildPackageTable());
    return *table;
}

// The override is copied under its lock before the table is consulted. With no override and no
// entry for the key, a default-constructed spec is returned.
ffmpegPackageSpec managedFFmpegSpecForCurrentPlatform() {
    {
        auto& o = testOverride();
        std::lock_guard lk(o.mu);
        if (o.pkg) return *o.pkg;
    }
    auto& t = managedFFmpegPackages();
    auto it = t.find(std::string(currentPlatformKey()));
    return it == t.end() ? ffmpegPackageSpec{} : it->second;
}

// Passing nullopt clears the override.
void setManagedFFmpegPackageForTesting(std::optional<ffmpegPackageSpec> pkg) {
    auto& o = testOverride();
    std::lock_guard lk(o.mu);
    o.pkg = std::move(pkg);
}

// <ffmpegTools>/<Platform>, for example the tools folder plus "linux-x64".
std::string managedFFmpegRoot(const DataPaths& paths, const ffmpegPackageSpec& pkg) {
    return joinPath(paths.ffmpegTools, pkg.Platform);
}

// Hashes are lower-cased and trimmed, so " ABC " and "abc" give the same fingerprint.
std::string normalizeHex(std::string_view s) { return toLower(trim(s)); }

// One "url|sha256|kind|exe1,exe2" part per asset, joined with ";" in asset order. A zip asset
// holding ffmpeg.exe and ffprobe.exe gives "<url>|<hash>|zip|ffmpeg.exe,ffprobe.exe". Reordering
// the assets changes the fingerprint.
std::string ffmpegAssetFingerprint(const ffmpegPackageSpec& pkg) {
    std::vector<std::string> parts;
    for (auto& a : pkg.Assets)
        parts.push_back(a.URL + "|" + normalizeHex(a.SHA256) + "|" + a.ArchiveKind + "|" + join(a.Executables, ","));
    return join(parts, ";");
}

// Writes key=value lines to <dir>/manifest.txt. managedFFmpegReady compares only platform, version
// and asset_fingerprint, not the per-asset asset_<i>_ keys.
Status writeManagedFFmpegManifest(const std::string& dir, const ffmpegPackageSpec& pkg) {
    std::string m = "tool=ffmpeg\n";
    m += "platform=" + pkg.Platform + "\n";
    m += "version=" + pkg.Version + "\n";
    m += "asset_fingerprint=" + ffmpegAssetFingerprint(pkg) + "\n";
    m += "ffmpeg_path=bin/" + pkg.FFmpegPath + "\n";
    m += "ffprobe_path=bin/" + pkg.FFprobePath + "\n";
    for (size_t i = 0; i < pkg.Assets.size(); ++i) {
        auto& a = pkg.Assets[i];
        std::string p = "asset_" + std::to_string(i) + "_";
        m += p + "url=" + a.URL + "\n";
        m += p + "sha256=" + normalizeHex(a.SHA256) + "\n";
        m += p + "archive_kind=" + a.ArchiveKind + "\n";
        m += p + "executables=" + join(a.Executables, ",") + "\n";
    }
    if (auto s = writeFile(joinPath(dir, "manifest.txt"), m, 0644); !s) return fail(wrap("write ffmpeg manifest", s.error()));
    return ok();
}

// A missing or unreadable file gives nullopt; an empty file gives an empty map.
std::optional<std::map<std::string, std::string>> readSimpleManifest(const std::string& path) {
    auto data = readFile(path);
    if (!data) return std::nullopt;
    return parseSimpleManifest(*data);
}

// Skips blank lines, lines starting with # and lines without "=". The split is at the first "=",
// with both sides trimmed, so "a = b=c" maps a to "b=c". A repeated key keeps its last value.
std::map<std::string, std::string> parseSimpleManifest(std::string_view text) {
    std::map<std::string, std::string> out;
    for (auto& raw : split(text, "\n")) {
        std::string line = trim(raw);
        if (line.empty() || line[0] == '#') continue;
        auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        out[trim(std::string_view(line).substr(0, eq))] = trim(std::string_view(line).substr(eq + 1));
    }
    return out;
}

// A missing manifest key reads as an empty string and so mismatches any non-empty spec value.
bool managedFFmpegReady(const std::string& root, const ffmpegPackageSpec& pkg) {
    if (root.empty()) return false;
    auto m = readSimpleManifest(joinPath(root, "manifest.txt"));
    if (!m) return false;
    auto get = [&](const char* k) {
        auto it = m->find(k);
        return it == m->end() ? std::string() : it->second;
    };
    if (get("platform") != pkg.Platform || get("version") != pkg.Version) return false;
    if (get("asset_fingerprint") != ffmpegAssetFingerprint(pkg)) return false;
    std::string bin = joinPath(root, "bin");
    return isRegularOrOtherFile(joinPath(bin, pkg.FFmpegPath)) && isRegularOrOtherFile(joinPath(bin, pkg.FFprobePath));
}

// Keyed by bare file name after trimming, so " bin/ffmpeg " and "ffmpeg" are one entry.
std::set<std::string> executableSet(const std::vector<std::string>& names) {
    std::set<std::string> out;
    for (auto& n : names) out.insert(baseName(trim(n)));
    return out;
}

// Required names absent from found, in ascending order.
std::vector<std::string> missingExecutables(const std::set<std::string>& required, const std::set<std::string>& found) {
    std::vector<std::string> out;
    for (auto& n : required)
        if (!found.count(n)) out.push_back(n);
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace selvane::runtimeenv
