/*
 * Checks, normalises and compares library root paths as text, resolves a new root to its real path
 * while refusing the system trees, and lists a folder's sub-folders for the browser. A NUL byte is
 * refused through checkPathText, or turned into "" by normalizeLibraryRootPath, before any
 * comparison or system call. Nesting is judged on whole path elements after normalisation, and
 * compactNestedLibraryPaths and isSystemTreePath build on that test. Only resolveLibraryRootPath
 * and the listing functions touch the disk.
 */
#include "core/library_paths.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include "core/text.hpp"

namespace selvane {

const ErrorKind kErrPathHasNul{"path contains a NUL byte"};

Status checkPathText(std::string_view path) {
    if (path.find('\0') != std::string_view::npos) return fail(Error(kErrPathHasNul.name, &kErrPathHasNul));
    return ok();
}

std::string normalizeLibraryRootPath(std::string_view path) {
    // A NUL byte yields "" rather than an error, so the comparisons below treat such a path as
    // absent.
    if (!checkPathText(path)) return "";
    auto trimmed = trimView(path);
    if (trimmed.empty()) return "";
    return cleanPath(trimmed);
}

bool isSameOrNestedLibraryPath(std::string_view path, std::string_view base) {
    std::string p = normalizeLibraryRootPath(path);
    std::string b = normalizeLibraryRootPath(base);
    if (p.empty() || b.empty()) return false;
    if (isAbsolutePath(p) != isAbsolutePath(b)) return false;
    auto pe = pathElements(p);
    auto be = pathElements(b);
    if (be.size() > pe.size()) return false;
    // Elements are compared whole, so "/a/bc" is not inside "/a/b" although its text starts with
    // it.
    if (!std::equal(be.begin(), be.end(), pe.begin())) return false;
    // Elements ["..", ".."] against base [".."] match the prefix, yet the next element climbs out
    // of base, so the path is not nested.
    if (pe.size() > be.size() && pe[be.size()] == "..") return false;
    return true;
}

bool isStrictNestedLibraryPath(std::string_view path, std::string_view base) {
    std::string p = normalizeLibraryRootPath(path);
    std::string b = normalizeLibraryRootPath(base);
    if (p.empty() || b.empty() || p == b) return false;
    return isSameOrNestedLibraryPath(p, b);
}

std::vector<std::string> compactNestedLibraryPaths(std::string_view base, const std::vector<std::string>& paths) {
    std::string b = normalizeLibraryRootPath(base);
    std::vector<std::string> nested;
    for (const auto& raw : paths) {
        std::string p = normalizeLibraryRootPath(raw);
        if (isStrictNestedLibraryPath(p, b)) nested.push_back(std::move(p));
    }
    // Shortest first: an enclosing root is shorter than anything inside it, so it is kept before
    // its descendants are checked. Example: base "/m", paths "/m/a/b", "/m/c", "/m/a", "/x" sort
    // to "/m/a", "/m/c", "/m/a/b" and keep "/m/a", "/m/c"; a duplicate is covered by its first
    // copy.
    std::stable_sort(nested.begin(), nested.end(), [](const std::string& a, const std::string& c) {
        if (a.size() != c.size()) return a.size() < c.size();
        return a < c;
    });
    std::vector<std::string> kept;
    for (auto& p : nested) {
        bool covered = std::any_of(kept.begin(), kept.end(),
                                   [&](const std::string& k) { return isSameOrNestedLibraryPath(p, k); });
        if (!covered) kept.push_back(std::move(p));
    }
    return kept;
}

bool isSystemTreePath(std::string_view path) {
    std::string p = normalizeLibraryRootPath(path);
    if (!isAbsolutePath(p)) return false;
    for (std::string_view tree : {"/proc", "/sys", "/dev"})
        if (isSameOrNestedLibraryPath(p, tree)) return true;
    return false;
}

Result<std::string> resolveLibraryRootPath(std::string_view path) {
    // Checked here too, so a NUL gives kErrPathHasNul instead of a realpath failure on the "" that
    // normalisation would yield.
    if (auto st = checkPathText(path); !st) return fail(st.error());
    std::string given = normalizeLibraryRootPath(path);
    char buf[PATH_MAX];
    // realpath follows every link, so a root reached through a link into /proc, /sys or /dev is
    // refused by the check below.
    if (!::realpath(given.c_str(), buf)) return fail(sysError("resolve path: realpath " + given, errno));
    std::string real = normalizeLibraryRootPath(buf);
    if (isSystemTreePath(real)) return fail("输入的路径不是文件夹");
    return real;
}

json::value DirectoryEntry::toJSON() const {
    json::object o;
    o["name"] = name;
    o["path"] = path;
    return o;
}

json::value DirectoryListResponse::toJSON() const {
    json::object o;
    o["currentPath"] = currentPath;
    putOmitEmpty(o, "parentPath", parentPath);
    json::array dirs;
    for (const auto& d : directories) dirs.push_back(d.toJSON());
    o["directories"] = std::move(dirs);
    return o;
}

std::string parentDirectoryPath(std::string_view path) {
    std::string cleaned = cleanPath(path);
    if (cleaned == "/") return "";
    auto slash = cleaned.rfind('/');
    if (slash == std::string::npos) return "";
    // "/a/b" gives "/a", "/a" gives "/" (slash at 0), and "/" or text without a slash gives "".
    std::string parent = slash == 0 ? "/" : cleaned.substr(0, slash);
    if (parent == cleaned) return "";
    return parent;
}

DirectoryListResponse listDriveRoots() {
    DirectoryListResponse out;
    struct stat st{};
    // Only the one root, and only when stat finds it is a folder; currentPath stays empty, so no
    // parent is sent.
    if (::stat("/", &st) == 0 && S_ISDIR(st.st_mode)) out.directories.push_back({"/", "/"});
    return out;
}

Result<DirectoryListResponse> listBrowsableDirectories(std::string_view path) {
    if (auto st = checkPathText(path); !st) return fail(st.error());
    // The text is not trimmed here, so "  " is not empty and is joined to the working directory.
    if (path.empty()) return listDriveRoots();

    std::string abs;
    if (isAbsolutePath(path)) {
        abs = cleanPath(path);
    } else {
        char buf[PATH_MAX];
        if (!::getcwd(buf, sizeof buf)) return fail(sysError("resolve path", errno));
        abs = joinPath(buf, path);
    }

    struct stat st{};
    if (::stat(abs.c_str(), &st) != 0) return fail(sysError("open folder: stat " + abs, errno));
    if (!S_ISDIR(st.st_mode)) return fail("输入的路径不是文件夹");

    DIR* dir = ::opendir(abs.c_str());
    if (!dir) return fail(sysError("read folder: open " + abs, errno));
    DirectoryListResponse out;
    out.currentPath = abs;
    out.parentPath = parentDirectoryPath(abs);
    // readdir returns null both at the end and on failure; only errno tells them apart, so it is
    // cleared before each call, also after lstat may have set it.
    errno = 0;
    while (dirent* ent = ::readdir(dir)) {
        std::string_view name = ent->d_name;
        if (name == "." || name == "..") continue;
        bool isDir = false;
        if (ent->d_type == DT_DIR) {
            isDir = true;
        } else if (ent->d_type == DT_UNKNOWN) {
            // Some file systems leave the type out; lstat keeps links excluded.
            struct stat est{};
            std::string full = joinPath(abs, name);
            isDir = ::lstat(full.c_str(), &est) == 0 && S_ISDIR(est.st_mode);
        }
        if (isDir) out.directories.push_back({std::string(name), joinPath(abs, name)});
        errno = 0;
    }
    int readErr = errno;
    ::closedir(dir);
    if (readErr != 0) return fail(sysError("read folder: readdirent " + abs, readErr));

    // Case-folded order with byte order as tie-break: "b", "a", "A" sort to "A", "a", "b".
    std::sort(out.directories.begin(), out.directories.end(), [](const DirectoryEntry& a, const DirectoryEntry& b) {
        std::string la = toLower(a.name);
        std::string lb = toLower(b.name);
        if (la != lb) return la < lb;
        return a.name < b.name;
    });
    return out;
}

}  // namespace selvane
