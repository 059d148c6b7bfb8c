/*
 * Locates the managed Python runtime and the model cache and decides which install of each is
 * active. Each has a legacy folder, an installs base of versioned folders, and a pointer file
 * naming the active install. The Root functions read the pointer on every call. They fall back to
 * the legacy folder when the pointer is missing or empty, or names a place outside the base.
 * WriteManagedInstallPointer replaces the pointer through a temporary file and a rename.
 */
#include "runtimeenv/install_roots.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "core/text.hpp"
#include "core/time.hpp"
#include "runtimeenv/file_ops.hpp"

namespace selvane::runtimeenv {

// Runtime paths sit under pythonRuntimes; the model-cache paths below sit directly under root.
std::string ManagedRuntimeLegacyRoot(const DataPaths& d) { return joinPath(d.pythonRuntimes, "shared-runtime"); }
std::string ManagedRuntimeInstallBase(const DataPaths& d) { return joinPath(d.pythonRuntimes, "installs"); }
std::string ManagedRuntimePointerPath(const DataPaths& d) {
    return joinPath(d.pythonRuntimes, "shared-runtime.active");
}
// The id is trimmed, as the pointer writer and reader also trim it.
std::string ManagedRuntimeVersionedRoot(const DataPaths& d, std::string_view id) {
    return joinPath(ManagedRuntimeInstallBase(d), trim(id));
}
std::string ManagedRuntimeRoot(const DataPaths& d) {
    return resolveManagedInstallRoot(ManagedRuntimePointerPath(d), ManagedRuntimeInstallBase(d),
                                     ManagedRuntimeLegacyRoot(d));
}

std::string ManagedModelCacheLegacyRoot(const DataPaths& d) { return joinPath(d.root, "model-cache"); }
std::string ManagedModelCacheInstallBase(const DataPaths& d) { return joinPath(d.root, "model-cache-installs"); }
std::string ManagedModelCachePointerPath(const DataPaths& d) { return joinPath(d.root, "model-cache.active"); }
std::string ManagedModelCacheVersionedRoot(const DataPaths& d, std::string_view id) {
    return joinPath(ManagedModelCacheInstallBase(d), trim(id));
}
std::string ManagedModelCacheRoot(const DataPaths& d) {
    return resolveManagedInstallRoot(ManagedModelCachePointerPath(d), ManagedModelCacheInstallBase(d),
                                     ManagedModelCacheLegacyRoot(d));
}

// For example, prefix "runtime" in process 42 gives "runtime-42-<nanoseconds>".
std::string NewManagedInstallID(std::string_view prefix) {
    std::string p = trim(prefix);
    if (p.empty()) p = "install";
    return fmt::format("{}-{}-{}", p, static_cast<long>(::getpid()), Time::now().unixNanos());
}

// If the first rename fails, the old pointer is unlinked (a missing one is fine) and the rename is
// retried. Failures after the temp write also remove the temp file.
Status WriteManagedInstallPointer(const std::string& pointerPath, std::string_view installID) {
    std::string id = trim(installID);
    if (id.empty()) return fail("empty install id");
    if (auto s = mkdirAll(dirName(pointerPath), 0755); !s) return s;
    std::string tmp = pointerPath + ".tmp";
    if (auto s = writeFile(tmp, id + "\n", 0644); !s) return s;
    if (::rename(tmp.c_str(), pointerPath.c_str()) == 0) return ok();
    if (::unlink(pointerPath.c_str()) != 0 && errno != ENOENT) {
        int e = errno;
        ::unlink(tmp.c_str());
        return fail(sysError("remove " + pointerPath, e));
    }
    if (::rename(tmp.c_str(), pointerPath.c_str()) != 0) {
        int e = errno;
        ::unlink(tmp.c_str());
        return fail(sysError("rename " + tmp + " " + pointerPath, e));
    }
    return ok();
}

// Content is either an id joined to installBase or an absolute path that is cleaned. The result
// must lie strictly inside installBase, so "../x" and the base itself give nullopt.
std::optional<std::string> readManagedInstallPointer(const std::string& pointerPath, const std::string& installBase) {
    auto data = readFile(pointerPath);
    if (!data) return std::nullopt;
    std::string content = trim(*data);
    if (content.empty()) return std::nullopt;
    std::string target = isAbsPath(content) ? cleanPath(content) : joinPath(installBase, content);
    if (!pathWithinBase(target, installBase)) return std::nullopt;
    return target;
}

std::string resolveManagedInstallRoot(const std::string& pointerPath, const std::string& installBase,
                                      const std::string& legacyRoot) {
    if (auto t = readManagedInstallPointer(pointerPath, installBase)) return *t;
    return legacyRoot;
}

// The "/" suffix keeps "/data/installs2" from counting as inside "/data/installs".
bool pathWithinBase(std::string_view path, std::string_view base) {
    std::string p = cleanPath(trim(path));
    std::string b = cleanPath(trim(base));
    if (p == b) return false;
    return startsWith(p, b + "/");
}

std::string bundledPythonPath(std::string_view root) { return joinPath(root, "venv", "bin", "python"); }

}  // namespace selvane::runtimeenv
