/*
 * Maps stored relative paths and "/thumbnails/" URLs back to files under the thumbnails directory
 * and deletes them there. Both removers go through resolveBelow. It cleans the path and refuses
 * anything that climbs out lexically or whose parent folder resolves outside the base. A missing
 * base or parent counts as nothing to do. The URL parser cleans its path the same lexical way
 * without touching the disk, and the remaining helpers build the user texts for a missing ffmpeg
 * or ffprobe and pick a file's creation time.
 */
#include "core/assets.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "core/library_paths.hpp"
#include "core/text.hpp"

namespace selvane {
namespace {

// Trimmed, backslashes as separators, cleaned; a leading "/" is dropped
// the way joining it to the base would.
std::string cleanRelative(std::string_view rel) {
    std::string cleaned = cleanPath(replaceAll(trim(rel), "\\", "/"));
    // Example: "\a\b.jpg" becomes "/a/b.jpg" after the slash swap, then "a/b.jpg" once the leading
    // slash is dropped.
    if (startsWith(cleaned, "/")) cleaned = cleanPath(cleaned.substr(1));
    return cleaned;
}

Result<std::string> realPath(const std::string& path) {
    char buf[PATH_MAX];
    // realpath fails on a missing path, and sysError then tags ENOENT as kErrNotExist, which
    // resolveBelow treats as nothing to remove.
    if (!::realpath(path.c_str(), buf)) return fail(sysError("realpath " + path, errno));
    return std::string(buf);
}

bool within(const std::string& path, const std::string& base) {
    // The added "/" stops a sibling from matching: with base "/srv/t", "/srv/t/x" is inside but
    // "/srv/tx" is not; a base of "/" is used as the prefix itself.
    return path == base || startsWith(path, base == "/" ? base : base + "/");
}

enum class Target { nothing, path, refused };

// Resolves rel below base. Besides the lexical test, the folder that holds
// the target must really lie inside base, so a linked folder cannot lead out.
Result<std::pair<Target, std::string>> resolveBelow(std::string_view base, std::string_view rel,
                                                    std::string_view resolveText) {
    std::string cleaned = cleanRelative(rel);
    if (cleaned == "." || cleaned.empty()) return std::pair{Target::nothing, std::string()};
    // Any cleaned path starting with ".." is refused, whatever follows it.
    if (startsWith(cleaned, "..")) return std::pair{Target::refused, std::string()};
    std::string joined = joinPath(base, cleaned);
    auto realBase = realPath(std::string(base));
    if (!realBase) {
        if (realBase.error().is(kErrNotExist)) return std::pair{Target::nothing, std::string()};
        return fail(wrap(resolveText, realBase.error()));
    }
    // Only the parent folder is resolved, so the last component may itself be a link; std::remove
    // and remove_all then act on the link, not on what it points to.
    auto realParent = realPath(std::filesystem::path(joined).parent_path().string());
    if (!realParent) {
        if (realParent.error().is(kErrNotExist)) return std::pair{Target::nothing, std::string()};
        return fail(wrap(resolveText, realParent.error()));
    }
    if (!within(*realParent, *realBase)) return std::pair{Target::refused, std::string()};
    return std::pair{Target::path, joined};
}

std::string missingToolMessage(std::string_view tool, std::string_view operation) {
    std::string op = trim(operation);
    // A blank operation gives the shorter text; otherwise the trimmed operation ends the second
    // text.
    if (op.empty()) return fmt::format("未找到 {}，系统已开始在后台自动下载 ffmpeg/ffprobe，请稍后重试", tool);
    return fmt::format("未找到 {}，系统已开始在后台自动下载 ffmpeg/ffprobe，请等待下载完成后再{}", tool, op);
}

}  // namespace

Status removeThumbnailAsset(std::string_view thumbsDir, std::string_view relativePath) {
    auto target = resolveBelow(thumbsDir, relativePath, "resolve thumbnail asset path");
    if (!target) return fail(target.error());
    if (target->first == Target::refused) return fail("thumbnail asset path escapes base dir");
    if (target->first == Target::nothing) return ok();
    // ENOENT is ignored, so a file that vanished between resolving and removing still counts as
    // success.
    if (std::remove(target->second.c_str()) != 0 && errno != ENOENT) {
        return fail(wrap("remove thumbnail asset", sysError("remove " + target->second, errno)));
    }
    return ok();
}

Status removeThumbnailTree(std::string_view thumbsDir, std::string_view relativeDir) {
    auto target = resolveBelow(thumbsDir, relativeDir, "resolve thumbnail dir path");
    if (!target) return fail(target.error());
    if (target->first == Target::refused) return fail("thumbnail dir path escapes base dir");
    // Blank or "." lands here, so the thumbnails directory itself is never removed.
    if (target->first == Target::nothing) return ok();
    std::error_code ec;
    std::filesystem::remove_all(target->second, ec);  // links are removed, never followed
    if (ec && ec != std::errc::no_such_file_or_directory) {
        return fail(wrap("remove thumbnail dir", sysError("unlinkat " + target->second, ec.value())));
    }
    return ok();
}

Result<std::string> thumbnailRelativePathFromURL(std::string_view url) {
    std::string text = trim(url);
    if (text.empty()) return fail("缺少资源地址");
    // Only the part before the first '?' is kept: "/thumbnails/a\b.jpg?v=2" yields "a/b.jpg".
    if (auto q = text.find('?'); q != std::string::npos) text.resize(q);
    constexpr std::string_view kPrefix = "/thumbnails/";
    if (!startsWith(text, kPrefix)) return fail("资源地址无效");
    std::string rel = cleanPath(replaceAll(text.substr(kPrefix.size()), "\\", "/"));
    if (rel.empty() || rel == "." || rel == ".." || startsWith(rel, "../")) return fail("资源地址无效");
    return rel;
}

std::string missingFFmpegMessage(std::string_view operation) { return missingToolMessage("ffmpeg", operation); }
std::string missingFFprobeMessage(std::string_view operation) { return missingToolMessage("ffprobe", operation); }

Time normalizeFileCreatedAt(const Time& created, const Time& fallback) {
    if (!created.isZero()) return created.utc();
    if (!fallback.isZero()) return fallback.utc();
    return Time();
}

Time detectFileCreatedAt(std::string_view, const struct stat* info) {
    if (!info) return Time();
    // The path argument is unused; the result is the modification time at nanosecond precision.
    return Time::fromUnix(info->st_mtim.tv_sec, static_cast<int32_t>(info->st_mtim.tv_nsec)).utc();
}

}  // namespace selvane
