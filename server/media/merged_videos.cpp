// Merged video files; see merged_videos.hpp. Every path that comes from a
// request is cleaned lexically first and then checked on the disk, so
// neither ".." nor a link inside the thumbnails directory leads out of it.
#include "media/merged_videos.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include <fmt/format.h>

#include "core/fs_paths.hpp"
#include "core/text.hpp"
#include "media/asset_paths.hpp"

namespace selvane::media {
namespace {

// Every merged video URL starts with this. resolveMergedVideoPath requires it, and
// listMergedVideos builds it.
constexpr std::string_view kThumbnailsPrefix = "/thumbnails/";
// A temporary output is this dot, the output's stem, a run tag and kTempSuffix. The leading dot
// hides it, and the name still ends in ".mp4".
constexpr std::string_view kTempPrefix = ".";
constexpr std::string_view kTempSuffix = ".tmp.mp4";
// Characters no file name here may hold: the nine no file system takes, and
// "#" and "%", which would end or escape the name in the file's address.
constexpr std::string_view kDroppedFileNameChars = "\"*/:<>?\\|#%";

// Returns the extension of the last component, dot included and case kept. "a/b.MP4" gives ".MP4",
// while "a.b/c" gives "" because dots in folder names are ignored.
std::string extensionOf(std::string_view name) {
    auto slash = name.find_last_of("/\\");
    std::string_view last = slash == std::string_view::npos ? name : name.substr(slash + 1);
    auto dot = last.rfind('.');
    return dot == std::string_view::npos ? std::string() : std::string(last.substr(dot));
}

// Resolves links and dots against the disk. An empty result means failure, with realpath's errno
// left for the caller to read.
std::string realPath(const std::string& p) {
    char buf[PATH_MAX];
    if (!::realpath(p.c_str(), buf)) return "";
    return buf;
}

}  // namespace

// The path is trimmed before hashing, so "/lib" and " /lib " share one folder. Only the first 6
// digest bytes are encoded.
std::string mergedVideoLibraryDirRelativePath(std::string_view libraryPath) {
    std::string path = trim(libraryPath);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(path.data(), path.size(), digest, &n, EVP_sha1(), nullptr);
    return std::string(kMergedVideosDir) + "/" + hexEncode(digest, 6);
}

// The Unix nanosecond time names the file. Two merges with the same time would share one name.
std::string mergedVideoClipRelativePath(std::string_view libraryPath, const Time& at) {
    return fmt::format("{}/merged-{}.mp4", mergedVideoLibraryDirRelativePath(libraryPath), at.unixNanos());
}

namespace {

// Returns the output's file name without a trailing ".mp4" in any case. "a/merged-1.MP4" gives
// "merged-1", and a name without that ending is kept whole.
std::string_view outputStem(std::string_view outputPath) {
    auto slash = outputPath.rfind('/');
    std::string_view name = slash == std::string_view::npos ? outputPath : outputPath.substr(slash + 1);
    if (endsWith(toLower(name), ".mp4")) name.remove_suffix(4);
    return name;
}

}  // namespace

// The temporary file sits in the output's own folder, so the final rename stays within one
// directory. An output path with no slash gives an empty folder part and a relative name.
std::string mergedVideoTempPath(std::string_view outputPath, std::string_view runTag) {
    auto slash = outputPath.rfind('/');
    std::string_view dir = slash == std::string_view::npos ? std::string_view() : outputPath.substr(0, slash + 1);
    return fmt::format("{}{}{}.{}{}", dir, kTempPrefix, outputStem(outputPath), runTag, kTempSuffix);
}

void removeMergedVideoTempFiles(std::string_view outputPath) {
    // The dot after the stem keeps outputs apart. For "merged-1" the prefix is ".merged-1.", which
    // does not match ".merged-10.t.tmp.mp4".
    removeTempSiblings(outputPath, fmt::format("{}{}.", kTempPrefix, outputStem(outputPath)));
}

// At least one character must sit between "." and ".tmp.mp4", so ".tmp.mp4" alone is no temp name.
// Any dot file ending that way counts, whoever wrote it.
bool isMergedVideoTempName(std::string_view fileName) {
    return fileName.size() > kTempPrefix.size() + kTempSuffix.size() && startsWith(fileName, kTempPrefix) &&
           endsWith(fileName, kTempSuffix);
}

json::object mergedVideoRecord::toJSON() const {
    json::object o;
    o["fileName"] = fileName;
    o["url"] = url;
    o["fileSize"] = fileSize;
    o["createdAt"] = timeJSON(createdAt);
    return o;
}

// stat follows links, so a link to a video reports its target's size and time. Folders, other
// extensions and temp names are left out.
Result<std::vector<mergedVideoRecord>> listMergedVideos(std::string_view thumbsDir, std::string_view libraryPath) {
    std::string rel = mergedVideoLibraryDirRelativePath(libraryPath);
    std::string dir = joinPath(thumbsDir, rel);
    auto names = readDirNames(dir);
    if (!names) {
        if (names.error().is(kErrNotExist)) return std::vector<mergedVideoRecord>{};
        return fail(wrap("read merged video dir", names.error()));
    }
    std::vector<mergedVideoRecord> out;
    for (const auto& name : *names) {
        if (toLower(extensionOf(name)) != ".mp4" || isMergedVideoTempName(name)) continue;
        struct stat st {};
        if (::stat(joinPath(dir, name).c_str(), &st) != 0) {
            int e = errno;
            // Removed between the listing and the look: no longer there to show.
            if (e == ENOENT) continue;
            return fail(sysError(fmt::format("stat merged video {}", name), e));
        }
        if (S_ISDIR(st.st_mode)) continue;
        out.push_back({name, fmt::format("{}{}/{}", kThumbnailsPrefix, rel, name), int64_t(st.st_size),
                       Time::fromUnix(st.st_mtim.tv_sec, int32_t(st.st_mtim.tv_nsec))});
    }
    // Sorts newest first by modification time. Ties fall back to the file name, descending.
    std::sort(out.begin(), out.end(), [](const mergedVideoRecord& a, const mergedVideoRecord& b) {
        if (a.createdAt != b.createdAt) return a.createdAt > b.createdAt;
        return a.fileName > b.fileName;
    });
    return out;
}

// Backslashes become slashes before cleaning, so a backslash cannot slip a separator past the
// folder check. Nothing on the disk is checked here; callers pass relativePath on to
// confinedThumbnailPath.
Result<ResolvedMergedVideo> resolveMergedVideoPath(std::string_view thumbsDir, std::string_view libraryPath,
                                                   std::string_view url) {
    if (isBlank(libraryPath)) return fail("缺少视频库路径");
    std::string u = trim(url);
    if (u.empty()) return fail("缺少合并视频地址");
    if (!startsWith(u, kThumbnailsPrefix)) return fail("无效的合并视频地址");
    std::string rest = replaceAll(u.substr(kThumbnailsPrefix.size()), "\\", "/");
    std::string clean = cleanPath(rest);
    std::string dir = mergedVideoLibraryDirRelativePath(libraryPath);
    // The library folder itself passes this test, but then fails the .mp4 test because its hex
    // name has no dot.
    if (clean != dir && !startsWith(clean, dir + "/")) return fail("该合并视频不属于当前视频库");
    if (toLower(extensionOf(clean)) != ".mp4") return fail("仅支持处理 mp4 合并视频");
    return ResolvedMergedVideo{joinPath(thumbsDir, clean), clean};
}

Result<std::string> normalizeMergedVideoFileName(std::string_view name) {
    std::string n = trim(name);
    if (n.empty()) return fail("文件名不能为空");
    std::string kept;
    for (char ch : n) {
        if (kDroppedFileNameChars.find(ch) == std::string_view::npos) kept += ch;
    }
    kept = trim(kept);
    if (kept.empty() || kept == "." || kept == "..") return fail("文件名无效");
    // A NUL cuts the name short, other control characters break listings,
    // and no file system here takes more than 255 bytes.
    for (unsigned char ch : kept) {
        if (ch < 0x20 || ch == 0x7f) return fail("文件名无效");
    }
    auto dot = kept.rfind('.');
    // "clip.MP4" is kept as it is, while "clip.MOV" becomes "clip.MOV.mp4".
    if (dot == std::string::npos || toLower(kept.substr(dot)) != ".mp4") kept += ".mp4";
    // A name shaped like a merge's temporary file would vanish from the list.
    if (kept.size() > kMaxMergedVideoFileNameBytes || isMergedVideoTempName(kept)) return fail("文件名无效");
    return kept;
}

Result<std::string> confinedThumbnailPath(std::string_view thumbsDir, std::string_view relativePath) {
    std::string rel = cleanPath(replaceAll(trim(relativePath), "\\", "/"));
    auto refuse = [] { return fail("thumbnail asset path escapes base dir"); };
    // The lexical refusals come first: an absolute path, ".", "..", or a leading "../" left after
    // cleaning.
    if (isBlank(thumbsDir) || isAbsolutePath(rel) || rel == "." || rel == ".." || startsWith(rel, "../")) {
        return refuse();
    }
    // The root is resolved too, so a thumbnails directory that is itself a link is compared by its
    // target.
    std::string root = realPath(std::string(thumbsDir));
    if (root.empty()) return fail(sysError("resolve thumbnails directory", errno));
    std::string full = joinPath(thumbsDir, rel);
    auto slash = full.rfind('/');
    // The deepest folder of the path that exists, links resolved, must lie
    // inside; folders not made yet cannot lead anywhere else.
    std::string parent = full.substr(0, slash);
    std::string resolved;
    std::string missing;
    // Walks up one folder at a time until one resolves, gathering the missing tail. With only
    // thumbs/a existing, thumbs/a/b/c gives realpath(thumbs/a) followed by "/b/c". Any error other
    // than ENOENT stops the walk.
    for (;;) {
        resolved = realPath(parent);
        if (!resolved.empty()) break;
        if (errno != ENOENT) return fail(sysError("resolve thumbnail asset path", errno));
        auto up = parent.rfind('/');
        // Running out of folders without finding one that exists is refused.
        if (up == std::string::npos || up == 0) return refuse();
        missing = parent.substr(up) + missing;
        parent = parent.substr(0, up);
    }
    // The trailing slash stops "/srv/thumbs2" from passing for the root "/srv/thumbs". A root of
    // "/" is used as it is.
    if (resolved != root && !startsWith(resolved, root == "/" ? root : root + "/")) return refuse();
    // Only the folders are resolved. The last component is appended as given, so a link in that
    // place is not followed here.
    return resolved + missing + full.substr(slash);
}

Status renameNoReplace(const std::string& from, const std::string& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return ok();
    int e = errno;
    // Other renameat2 errors come back as they are, so EEXIST and ENOENT reach the caller with
    // their errno.
    if (e != EINVAL && e != ENOSYS && e != ENOTSUP) return fail(sysError("rename", e));
    // The file system cannot refuse a replacement itself: a hard link can.
    if (::link(from.c_str(), to.c_str()) != 0) return fail(sysError("link", errno));
    if (::unlink(from.c_str()) != 0) {
        int u = errno;
        ::unlink(to.c_str());
        return fail(sysError("unlink", u));
    }
    return ok();
}

}  // namespace selvane::media
