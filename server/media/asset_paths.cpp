// Relative asset paths: the stable id folder, the time-stamped file name, and
// extension swaps that look only at the last path element.
#include "media/asset_paths.hpp"

#include <fmt/format.h>

#include <unistd.h>

#include <atomic>
#include <cmath>
#include <filesystem>

#include "core/fs_paths.hpp"
#include "core/text.hpp"

namespace selvane::media {
namespace {

std::string stableFolder(std::string_view stableID) {
    std::string sid = trim(stableID);
    return sid.empty() ? "unknown-video" : sid;
}

// Joined and cleaned like every other path of the server; a backslash that
// came in is turned into "/" so stored paths have one separator.
std::string joinAsset(std::string_view folder, std::string_view sid, std::string_view name) {
    return replaceAll(cleanPath(fmt::format("{}/{}/{}", folder, sid, name)), "\\", "/");
}

// The path up to the extension of its last element ("/" or "\" separate
// elements); the whole path when that element has no dot.
std::string_view withoutExtension(std::string_view path) {
    size_t lastSep = path.find_last_of("/\\");
    size_t dot = path.rfind('.');
    if (dot == std::string_view::npos) return path;
    if (lastSep != std::string_view::npos && dot < lastSep) return path;
    return path.substr(0, dot);
}

}  // namespace

std::string newRunTag() {
    static std::atomic<uint64_t> counter{0};
    return fmt::format("{}-{}-{}", ::getpid(), Time::now().unixNanos(), counter.fetch_add(1));
}

void removeTempSiblings(std::string_view path, std::string_view prefix) {
    auto slash = path.rfind('/');
    std::string dir = slash == std::string_view::npos ? "." : std::string(path.substr(0, slash));
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
        std::string name = e.path().filename().string();
        if (name.size() > prefix.size() && startsWith(name, prefix) && endsWith(name, ".tmp.mp4")) {
            ::unlink(e.path().c_str());
        }
    }
}

int64_t assetMilliseconds(double second) {
    if (!(second > 0)) return 0;  // also NaN
    double ms = std::trunc(second * 1000);
    if (ms >= 9.2e18) return INT64_MAX;
    return static_cast<int64_t>(ms);
}

std::string videoCaptureRelativePath(std::string_view stableID, std::string_view extension, const Time& at,
                                     double captureSecond) {
    return joinAsset("captures", stableFolder(stableID),
                     fmt::format("capture-{}-{}{}", assetMilliseconds(captureSecond), at.unixNanos(), extension));
}

std::string capturePreviewRelativePath(std::string_view captureRelativePath) {
    return std::string(withoutExtension(captureRelativePath)) + "-preview.jpg";
}

std::string videoGIFRelativePath(std::string_view stableID, const Time& at, double startSecond, double endSecond) {
    return joinAsset("gifs", stableFolder(stableID),
                     fmt::format("gif-{}-{}-{}.gif", assetMilliseconds(startSecond), assetMilliseconds(endSecond),
                                 at.unixNanos()));
}

std::string gifPreviewRelativePath(std::string_view gifRelativePath) {
    return std::string(withoutExtension(gifRelativePath)) + ".jpg";
}

std::string gifPreviewFullPath(std::string_view gifPath) { return gifPreviewRelativePath(gifPath); }

std::string videoClipRelativePath(std::string_view stableID, const Time& at, double startSecond, double endSecond) {
    return joinAsset("clips", stableFolder(stableID),
                     fmt::format("clip-{}-{}-{}.mp4", assetMilliseconds(startSecond), assetMilliseconds(endSecond),
                                 at.unixNanos()));
}

std::string lowPlaybackRelativePath(std::string_view stableID) {
    return joinAsset("transcodes", stableFolder(stableID), "360p-550k.mp4");
}

}  // namespace selvane::media
