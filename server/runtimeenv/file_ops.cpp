/*
 * Implements the POSIX path and file helpers of file_ops.hpp on top of core's joinPath and
 * cleanPath, stat, open and std::filesystem.
 */
#include "runtimeenv/file_ops.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>
#include <vector>

namespace selvane::runtimeenv {

std::string joinPath(std::string_view a, std::string_view b, std::string_view c) {
    return joinPath(joinPath(a, b), c);
}

std::string joinPath(std::string_view a, std::string_view b, std::string_view c, std::string_view d) {
    return joinPath(joinPath(joinPath(a, b), c), d);
}

// Trailing slashes are stripped first, so "a/b/" gives "b" and "///" gives "/".
std::string baseName(std::string_view p) {
    if (p.empty()) return ".";
    while (!p.empty() && p.back() == '/') p.remove_suffix(1);
    if (p.empty()) return "/";
    auto k = p.rfind('/');
    if (k != std::string_view::npos) p = p.substr(k + 1);
    return std::string(p);
}

// The cut keeps its slash, so "/x" cleans "/" instead of an empty string; a name without a slash
// gives ".".
std::string dirName(std::string_view p) {
    auto k = p.rfind('/');
    if (k == std::string_view::npos) return ".";
    return cleanPath(p.substr(0, k + 1));
}

// Relative paths are joined to the working folder. A working folder longer than the 4096-byte
// buffer makes getcwd fail, and that error is returned.
Result<std::string> absPath(std::string_view p) {
    if (isAbsPath(p)) return cleanPath(p);
    char buf[4096];
    if (!::getcwd(buf, sizeof buf)) return fail(sysError("getwd", errno));
    return joinPath(buf, p);
}

bool isRegularOrOtherFile(const std::string& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

bool isDirectory(const std::string& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Only a missing path is tolerated; any other failure is returned with its error code.
Status removeAll(const std::string& p) {
    std::error_code ec;
    std::filesystem::remove_all(p, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) return fail(sysError("unlinkat " + p, ec.value()));
    return ok();
}

// A failed write closes the descriptor before returning, and a failed close is reported as well.
Status writeFile(const std::string& p, std::string_view data, mode_t mode) {
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) return fail(sysError("open " + p, errno));
    if (auto w = writeAll(fd, data); !w) {
        ::close(fd);
        return fail(wrap("write " + p, w.error()));
    }
    if (::close(fd) != 0) return fail(sysError("close " + p, errno));
    return ok();
}

}  // namespace selvane::runtimeenv
