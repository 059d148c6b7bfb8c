#include "runtimeenv/install_roots.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "core/text.hpp"
#include "core/time.hpp"
#include "runtimeenv/file_ops.hpp"

namespace selvane::runtimeenv {

std::string ManagedRuntimeLegacyRoot(std::string_view d) { return joinPath(d, "python-runtimes", "shared-runtime"); }
std::string ManagedRuntimeInstallBase(std::string_view d) { return joinPath(d, "python-runtimes", "installs"); }
std::string ManagedRuntimePointerPath(std::string_view d) {
    return joinPath(d, "python-runtimes", "shared-runtime.active");
}
std::string ManagedRuntimeVersionedRoot(std::string_view d, std::string_view id) {
    return joinPath(ManagedRuntimeInstallBase(d), trim(id));
}
std::string ManagedRuntimeRoot(std::string_view d) {
    return resolveManagedInstallRoot(ManagedRuntimePointerPath(d), ManagedRuntimeInstallBase(d),
                                     ManagedRuntimeLegacyRoot(d));
}

std::string ManagedModelCacheLegacyRoot(std::string_view d) { return joinPath(d, "model-cache"); }
std::string ManagedModelCacheInstallBase(std::string_view d) { return joinPath(d, "model-cache-installs"); }
std::string ManagedModelCachePointerPath(std::string_view d) { return joinPath(d, "model-cache.active"); }
std::string ManagedModelCacheVersionedRoot(std::string_view d, std::string_view id) {
    return joinPath(ManagedModelCacheInstallBase(d), trim(id));
}
std::string ManagedModelCacheRoot(std::string_view d) {
    return resolveManagedInstallRoot(ManagedModelCachePointerPath(d), ManagedModelCacheInstallBase(d),
                                     ManagedModelCacheLegacyRoot(d));
}

std::string NewManagedInstallID(std::string_view prefix) {
    std::string p = trim(prefix);
    if (p.empty()) p = "install";
    return fmt::format("{}-{}-{}", p, static_cast<long>(::getpid()), Time::now().unixNanos());
}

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

bool pathWithinBase(std::string_view path, std::string_view base) {
    std::string p = cleanPath(trim(path));
    std::string b = cleanPath(trim(base));
    if (p == b) return false;
    return startsWith(p, b + "/");
}

std::string bundledPythonPath(std::string_view root) { return joinPath(root, "venv", "bin", "python"); }

}  // namespace selvane::runtimeenv
