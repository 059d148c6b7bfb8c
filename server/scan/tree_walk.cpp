// walkTree; see tree_walk.hpp.
#include "scan/tree_walk.hpp"

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "core/fs_paths.hpp"

namespace selvane::scan {

namespace {

Result<std::vector<std::string>> readNames(const std::string& dir) {
    DIR* d = ::opendir(dir.c_str());
    if (!d) return fail(sysError("open " + dir, errno));
    std::vector<std::string> names;
    errno = 0;
    while (dirent* e = ::readdir(d)) {
        std::string name = e->d_name;
        if (name != "." && name != "..") names.push_back(std::move(name));
        errno = 0;
    }
    int readErr = errno;
    ::closedir(d);
    if (readErr != 0) return fail(sysError("readdir " + dir, readErr));
    std::sort(names.begin(), names.end());
    return names;
}

// False when the walk was stopped.
bool walkDir(const std::string& path, const struct stat& info, const WalkVisitor& visit) {
    WalkAction a = visit(path, &info, std::nullopt);
    if (a == WalkAction::Stop) return false;
    if (a == WalkAction::SkipDir || !S_ISDIR(info.st_mode)) return true;
    auto names = readNames(path);
    if (!names) {
        if (visit(path, &info, names.error()) == WalkAction::Stop) return false;
        return true;
    }
    for (const auto& name : *names) {
        std::string child = joinPath(path, name);
        struct stat st {};
        if (::lstat(child.c_str(), &st) != 0) {
            if (errno == ENOENT) continue;  // gone since the listing
            if (visit(child, nullptr, sysError("lstat " + child, errno)) == WalkAction::Stop) return false;
            continue;
        }
        if (!walkDir(child, st, visit)) return false;
    }
    return true;
}

}  // namespace

bool walkTree(const std::string& root, const WalkVisitor& visit) {
    // The root itself may be a link to the library's folder.
    struct stat st {};
    if (::stat(root.c_str(), &st) != 0) {
        return visit(root, nullptr, sysError("stat " + root, errno)) == WalkAction::Stop;
    }
    return !walkDir(root, st, visit);
}

}  // namespace selvane::scan
