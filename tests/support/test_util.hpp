// Small helpers every test program shares: a temporary folder, overrides of
// the guarded environment and loopback sockets.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "core/environ.hpp"

namespace selvane::testing {

// A fresh folder under the temporary directory, removed with its contents.
struct TempDir {
    std::string path;
    explicit TempDir(std::string_view prefix = "selvane-test") {
        std::string tmpl = (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
        path = ::mkdtemp(tmpl.data());
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    std::string operator/(const std::string& rel) const { return path + "/" + rel; }
};

// Sets (or unsets, with nullopt) variables of the guarded environment and
// puts back what was there when it goes out of scope.
class EnvGuard {
public:
    EnvGuard() = default;
    EnvGuard(const std::string& name, std::optional<std::string> value) { set(name, std::move(value)); }
    EnvGuard(const EnvGuard&) = delete;
    EnvGuard& operator=(const EnvGuard&) = delete;
    void set(const std::string& name, std::optional<std::string> value) {
        if (!saved_.count(name)) saved_[name] = envLookup(name);
        if (value) envSet(name, *value);
        else envUnset(name);
    }
    ~EnvGuard() {
        for (auto& [k, v] : saved_) {
            if (v) envSet(k, *v);
            else envUnset(k);
        }
    }

private:
    std::map<std::string, std::optional<std::string>> saved_;
};

// A TCP socket bound to 127.0.0.1 on a port the kernel picks; *port gets it.
inline int bindLoopback(int* port, int type = SOCK_STREAM | SOCK_CLOEXEC) {
    int fd = ::socket(AF_INET, type, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    *port = ntohs(a.sin_port);
    return fd;
}

// A listening socket on 127.0.0.1 at a free port.
inline int listenLoopback(int* port, int backlog = 64) {
    int fd = bindLoopback(port);
    ::listen(fd, backlog);
    return fd;
}

// Reads from a connection until `got` holds a whole request head (and what
// came with it); false when the peer ended first.
inline bool readRequestHead(int fd, std::string& got) {
    char buf[4096];
    while (got.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return false;
        got.append(buf, static_cast<size_t>(n));
    }
    return true;
}

// A port on 127.0.0.1 that nobody listens on now.
inline int unusedLoopbackPort() {
    int port = 0;
    ::close(bindLoopback(&port));
    return port;
}

}  // namespace selvane::testing
