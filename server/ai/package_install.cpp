// Package roots, staging, the move-or-copy placement and the pointer switch.
#include "ai/package_install.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "ai/archive_extract.hpp"
#include "ai/readiness.hpp"
#include "core/fs_paths.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "runtimeenv/file_ops.hpp"
#include "runtimeenv/install_roots.hpp"

namespace selvane::ai {

namespace {

// Uses stat, which follows links, so a link to a file counts as a file; any existing entry that is
// not a directory passes, not only regular files.
bool isFile(const std::string& p) {
    struct stat st{};
    return ::stat(p.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

// lstat does not follow links, so a symbolic link to a folder is not a real folder here, and the
// tree walks below never descend through links.
bool isRealDir(const std::string& p) {
    struct stat st{};
    return ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Lexical walk for a folder of that name passing the test; unreadable parts
// are passed over and a match's subtree is not searched further.
std::optional<std::string> findNamedRoot(const std::string& dir, std::string_view name,
                                         bool (*test)(const std::string&)) {
    for (auto& n : readDirNames(dir).value_or(std::vector<std::string>{})) {
        std::string p = joinPath(dir, n);
        if (!isRealDir(p)) continue;
        // A folder with the right name that fails the test is still descended into on the next
        // line, so a nested copy deeper down can still match.
        if (n == name && test(p)) return p;
        if (auto r = findNamedRoot(p, name, test)) return r;
    }
    return std::nullopt;
}

// Lock files left by the model libraries' downloads; the first failure
// ends the clean-up quietly.
bool removeLockFiles(const std::string& dir) {
    // Folders named ".locks" are removed whole and not walked; other folders are walked
    // recursively; plain entries ending in ".lock" are deleted one by one.
    for (auto& n : readDirNames(dir).value_or(std::vector<std::string>{})) {
        std::string p = joinPath(dir, n);
        if (isRealDir(p)) {
            if (n == ".locks") {
                if (!runtimeenv::removeAll(p)) return false;
                continue;
            }
            if (!removeLockFiles(p)) return false;
        } else if (n.ends_with(".lock")) {
            if (std::remove(p.c_str()) != 0) return false;
        }
    }
    return true;
}

}  // namespace

// With no callback every report does nothing; percents outside 0 to 100 are clamped, so 112 is
// reported as 100 and -3 as 0.
void reportInstallProgress(const InstallProgress& progress, std::string_view label, double percent) {
    if (!progress) return;
    progress(trim(label), std::clamp(percent, 0.0, 100.0));
}

bool looksLikeRuntimeRoot(const std::string& dir) {
    // A runtime root is recognised only by its bundled interpreter being present, as a
    // non-directory, at the path runtimeenv gives for this folder.
    return dirExists(dir) && isFile(runtimeenv::bundledPythonPath(dir));
}

bool looksLikeModelCacheRoot(const std::string& dir) {
    // Any one of three markers is enough: a manifest.txt file, a huggingface folder or an
    // insightface folder.
    if (!dirExists(dir)) return false;
    return isFile(joinPath(dir, "manifest.txt")) || dirExists(joinPath(dir, "huggingface")) ||
           dirExists(joinPath(dir, "insightface"));
}

Result<std::string> locateRuntimePackageRoot(const std::string& e) {
    // Fixed places are tried first, in this order, so a package laid out as expected needs no deep
    // walk; the package folder itself is the last fixed candidate.
    for (auto& c : {joinPath(e, "shared-runtime"), joinPath(e, "python-runtimes/shared-runtime"), cleanPath(e)})
        if (looksLikeRuntimeRoot(c)) return c;
    // Only when no fixed place matches is the whole tree searched for a folder named
    // shared-runtime that passes the same test.
    if (auto r = findNamedRoot(e, "shared-runtime", looksLikeRuntimeRoot)) return *r;
    return fail("未在安装包中找到 shared-runtime/venv");
}

Result<std::string> locateModelCachePackageRoot(const std::string& e) {
    // Same order as for the runtime: the model-cache child, then the package folder itself, then a
    // deep search.
    for (auto& c : {joinPath(e, "model-cache"), cleanPath(e)})
        if (looksLikeModelCacheRoot(c)) return c;
    if (auto r = findNamedRoot(e, "model-cache", looksLikeModelCacheRoot)) return *r;
    return fail("未在安装包中找到 model-cache");
}

Status moveOrCopyDir(const std::string& source, const std::string& dest, int64_t total, const InstallProgress& progress) {
    reportInstallProgress(progress, "正在尝试直接移动安装文件", 5);
    // A rename is quick and needs no extra space, but it fails across file systems; only then is
    // the tree copied.
    if (std::rename(source.c_str(), dest.c_str()) == 0) {
        reportInstallProgress(progress, "已直接移动安装文件", 100);
        return ok();
    }
    reportInstallProgress(progress, "正在复制安装文件", 12);
    auto onCopy = [&](int64_t copied, int64_t t) {
        // Copy progress as a percent of the counted total: 300 of 1200 bytes copied gives 25; a
        // total below 1 reports 0 instead of dividing by zero.
        double p = t < 1 ? 0 : std::clamp(static_cast<double>(copied) / static_cast<double>(t) * 100, 0.0, 100.0);
        reportInstallProgress(progress, "正在复制安装文件", p);
    };
    if (auto s = copyDir(source, dest, total, onCopy); !s) return s;
    reportInstallProgress(progress, "安装文件复制完成", 100);
    return ok();
}

Status replaceDirWithCandidate(const std::string& candidateIn, const std::string& installIn, int64_t total,
                               const InstallProgress& progress) {
    std::string candidate = cleanPath(candidateIn), installDir = cleanPath(installIn);
    reportInstallProgress(progress, "正在准备安装目录", 20);
    if (auto s = mkdirAll(runtimeenv::dirName(installDir), 0755); !s) return fail(wrap("create target parent dir", s.error()));
    // Staging sits in the same parent folder as the target, so the final step is a rename within
    // that folder; a leftover from an interrupted run is cleared first.
    std::string staging = installDir + ".tmp-install";
    if (auto s = runtimeenv::removeAll(staging); !s) return fail(wrap("remove stale temp dir", s.error()));
    // The placement's own 0 to 100 is squeezed into 25 to 75 of this step: 12 becomes 31 and 100
    // becomes 75.
    auto mapped = [&](const std::string& label, double p) { reportInstallProgress(progress, label, 25 + p * 0.5); };
    if (auto s = moveOrCopyDir(candidate, staging, total, mapped); !s) return fail(wrap("prepare install dir", s.error()));
    reportInstallProgress(progress, "正在准备目标安装目录", 78);
    // Renaming a folder onto an existing non-empty folder fails, so whatever is at the target is
    // removed before staging is moved there.
    if (auto s = runtimeenv::removeAll(installDir); !s) return fail(wrap("remove staged install dir", s.error()));
    reportInstallProgress(progress, "正在放置安装文件", 90);
    if (std::rename(staging.c_str(), installDir.c_str()) != 0)
        return fail(wrap("activate install dir", sysError("rename " + staging, errno)));
    reportInstallProgress(progress, "正在完成安装切换", 94);
    return ok();
}

namespace {

// Once the pointer names the new install, the older ones (and staging
// folders of runs cut off) only take disk space: a runtime is gigabytes.
void removeInactiveRuntimeInstalls(const DataPaths& paths, std::string_view activeID) {
    std::string base = runtimeenv::ManagedRuntimeInstallBase(paths);
    std::string active = cleanPath(runtimeenv::ManagedRuntimeVersionedRoot(paths, activeID));
    // If the base cannot be listed, nothing is removed and no error is raised.
    auto names = readDirNames(base);
    if (!names) return;
    for (const auto& name : *names) {
        std::string dir = cleanPath(joinPath(base, name));
        // The active install is kept, and any entry that pathWithinBase rejects is skipped rather
        // than deleted.
        if (dir == active || !runtimeenv::pathWithinBase(dir, base)) continue;
        // A failed removal is only logged; the remaining entries are still tried and the install
        // still completes.
        if (auto s = runtimeenv::removeAll(dir); !s) logf("remove old runtime install {}: {}", dir, s.error().message());
    }
}

}  // namespace

Result<std::string> installRuntimePackage(const std::string& e, const DataPaths& paths, const InstallProgress& progress) {
    reportInstallProgress(progress, "正在定位 Runtime 目录", 5);
    auto root = locateRuntimePackageRoot(e);
    if (!root) return fail(root.error());
    reportInstallProgress(progress, "正在统计 Runtime 文件", 15);
    // Each install gets a fresh id, so its folder is new and the install currently in use is not
    // touched.
    std::string id = runtimeenv::NewManagedInstallID("runtime");
    std::string installDir = runtimeenv::ManagedRuntimeVersionedRoot(paths, id);
    // The byte total is counted before placement so that copy progress has a denominator.
    auto total = countDirectoryBytes(*root);
    if (!total) return fail(total.error());
    if (auto s = replaceDirWithCandidate(*root, installDir, *total, progress); !s) return fail(s.error());
    reportInstallProgress(progress, "正在校验 Runtime 解释器", 95);
    std::string py = runtimeenv::bundledPythonPath(installDir);
    // If the interpreter is missing, the pointer is not moved: the new folder is left on disk but
    // stays inactive.
    if (!isFile(py)) return fail(fmt::format("runtime 安装后未找到 Python 解释器: {}", py));
    reportInstallProgress(progress, "正在切换到新的 Runtime 版本", 97);
    if (auto s = runtimeenv::WriteManagedInstallPointer(runtimeenv::ManagedRuntimePointerPath(paths), id); !s)
        return fail(wrap("write runtime active pointer", s.error()));
    // Old installs are removed only after the pointer names the new one, so until then the
    // previous install stays on disk.
    removeInactiveRuntimeInstalls(paths, id);
    reportInstallProgress(progress, "Runtime 安装完成", 100);
    return installDir;
}

Result<std::string> installModelCachePackage(const std::string& e, const DataPaths& paths,
                                             const InstallProgress& progress) {
    reportInstallProgress(progress, "正在定位模型缓存目录", 5);
    auto root = locateModelCachePackageRoot(e);
    if (!root) return fail(root.error());
    reportInstallProgress(progress, "正在统计模型缓存文件", 15);
    std::string id = runtimeenv::NewManagedInstallID("model-cache");
    std::string installDir = runtimeenv::ManagedModelCacheVersionedRoot(paths, id);
    auto total = countDirectoryBytes(*root);
    if (!total) return fail(total.error());
    if (auto s = replaceDirWithCandidate(*root, installDir, *total, progress); !s) return fail(s.error());
    reportInstallProgress(progress, "正在清理模型缓存锁文件", 95);
    // A lock file that cannot be removed does not stop the install: the clean-up's result is not
    // used.
    removeLockFiles(installDir);
    reportInstallProgress(progress, "正在切换到新的模型缓存版本", 97);
    // Unlike the runtime, older model-cache installs are not removed after the switch.
    if (auto s = runtimeenv::WriteManagedInstallPointer(runtimeenv::ManagedModelCachePointerPath(paths), id); !s)
        return fail(wrap("write model-cache active pointer", s.error()));
    reportInstallProgress(progress, "模型缓存安装完成", 100);
    return installDir;
}

}  // namespace selvane::ai
