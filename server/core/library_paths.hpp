// Library root paths and the server-side folder browser.
//
// Roots follow POSIX lexical rules: trimmed, cleaned, no trailing separator,
// compared byte for byte (case-sensitive). A backslash is an ordinary
// character. Only the folder listing and resolveLibraryRootPath consult the
// disk: a new root is stored as its real path, so that ownership and overlap,
// which compare text, cannot be passed by a symlink or a /proc alias.
//
// Paths arrive from requests, so a NUL byte is refused here, where every
// path enters: the system calls would end the text there and act on
// another path than the one named ("/tmp\0/etc" would list /tmp).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/fs_paths.hpp"  // cleanPath, joinPath, isAbsolutePath
#include "core/json.hpp"

namespace selvane {

extern const ErrorKind kErrPathHasNul;  // "path contains a NUL byte"

// Fails with kErrPathHasNul when path holds a NUL byte.
Status checkPathText(std::string_view path);

// The canonical root: "" stays ""; else trimmed and cleaned. A path with a
// NUL byte gives "", which every caller treats as no path at all.
std::string normalizeLibraryRootPath(std::string_view path);
// path equals base or lies below it (both normalised; an empty one: false).
bool isSameOrNestedLibraryPath(std::string_view path, std::string_view base);
// Same-or-nested but not byte-for-byte equal.
bool isStrictNestedLibraryPath(std::string_view path, std::string_view base);
// The outermost roots strictly inside base: shortest first, then by text.
std::vector<std::string> compactNestedLibraryPaths(std::string_view base, const std::vector<std::string>& paths);

// path lies in /proc, /sys or /dev (lexically), trees that hold no videos
// but aliases of the whole file system and of devices.
bool isSystemTreePath(std::string_view path);
// The real path of an absolute folder path (links, "." and ".." resolved).
// Fails with "输入的路径不是文件夹" when the real path lies in a system tree
// ("/proc/self/root/srv" is "/srv", "/proc/self" is not a library), and with
// "resolve path: <cause>" when it cannot be resolved.
Result<std::string> resolveLibraryRootPath(std::string_view path);

struct DirectoryEntry {
    std::string name;
    std::string path;

    json::value toJSON() const;
};

struct DirectoryListResponse {
    std::string currentPath;
    std::string parentPath;  // omitted when empty
    std::vector<DirectoryEntry> directories;

    json::value toJSON() const;
};

// The folder above an absolute path; "" at the top.
std::string parentDirectoryPath(std::string_view path);
// The drive list: on this platform the one root "/".
DirectoryListResponse listDriveRoots();
// "" lists the drives; any other text lists that folder's sub-folders.
// Errors: "path contains a NUL byte", "resolve path: <cause>",
// "open folder: <cause>", "输入的路径不是文件夹", "read folder: <cause>".
Result<DirectoryListResponse> listBrowsableDirectories(std::string_view path);

}  // namespace selvane
