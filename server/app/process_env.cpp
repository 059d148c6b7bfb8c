/*
 * Process start-up helpers that run before the application object exists: a log file sink with a
 * closer, host and port from the environment, and the first usable LAN IPv4 address.
 */
#include "app/process_env.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "core/environ.hpp"
#include "core/fs_paths.hpp"
#include "core/log.hpp"
#include "core/text.hpp"

namespace selvane::app {

Result<std::function<void()>> SetupDesktopFileLogging(const DataPaths& paths) {
    const std::string& path = paths.desktopLog;
    if (isBlank(path)) return std::function<void()>([] {});
    if (auto st = mkdirAll(paths.logs, 0700); !st) return fail(wrap("create desktop log dir", st.error()));
    // O_APPEND keeps earlier runs' lines; O_CLOEXEC keeps the descriptor out of child processes
    // started later.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return fail(sysError("open desktop log file: open " + path, errno));
    addLogFile(fd);
    // The sink goes before the descriptor closes, so a later line can never
    // land in a file that reuses the number.
    return std::function<void()>([fd] {
        removeLogFile(fd);
        ::close(fd);
    });
}

std::string envOrDefault(std::string_view name, std::string_view fallback) {
    std::string v = trim(envGet(name));
    if (v.empty()) return std::string(fallback);
    return v;
}

int64_t envOrDefaultInt(std::string_view name, int64_t fallback) {
    std::string v = trim(envGet(name));
    const char* begin = v.data();
    const char* end = v.data() + v.size();
    // One leading '+' is skipped; a second one ("++5") makes the value unreadable and gives the
    // fallback.
    if (begin != end && *begin == '+') ++begin;  // from_chars takes only '-'
    if (begin != end && *begin == '+') return fallback;
    int64_t n = 0;
    // Parsing stops at the first non-digit, so " 8080x " reads 8080; a value that overflows int64
    // sets ec and gives the fallback.
    auto [ptr, ec] = std::from_chars(begin, end, n);
    if (ec != std::errc() || ptr == begin) return fallback;
    // "0" and "-3" both parse but give the fallback, so the result is always positive.
    if (n <= 0) return fallback;
    return n;
}

std::string localIPv4() {
    struct ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return "";
    // If the name index cannot be built, names is null, the loop never runs and "" is returned.
    struct if_nameindex* names = ::if_nameindex();
    std::string found;
    // Interfaces in index order, each with its addresses in listed order.
    for (auto* ni = names; ni && ni->if_index != 0 && found.empty(); ++ni) {
        for (auto* ifa = list; ifa && found.empty(); ifa = ifa->ifa_next) {
            if (!ifa->ifa_addr || !ifa->ifa_name || std::strcmp(ifa->ifa_name, ni->if_name) != 0) continue;
            if (!(ifa->ifa_flags & IFF_UP) || (ifa->ifa_flags & IFF_LOOPBACK)) continue;
            unsigned char b[4];
            if (ifa->ifa_addr->sa_family == AF_INET) {
                auto* sin = reinterpret_cast<const sockaddr_in*>(ifa->ifa_addr);
                std::memcpy(b, &sin->sin_addr, 4);
            } else if (ifa->ifa_addr->sa_family == AF_INET6) {
                auto* sin6 = reinterpret_cast<const sockaddr_in6*>(ifa->ifa_addr);
                // Only IPv4-mapped IPv6 addresses count; their last four bytes hold the IPv4
                // address.
                if (!IN6_IS_ADDR_V4MAPPED(&sin6->sin6_addr)) continue;
                std::memcpy(b, sin6->sin6_addr.s6_addr + 12, 4);
            } else {
                continue;
            }
            if (b[0] == 127 || (b[0] == 0 && b[1] == 0 && b[2] == 0 && b[3] == 0)) continue;
            found = fmt::format("{}.{}.{}.{}", b[0], b[1], b[2], b[3]);
        }
    }
    if (names) ::if_freenameindex(names);
    ::freeifaddrs(list);
    return found;
}

}  // namespace selvane::app
