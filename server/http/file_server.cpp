// The one file-serving path: an open file or bytes in memory, with their
// content type, Last-Modified, conditional requests, byte ranges (one or
// several, as multipart/byteranges) and HEAD; the folder file server that
// never leaves its folder and the embedded web client's file server use it.
#include "http/file_server.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <set>

#include <fmt/format.h>

#include "core/text.hpp"
#include "http/conditional_request.hpp"
#include "http/http_date.hpp"

namespace selvane::http {

namespace bhttp = boost::beast::http;
namespace {

// A file descriptor closed on scope exit.
struct Fd {
    // Holds -1 when the open failed, in which case nothing is closed. Copying is deleted so each
    // descriptor is closed exactly once.
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
};

// What serveContent streams: an open file or bytes in memory.
struct Source {
    // fd >= 0 selects the file, otherwise mem is served. size is the byte count served either way;
    // for a file it comes from the caller.
    int fd = -1;
    std::string_view mem;
    int64_t size = 0;

    // pread from offset 0 leaves the descriptor's file position alone. EINTR retries; any other
    // error gives an empty string, and a short file gives fewer bytes.
    std::string head(size_t n) const {
        if (fd < 0) return std::string(mem.substr(0, n));
        std::string buf(n, '\0');
        ssize_t k;
        do {
            k = ::pread(fd, buf.data(), n, 0);
        } while (k < 0 && errno == EINTR);
        buf.resize(k < 0 ? 0 : k);
        return buf;
    }
    // Returns the writer's result, false when writing fails.
    bool copy(ResponseWriter& w, int64_t off, int64_t len) const {
        if (fd >= 0) return w.writeFile(fd, off, len);
        return w.write(mem.substr(off, len));
    }
};

// Every part except the first starts with CRLF, which closes the previous part's bytes. The same
// text is built once for Content-Length and once for sending, so the two must agree.
std::string partHeader(bool first, const std::string& boundary, const ByteRange& ra, std::string_view ctype,
                       int64_t size) {
    return fmt::format("{}--{}\r\nContent-Range: {}\r\nContent-Type: {}\r\n\r\n", first ? "" : "\r\n", boundary,
                       contentRange(ra, size), ctype);
}

// Four 64-bit values as 16 hex digits each give 64 characters, cut to 60. The generator is per
// thread, so no lock is needed.
std::string newBoundary() {
    thread_local std::mt19937_64 rng{std::random_device{}()};
    std::string out;
    for (int i = 0; i < 4; ++i) out += fmt::format("{:016x}", rng());
    return out.substr(0, 60);
}

// Last-Modified is set before checkPreconditions, so an answer that function sends itself also
// carries it. When it returns true the reply is done; otherwise it hands back in rangeHeader the
// Range value to apply.
void serveSource(Request& r, ResponseWriter& w, std::string_view name, const Time& modtime, const Source& src) {
    auto& h = w.header();
    // Stored files come from users (captures, covers): never let a browser
    // read one as another type than the one named here.
    h.set("X-Content-Type-Options", "nosniff");
    if (!isZeroTime(modtime)) h.set(bhttp::field::last_modified, httpDate(modtime.unix()));
    std::string rangeHeader;
    if (checkPreconditions(r, w, modtime, rangeHeader)) return;

    std::string ctype;
    // A content type the caller already set wins. Otherwise the extension decides, and failing
    // that, sniffing of the first 512 bytes.
    if (auto it = h.find(bhttp::field::content_type); it != h.end()) {
        ctype = std::string(it->value());
    } else {
        ctype = contentTypeByExtension(name);
        if (ctype.empty()) ctype = detectContentType(src.head(512));
        h.set(bhttp::field::content_type, ctype);
    }

    const int64_t size = src.size;
    auto parsed = parseRange(rangeHeader, size);
    std::vector<ByteRange> ranges;
    if (parsed) {
        ranges = std::move(*parsed);
    } else if (parsed.error().is(kErrRangeNoOverlap) && size == 0) {
        // Clients that add a Range to every request get the empty file.
    } else {
        if (parsed.error().is(kErrRangeNoOverlap)) h.set(bhttp::field::content_range, fmt::format("bytes */{}", size));
        writeText(w, 416, parsed.error().message());
        return;
    }
    int64_t total = 0;
    for (const auto& ra : ranges) total += ra.length;
    // Example: two 80-byte ranges over a 100-byte file total 160, so the whole file goes out with
    // 200.
    if (total > size) ranges.clear();  // more bytes than the file: ignore the ranges

    int status = 200;
    int64_t sendSize = size;
    std::string boundary;
    if (ranges.size() == 1) {
        sendSize = ranges[0].length;
        status = 206;
        h.set(bhttp::field::content_range, contentRange(ranges[0], size));
    } else if (ranges.size() > 1) {
        // For multipart, Content-Length is summed ahead: each part header plus its bytes, then the
        // closing delimiter of 8 bytes plus the boundary, which is 68 for a 60-character boundary.
        boundary = newBoundary();
        sendSize = 0;
        for (size_t i = 0; i < ranges.size(); ++i)
            sendSize += partHeader(i == 0, boundary, ranges[i], ctype, size).size() + ranges[i].length;
        sendSize += boundary.size() + 8;  // "\r\n--" boundary "--\r\n"
        status = 206;
        h.set(bhttp::field::content_type, "multipart/byteranges; boundary=" + boundary);
    }
    h.set(bhttp::field::accept_ranges, "bytes");
    // With a caller-set Content-Encoding, sendSize counts the unencoded bytes, so Content-Length
    // is left out.
    if (h.find(bhttp::field::content_encoding) == h.end()) h.set(bhttp::field::content_length, std::to_string(sendSize));
    w.writeHeader(status);
    // HEAD stops after the headers, which carry the same length and status a GET would.
    if (r.method == "HEAD") return;

    if (ranges.empty()) {
        src.copy(w, 0, size);
    } else if (ranges.size() == 1) {
        src.copy(w, ranges[0].start, ranges[0].length);
    } else {
        // A failed part header or copy stops the remaining parts and the closing delimiter.
        for (size_t i = 0; i < ranges.size(); ++i) {
            if (!w.write(partHeader(i == 0, boundary, ranges[i], ctype, size))) return;
            if (!src.copy(w, ranges[i].start, ranges[i].length)) return;
        }
        w.write("\r\n--" + boundary + "--\r\n");
    }
}

// Go-style relative redirect of the file servers (no body).
void localRedirect(Request& r, ResponseWriter& w, std::string target) {
    // The query is kept on the target. A target longer than kMaxFieldBytes answers 414 instead of
    // a Location.
    if (!r.rawQuery.empty()) target += "?" + r.rawQuery;
    if (target.size() > kMaxFieldBytes) {
        writeText(w, 414, "414 URI Too Long");
        return;
    }
    w.header().set(bhttp::field::location, target);
    w.writeHeader(301);
}

// "/a/b/" gives "b"; a lone "/" gives "".
std::string_view baseName(std::string_view p) {
    while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
    auto slash = p.rfind('/');
    return slash == std::string_view::npos ? p : p.substr(slash + 1);
}

void notFound(ResponseWriter& w) { writeText(w, 404, "404 page not found"); }

// Opens rel below dirfd without ever resolving outside it.
int openBeneath(int dirfd, const std::string& rel) {
    // With RESOLVE_BENEATH the kernel refuses any step out of dirfd, whether by "..", an absolute
    // path or a symbolic link, and RESOLVE_NO_MAGICLINKS refuses /proc-style links. O_NONBLOCK
    // keeps a FIFO from blocking the open; S_ISREG rejects it later. Only ENOSYS falls through to
    // the fallback; every other result returns as is, with errno set.
    open_how how{};
    how.flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    long fd = ::syscall(SYS_openat2, dirfd, rel.c_str(), &how, sizeof how);
    if (fd >= 0 || errno != ENOSYS) return static_cast<int>(fd);
    // Kernels without openat2: open, then make sure the real path stays inside.
    int f = ::openat(dirfd, rel.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (f < 0) return f;
    // The fallback compares the kernel's resolved paths of the new and the root descriptor. Inside
    // means equal, or the root followed by '/', so root "/srv/a" does not admit "/srv/ab". An
    // unreadable link fails with EACCES, which becomes 403; a path outside fails with EXDEV, which
    // becomes 404.
    char self[64], real[PATH_MAX], root[PATH_MAX];
    std::snprintf(self, sizeof self, "/proc/self/fd/%d", f);
    ssize_t n = ::readlink(self, real, sizeof real - 1);
    std::snprintf(self, sizeof self, "/proc/self/fd/%d", dirfd);
    ssize_t m = ::readlink(self, root, sizeof root - 1);
    if (n < 0 || m < 0) {
        ::close(f);
        errno = EACCES;
        return -1;
    }
    std::string_view rv(real, n), ro(root, m);
    if (!(rv == ro || (startsWith(rv, ro) && (ro == "/" || rv[ro.size()] == '/')))) {
        ::close(f);
        errno = EXDEV;
        return -1;
    }
    return f;
}

}  // namespace

// Takes the size from fstat. If fstat fails, the reply is 500 with the system's error text.
void serveContent(Request& r, ResponseWriter& w, std::string_view name, Time modtime, int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        writeText(w, 500, std::strerror(errno));
        return;
    }
    serveContent(r, w, name, modtime, fd, st.st_size);
}

void serveContent(Request& r, ResponseWriter& w, std::string_view name, Time modtime, int fd, int64_t size) {
    Source src;
    src.fd = fd;
    src.size = size;
    serveSource(r, w, name, modtime, src);
}

void serveContent(Request& r, ResponseWriter& w, std::string_view name, Time modtime, std::string_view data) {
    Source src;
    src.mem = data;
    src.size = static_cast<int64_t>(data.size());
    serveSource(r, w, name, modtime, src);
}

// Each request opens root again as an O_PATH descriptor and resolves only below it. A root that
// cannot be opened answers 404.
Handler newDirFileServer(std::string root) {
    return [root = std::move(root)](Request& r, ResponseWriter& w) {
        std::string upath = r.path;
        if (upath.empty() || upath[0] != '/') upath.insert(upath.begin(), '/');
        // Asking for ".../index.html" redirects to "./", its folder.
        if (endsWith(upath, "/index.html")) {
            localRedirect(r, w, "./");
            return;
        }
        std::string name = cleanSlashPath(upath);
        // The leading '/' is stripped for the relative open, and the root itself becomes ".". That
        // opens a folder, which fails S_ISREG and answers 404.
        std::string rel = name == "/" ? "." : name.substr(1);
        // c_str() would end the name at a NUL and open a different file, so such a path answers
        // 404.
        if (rel.find('\0') != std::string::npos) {
            notFound(w);
            return;
        }
        Fd dir(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (dir.fd < 0) {
            notFound(w);
            return;
        }
        Fd file(openBeneath(dir.fd, rel));
        if (file.fd < 0) {
            if (errno == EACCES || errno == EPERM) {
                writeText(w, 403, "403 Forbidden");
            } else if (errno == ENOENT || errno == ENOTDIR || errno == EXDEV || errno == ELOOP ||
                       errno == ENAMETOOLONG) {
                notFound(w);  // missing, or a path (or link) that leads outside the folder
            } else {
                writeText(w, 500, "500 Internal Server Error");
            }
            return;
        }
        struct stat st {};
        if (::fstat(file.fd, &st) != 0) {
            writeText(w, 500, "500 Internal Server Error");
            return;
        }
        // Folders are never listed; devices and pipes are not files to serve.
        if (!S_ISREG(st.st_mode)) {
            notFound(w);
            return;
        }
        // Checked only after the file is found: "/a/b.txt/" redirects to "../b.txt", which
        // resolves to "/a/b.txt".
        if (endsWith(upath, "/")) {
            localRedirect(r, w, "../" + std::string(baseName(upath)));
            return;
        }
        // The type comes from the cleaned path's base name, and the modification time keeps
        // nanoseconds.
        serveContent(r, w, baseName(name), Time::fromUnix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec), file.fd, st.st_size);
    };
}

// Builds the tree once: a map of files and the set of every folder prefix. A later entry with the
// same path replaces an earlier one. The handler shares the tree through a shared_ptr and only
// reads it.
Handler newEmbeddedFileServer(const std::vector<EmbeddedFile>& list) {
    struct Tree {
        std::map<std::string, std::string_view, std::less<>> files;  // "/a/b.js"
        std::set<std::string, std::less<>> dirs;                     // "/", "/a"
    };
    auto tree = std::make_shared<Tree>();
    tree->dirs.insert("/");
    for (const auto& f : list) {
        std::string p = "/" + std::string(f.path);
        tree->files[p] = f.data;
        // For "/a/b/c.js" this adds "/a/b" and "/a" and stops at the slash at index 0, which is
        // why "/" is inserted before the loop.
        for (auto slash = p.rfind('/'); slash != 0 && slash != std::string::npos; slash = p.rfind('/', slash - 1))
            tree->dirs.insert(p.substr(0, slash));
    }
    return [tree](Request& r, ResponseWriter& w) {
        std::string upath = r.path;
        if (upath.empty() || upath[0] != '/') upath.insert(upath.begin(), '/');
        if (endsWith(upath, "/index.html")) {
            localRedirect(r, w, "./");
            return;
        }
        std::string name = cleanSlashPath(upath);
        // A folder asked for without a trailing slash redirects to "name/", so "/a" gives "a/" and
        // relative links in its index.html resolve from the folder.
        if (tree->dirs.contains(name)) {
            if (!endsWith(upath, "/")) {
                localRedirect(r, w, std::string(baseName(upath)) + "/");
                return;
            }
            // The root's index is "/index.html", others "name/index.html". It is served under the
            // name "index.html" so the type is HTML, with a default Time like every embedded file.
            auto index = tree->files.find((name == "/" ? "" : name) + "/index.html");
            if (index == tree->files.end()) {
                notFound(w);  // no folder listings
                return;
            }
            serveContent(r, w, "index.html", Time(), index->second);
            return;
        }
        auto it = tree->files.find(name);
        if (it == tree->files.end()) {
            notFound(w);
            return;
        }
        if (endsWith(upath, "/")) {
            localRedirect(r, w, "../" + std::string(baseName(upath)));
            return;
        }
        serveContent(r, w, baseName(name), Time(), it->second);
    };
}

Handler embeddedWebFileServer() { return newEmbeddedFileServer(embeddedWebFiles()); }

Handler stripPrefix(std::string prefix, Handler next) {
    return [prefix = std::move(prefix), next = std::move(next)](Request& r, ResponseWriter& w) {
        // Both the decoded path and rawPath must start with prefix, so an escaped form of the
        // prefix in rawPath does not pass. The same number of bytes is then removed from each.
        if (!startsWith(r.path, prefix) || !startsWith(r.rawPath, prefix)) {
            notFound(w);
            return;
        }
        r.path.erase(0, prefix.size());
        r.rawPath.erase(0, prefix.size());
        next(r, w);
    };
}

}  // namespace selvane::http
