/*
 * Copies the Python runtime that ships beside the executable into a fresh versioned folder of the
 * data directory when it differs from the active one, activates it, and then prepares the managed
 * FFmpeg. PrepareBundledRuntimeEnv finds the executable's folder and passes it to
 * prepareBundledRuntimeEnvAt. That function asks shouldSyncBundledRuntime whether a copy is due
 * and, if so, runs syncBundledManagedRuntime. The copy builds a ".tmp" sibling with
 * copyDirectoryRecursive and copyFile, then renames it into place. If the executable cannot be
 * located, only the runtime step is skipped.
 */
#include "runtimeenv/bundled_runtime.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <vector>

#include "runtimeenv/ffmpeg.hpp"
#include "runtimeenv/file_ops.hpp"
#include "runtimeenv/install_roots.hpp"

namespace selvane::runtimeenv {

Result<std::string> bundledResourceRoot() {
    std::vector<char> buf(4096);
    // readlink does not add a terminating NUL, so the returned length n bounds the string. dirName
    // then drops the executable's own name.
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size() - 1);
    if (n < 0) return fail(sysError("readlink /proc/self/exe", errno));
    return dirName(std::string(buf.data(), static_cast<size_t>(n)));
}

// A failed bundledResourceRoot is not reported. The empty root makes prepareBundledRuntimeEnvAt
// skip the runtime copy and prepare FFmpeg only.
Status PrepareBundledRuntimeEnv(const DataPaths& paths) {
    auto root = bundledResourceRoot();
    return prepareBundledRuntimeEnvAt(paths, root ? *root : std::string());
}

Status prepareBundledRuntimeEnvAt(const DataPaths& paths, const std::string& resourceRoot) {
    if (paths.empty()) return fail("data dir is empty");
    if (!resourceRoot.empty()) {
        std::string source = joinPath(resourceRoot, "python-runtimes", "shared-runtime");
        // Any error from the sync decision or the copy returns at once, before FFmpeg is prepared.
        auto should = shouldSyncBundledRuntime(source, ManagedRuntimeRoot(paths));
        if (!should) return fail(should.error());
        if (*should) {
            if (auto s = syncBundledManagedRuntime(source, paths); !s) return s;
        }
    }
    // PrepareManagedFFmpeg returns nothing, so only the runtime steps can make this call fail.
    PrepareManagedFFmpeg(paths);
    return ok();
}

namespace {

// A root counts as holding a runtime only when the interpreter path that bundledPythonPath gives
// for it exists, whatever its manifest says.
bool interpreterPresent(const std::string& root) { return isRegularOrOtherFile(bundledPythonPath(root)); }

}  // namespace

// A missing manifest is a normal outcome and yields nullopt. Any other read error is returned to
// the caller.
Result<std::optional<std::string>> readManifest(const std::string& path) {
    auto data = readFile(path);
    if (!data) {
        if (data.error().is(kErrNotExist)) return std::optional<std::string>();
        return fail(data.error());
    }
    return std::optional<std::string>(std::move(*data));
}

// The checks run in order. Same path gives false, since there is nothing to copy onto itself. No
// source folder gives false. An active root without an interpreter gives true, even with no
// manifests. No source manifest gives false. No active manifest gives true. Otherwise the texts
// are compared: "v1" against "v2" syncs, and equal texts do not.
Result<bool> shouldSyncBundledRuntime(const std::string& source, const std::string& active) {
    if (sameFilesystemPath(source, active)) return false;
    if (!isDirectory(source)) return false;
    if (!interpreterPresent(active)) return true;
    auto src = readManifest(joinPath(source, "manifest.txt"));
    if (!src) return fail(src.error());
    if (!*src) return false;
    auto act = readManifest(joinPath(active, "manifest.txt"));
    if (!act) return fail(act.error());
    if (!*act) return true;
    return **src != **act;
}

Status syncBundledManagedRuntime(const std::string& source, const DataPaths& paths) {
    // Each sync lands in a new versioned folder. The pointer is written only after the interpreter
    // check, so a broken copy never becomes active, and the previously active folder is left
    // untouched.
    std::string id = NewManagedInstallID("runtime");
    std::string target = ManagedRuntimeVersionedRoot(paths, id);
    if (auto s = syncBundledDirectory(source, target); !s) return s;
    if (!interpreterPresent(target))
        return fail("bundled runtime install missing python interpreter: " + bundledPythonPath(target));
    if (auto s = WriteManagedInstallPointer(ManagedRuntimePointerPath(paths), id); !s)
        return fail(wrap("activate bundled runtime install", s.error()));
    return ok();
}

Status syncBundledDirectory(const std::string& source, const std::string& target) {
    std::string staging = target + ".tmp";
    // Leftovers from an interrupted run are cleared first so they cannot mix with the new copy.
    // The final rename then moves the finished tree into place in one step.
    if (auto s = removeAll(staging); !s) return fail(wrap("runtime copy failed: remove stale temporary copy", s.error()));
    if (auto s = removeAll(target); !s) return fail(wrap("runtime copy failed: remove stale target", s.error()));
    if (auto s = mkdirAll(dirName(target), 0755); !s)
        return fail(wrap("runtime copy failed: create parent folder", s.error()));
    if (auto s = copyDirectoryRecursive(source, staging); !s) return fail(wrap("runtime copy failed: copy runtime", s.error()));
    if (::rename(staging.c_str(), target.c_str()) != 0)
        return fail(wrap("runtime copy failed: activate copy", sysError("rename " + staging + " " + target, errno)));
    return ok();
}

Status copyDirectoryRecursive(const std::string& source, const std::string& target) {
    if (auto s = mkdirAll(target, 0755); !s) return s;
    DIR* d = ::opendir(source.c_str());
    if (!d) return fail(sysError("open " + source, errno));
    std::vector<std::string> names;
    // errno is reset so that a NULL from readdir can be told apart: the end of the folder leaves
    // errno at 0, while a read failure sets it.
    errno = 0;
    while (auto* e = ::readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != "..") names.push_back(std::move(n));
    }
    // errno is saved before closedir, which may overwrite it.
    int readErr = errno;
    ::closedir(d);
    if (readErr) return fail(sysError("readdir " + source, readErr));
    // Sorting makes the copy order the same on every run.
    std::sort(names.begin(), names.end());
    for (auto& n : names) {
        std::string from = source + "/" + n;
        std::string to = target + "/" + n;
        struct stat st {};
        // lstat reports links as links, so directory links can be told apart from real directories
        // below.
        if (::lstat(from.c_str(), &st) != 0) return fail(sysError("lstat " + from, errno));
        if (S_ISDIR(st.st_mode)) {
            if (auto s = copyDirectoryRecursive(from, to); !s) return s;
            continue;
        }
        if (S_ISLNK(st.st_mode) && isDirectory(from)) {
            // A venv links folders (lib64 -> lib): keep the link, copying
            // through it would duplicate the tree.
            std::vector<char> buf(4096);
            ssize_t k = ::readlink(from.c_str(), buf.data(), buf.size() - 1);
            if (k < 0) return fail(sysError("readlink " + from, errno));
            if (::symlink(std::string(buf.data(), static_cast<size_t>(k)).c_str(), to.c_str()) != 0)
                return fail(sysError("symlink " + to, errno));
            continue;
        }
        // Links to non-folders are copied as regular files through the link, taking the target's
        // permission bits. If the target cannot be stat'ed, the copy is created with mode 0. The
        // 0777 mask drops set-id and sticky bits.
        mode_t perm = S_ISLNK(st.st_mode) ? 0 : (st.st_mode & 0777);
        if (S_ISLNK(st.st_mode)) {
            struct stat tst {};
            if (::stat(from.c_str(), &tst) == 0) perm = tst.st_mode & 0777;
        }
        if (auto s = copyFile(from, to, perm); !s) return s;
    }
    return ok();
}

Status copyFile(const std::string& source, const std::string& target, mode_t perm) {
    int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return fail(sysError("open " + source, errno));
    int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, perm);
    if (out < 0) {
        int e = errno;
        ::close(in);
        return fail(sysError("open " + target, e));
    }
    // Closes both descriptors on every exit once both are open.
    auto done = [&](Status s) {
        ::close(in);
        ::close(out);
        return s;
    };
    // copy_file_range keeps the bytes in the kernel; fall back to read/write
    // where the file systems do not support it.
    bool useRange = true;
    std::vector<char> buf;
    for (;;) {
        if (useRange) {
            // Copies up to 1 MiB per call. The null offsets make the kernel advance both file
            // positions, so a later switch to read/write resumes where this stopped. A return of 0
            // marks the end of input.
            ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, 1 << 20, 0);
            if (n > 0) continue;
            if (n == 0) break;
            if (errno == EINTR) continue;
            // These errors mean the file systems cannot use copy_file_range. The loop switches for
            // good to a 256 KiB read/write buffer.
            if (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP) {
                useRange = false;
                buf.resize(256 * 1024);
                continue;
            }
            return done(fail(sysError("copy " + source, errno)));
        }
        ssize_t n = ::read(in, buf.data(), buf.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return done(fail(sysError("read " + source, errno)));
        }
        if (n == 0) break;
        size_t off = 0;
        // write may accept fewer bytes than asked, so the loop continues until the whole chunk is
        // written.
        while (off < static_cast<size_t>(n)) {
            ssize_t w = ::write(out, buf.data() + off, static_cast<size_t>(n) - off);
            if (w < 0) {
                if (errno == EINTR) continue;
                return done(fail(sysError("write " + target, errno)));
            }
            off += static_cast<size_t>(w);
        }
    }
    // fsync puts the data on disk before the caller renames the staging folder into place.
    if (::fsync(out) != 0) return done(fail(sysError("sync " + target, errno)));
    return done(ok());
}

}  // namespace selvane::runtimeenv
