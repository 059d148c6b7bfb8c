// walkTree; see tree_walk.hpp.
#include "scan/tree_walk.hpp"

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "core/fs_paths.hpp"

namespace selvane::scan {

namespace {

// False when the walk was stopped.
bool walkDir(const std::string& path, const struct stat& info, const WalkVisitor& visit) {
    WalkAction a = visit(path, &info, std::nullopt);
    if (a == WalkAction::Stop) return false;
    if (a == WalkAction::SkipDir || !S_ISDIR(info.st_mode)) return true;
    auto names = readDirNames(path);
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
