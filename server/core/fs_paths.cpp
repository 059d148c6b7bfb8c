/*
 * Handles paths lexically and wraps a few POSIX file calls. pathElements splits a path into its
 * non-empty, non-"." elements, cleanPath folds ".." over them, and joinPath builds on cleanPath;
 * none of these touch the disk. mkdirAll, readDirNames, readFile and writeAll call the system
 * directly and report failures through sysError, so the returned Error carries errno.
 */
#include "core/fs_paths.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "core/environ.hpp"
#include "core/text.hpp"

namespace selvane {
namespace {

// Splits at the last slash: "a/b" gives "a", "/a" gives "/" and "a" gives ".". The caller strips
// trailing slashes first.
std::string parentDir(std::string_view path) {
    auto pos = path.find_last_of('/');
    if (pos == std::string_view::npos) return ".";
    if (pos == 0) return "/";
    return std::string(path.substr(0, pos));
}

// stat follows symbolic links, so a link to a directory counts as a directory; any stat failure
// reads as false.
bool isDir(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

Result<std::string> userConfigDir() {
    // A relative XDG_CONFIG_HOME is invalid by the XDG rules and ignored.
    std::string xdg = envGet("XDG_CONFIG_HOME");
    if (!xdg.empty() && xdg.front() == '/') return xdg;
    std::string home = envGet("HOME");
    if (home.empty()) return fail("neither $XDG_CONFIG_HOME nor $HOME are defined");
    std::string out = home;
    // HOME "/home/u" gives "/home/u/.config", and a trailing slash is not doubled. home is
    // non-empty here, so back() is valid.
    if (out.back() != '/') out += '/';
    return out + ".config";
}

}  // namespace

bool isAbsolutePath(std::string_view path) { return !path.empty() && path.front() == '/'; }

std::vector<std::string_view> pathElements(std::string_view path) {
    std::vector<std::string_view> out;
    size_t i = 0;
    while (i < path.size()) {
        while (i < path.size() && path[i] == '/') ++i;
        size_t j = i;
        while (j < path.size() && path[j] != '/') ++j;
        if (j > i) {
            auto elem = path.substr(i, j - i);
            if (elem != ".") out.push_back(elem);
        }
        i = j;
    }
    return out;
}

std::string cleanPath(std::string_view path) {
    if (path.empty()) return ".";
    bool rooted = isAbsolutePath(path);
    std::vector<std::string_view> kept;
    for (auto elem : pathElements(path)) {
        // Example: in "a/../../b" the first ".." pops "a". The second ".." is kept at the front
        // because nothing is left to pop, giving "../b". In "/../x" the ".." is dropped at the
        // root, giving "/x".
        if (elem == "..") {
            if (!kept.empty() && kept.back() != "..") {
                kept.pop_back();
            } else if (!rooted) {
                kept.push_back(elem);
            }
            continue;
        }
        kept.push_back(elem);
    }
    std::string out = rooted ? "/" : "";
    for (size_t i = 0; i < kept.size(); ++i) {
        if (i > 0) out += '/';
        out += kept[i];
    }
    // A relative path that cancels out, such as "a/..", ends here as "."; a rooted one keeps "/".
    if (out.empty()) return ".";
    return out;
}

std::string joinPath(std::string_view base, std::string_view elem) {
    // Two empty parts stay empty rather than becoming ".".
    if (base.empty() && elem.empty()) return "";
    if (base.empty()) return cleanPath(elem);
    if (elem.empty()) return cleanPath(base);
    std::string joined(base);
    joined += '/';
    joined += elem;
    return cleanPath(joined);
}

Status mkdirAll(std::string_view pathView, mode_t perm) {
    std::string path(pathView);
    if (path.empty()) return fail(sysError("mkdir ", ENOENT));
    if (isDir(path)) return ok();
    // Strip trailing slashes, create the parent first, then this one.
    std::string p = path;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    std::string parent = parentDir(p);
    // "." and "/" are never created. A missing parent is built first by recursion, one level per
    // call.
    if (parent != p && parent != "." && parent != "/" && !isDir(parent)) {
        if (auto st = mkdirAll(parent, perm); !st) return st;
    }
    if (::mkdir(p.c_str(), perm) != 0) {
        int err = errno;
        // EEXIST on an existing directory means it appeared meanwhile and counts as success.
        // EEXIST on anything else is reported as ENOTDIR.
        if (err == EEXIST && isDir(p)) return ok();
        if (err == EEXIST) err = ENOTDIR;
        return fail(sysError("mkdir " + path, err));
    }
    return ok();
}

Result<std::string> resolveDataDir() {
    std::string fromEnv = trim(envGet("SELVANE_DATA_DIR"));
    if (!fromEnv.empty()) {
        // The variable's value is used as written, not cleaned. Mode 0700 applies only to folders
        // that mkdirAll creates.
        if (auto st = mkdirAll(fromEnv, 0700); !st) return fail(wrap("create SELVANE_DATA_DIR", st.error()));
        return fromEnv;
    }
    auto base = userConfigDir();
    if (!base) return fail(wrap("resolve user config dir", base.error()));
    std::string dir = *base;
    if (dir.back() != '/') dir += '/';
    dir += "selvane";
    if (auto st = mkdirAll(dir, 0700); !st) return fail(wrap("create data dir", st.error()));
    return dir;
}

Result<std::vector<std::string>> readDirNames(const std::string& dir) {
    DIR* d = ::opendir(dir.c_str());
    if (!d) return fail(sysError("open " + dir, errno));
    std::vector<std::string> names;
    // readdir returns null both at the end and on error, so errno is reset before each call and
    // read afterwards to tell the two apart.
    errno = 0;
    while (dirent* e = ::readdir(d)) {
        std::string_view name = e->d_name;
        if (name != "." && name != "..") names.emplace_back(name);
        errno = 0;
    }
    int readErr = errno;
    ::closedir(d);
    if (readErr != 0) return fail(sysError("readdir " + dir, readErr));
    std::sort(names.begin(), names.end());
    return names;
}

Result<std::string> readFile(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(sysError("open " + path, errno));
    std::string out;
    char buf[8192];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            // An interrupted read is retried. errno is saved before close so that close cannot
            // overwrite it.
            if (errno == EINTR) continue;
            int err = errno;
            ::close(fd);
            return fail(sysError("read " + path, err));
        }
        if (n == 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return out;
}

Status writeAll(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(sysError("", errno));
        }
        data.remove_prefix(static_cast<size_t>(n));
    }
    return ok();
}

}  // namespace selvane
