#include "http/file_server.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <set>

#include <fmt/format.h>

#include "core/text.hpp"

namespace selvane::http {

namespace bhttp = boost::beast::http;
namespace {

// A file descriptor closed on scope exit.
struct Fd {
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
    int fd = -1;
    std::string_view mem;
    int64_t size = 0;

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
    bool copy(ResponseWriter& w, int64_t off, int64_t len) const {
        if (fd >= 0) return w.writeFile(fd, off, len);
        return w.write(mem.substr(off, len));
    }
};

constexpr const char* kNoOverlap = "invalid range: failed to overlap";

std::string_view trimHTTP(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

std::string_view headerOf(const bhttp::fields& f, bhttp::field name) {
    auto it = f.find(name);
    if (it == f.end()) return {};
    return std::string_view(it->value().data(), it->value().size());
}

// An entity tag at the start of s ("" when none) and the rest after it.
std::pair<std::string_view, std::string_view> scanETag(std::string_view s) {
    s = trimHTTP(s);
    size_t start = startsWith(s, "W/") ? 2 : 0;
    if (s.size() - start < 2 || s[start] != '"') return {};
    for (size_t i = start + 1; i < s.size(); ++i) {
        unsigned char c = s[i];
        if (c == 0x21 || (c >= 0x23 && c <= 0x7E) || c >= 0x80) continue;
        if (c == '"') return {s.substr(0, i + 1), s.substr(i + 1)};
        return {};
    }
    return {};
}

bool etagStrongMatch(std::string_view a, std::string_view b) { return a == b && !a.empty() && a[0] == '"'; }
bool etagWeakMatch(std::string_view a, std::string_view b) {
    if (startsWith(a, "W/")) a.remove_prefix(2);
    if (startsWith(b, "W/")) b.remove_prefix(2);
    return a == b;
}

enum class Cond { none, yes, no };

// Whether an If-Match / If-None-Match list holds "*" or a tag that matches
// own; a malformed tag ends the list.
bool etagListMatches(std::string_view rest, std::string_view own, bool (*match)(std::string_view, std::string_view)) {
    for (;;) {
        rest = trimHTTP(rest);
        if (rest.empty()) return false;
        if (rest[0] == ',') {
            rest.remove_prefix(1);
            continue;
        }
        if (rest[0] == '*') return true;
        auto [tag, remain] = scanETag(rest);
        if (tag.empty()) return false;
        if (match(tag, own)) return true;
        rest = remain;
    }
}

Cond checkIfMatch(const Request& r, ResponseWriter& w) {
    std::string im = r.header("If-Match");
    if (im.empty()) return Cond::none;
    return etagListMatches(im, headerOf(w.header(), bhttp::field::etag), etagStrongMatch) ? Cond::yes : Cond::no;
}

Cond checkIfNoneMatch(const Request& r, ResponseWriter& w) {
    std::string inm = r.header("If-None-Match");
    if (inm.empty()) return Cond::none;
    return etagListMatches(inm, headerOf(w.header(), bhttp::field::etag), etagWeakMatch) ? Cond::no : Cond::yes;
}

bool isZeroTime(const Time& t) { return t.isZero() || (t.unix() == 0 && t.nanos() == 0); }

Cond checkIfUnmodifiedSince(const Request& r, const Time& modtime) {
    std::string ius = r.header("If-Unmodified-Since");
    if (ius.empty() || isZeroTime(modtime)) return Cond::none;
    auto t = parseHTTPDate(ius);
    if (!t) return Cond::none;
    return modtime.unix() <= *t ? Cond::yes : Cond::no;
}

Cond checkIfModifiedSince(const Request& r, const Time& modtime) {
    if (r.method != "GET" && r.method != "HEAD") return Cond::none;
    std::string ims = r.header("If-Modified-Since");
    if (ims.empty() || isZeroTime(modtime)) return Cond::none;
    auto t = parseHTTPDate(ims);
    if (!t) return Cond::none;
    return modtime.unix() <= *t ? Cond::no : Cond::yes;
}

Cond checkIfRange(const Request& r, ResponseWriter& w, const Time& modtime) {
    if (r.method != "GET" && r.method != "HEAD") return Cond::none;
    std::string ir = r.header("If-Range");
    if (ir.empty()) return Cond::none;
    auto [tag, rest] = scanETag(ir);
    if (!tag.empty()) return etagStrongMatch(tag, headerOf(w.header(), bhttp::field::etag)) ? Cond::yes : Cond::no;
    if (isZeroTime(modtime)) return Cond::no;
    auto t = parseHTTPDate(ir);
    if (!t) return Cond::no;
    return *t == modtime.unix() ? Cond::yes : Cond::no;
}

void writeNotModified(ResponseWriter& w) {
    auto& h = w.header();
    h.erase(bhttp::field::content_type);
    h.erase(bhttp::field::content_length);
    h.erase(bhttp::field::content_encoding);
    if (!headerOf(h, bhttp::field::etag).empty()) h.erase(bhttp::field::last_modified);
    w.writeHeader(304);
}

// The conditional-request rules; true when the reply is already written.
// rangeHeader is left empty when If-Range says the whole file must be sent.
bool checkPreconditions(Request& r, ResponseWriter& w, const Time& modtime, std::string& rangeHeader) {
    Cond c = checkIfMatch(r, w);
    if (c == Cond::none) c = checkIfUnmodifiedSince(r, modtime);
    if (c == Cond::no) {
        w.writeHeader(412);
        return true;
    }
    switch (checkIfNoneMatch(r, w)) {
        case Cond::no:
            if (r.method == "GET" || r.method == "HEAD") {
                writeNotModified(w);
            } else {
                w.writeHeader(412);
            }
            return true;
        case Cond::none:
            if (checkIfModifiedSince(r, modtime) == Cond::no) {
                writeNotModified(w);
                return true;
            }
            break;
        case Cond::yes:
            break;
    }
    rangeHeader = r.header("Range");
    if (!rangeHeader.empty() && checkIfRange(r, w, modtime) == Cond::no) rangeHeader.clear();
    return false;
}

std::string contentRange(const ByteRange& ra, int64_t size) {
    return fmt::format("bytes {}-{}/{}", ra.start, ra.start + ra.length - 1, size);
}

std::string partHeader(bool first, const std::string& boundary, const ByteRange& ra, std::string_view ctype,
                       int64_t size) {
    return fmt::format("{}--{}\r\nContent-Range: {}\r\nContent-Type: {}\r\n\r\n", first ? "" : "\r\n", boundary,
                       contentRange(ra, size), ctype);
}

std::string newBoundary() {
    thread_local std::mt19937_64 rng{std::random_device{}()};
    std::string out;
    for (int i = 0; i < 4; ++i) out += fmt::format("{:016x}", rng());
    return out.substr(0, 60);
}

void serveSource(Request& r, ResponseWriter& w, std::string_view name, const Time& modtime, const Source& src) {
    auto& h = w.header();
    if (!isZeroTime(modtime)) h.set(bhttp::field::last_modified, httpDate(modtime.unix()));
    std::string rangeHeader;
    if (checkPreconditions(r, w, modtime, rangeHeader)) return;

    std::string ctype;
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
    } else if (parsed.error().message() == kNoOverlap && size == 0) {
        // Clients that add a Range to every request get the empty file.
    } else {
        if (parsed.error().message() == kNoOverlap) h.set(bhttp::field::content_range, fmt::format("bytes */{}", size));
        writeText(w, 416, parsed.error().message());
        return;
    }
    int64_t total = 0;
    for (const auto& ra : ranges) total += ra.length;
    if (total > size) ranges.clear();  // more bytes than the file: ignore the ranges

    int status = 200;
    int64_t sendSize = size;
    std::string boundary;
    if (ranges.size() == 1) {
        sendSize = ranges[0].length;
        status = 206;
        h.set(bhttp::field::content_range, contentRange(ranges[0], size));
    } else if (ranges.size() > 1) {
        boundary = newBoundary();
        sendSize = 0;
        for (size_t i = 0; i < ranges.size(); ++i)
            sendSize += partHeader(i == 0, boundary, ranges[i], ctype, size).size() + ranges[i].length;
        sendSize += boundary.size() + 8;  // "\r\n--" boundary "--\r\n"
        status = 206;
        h.set(bhttp::field::content_type, "multipart/byteranges; boundary=" + boundary);
    }
    h.set(bhttp::field::accept_ranges, "bytes");
    if (h.find(bhttp::field::content_encoding) == h.end()) h.set(bhttp::field::content_length, std::to_string(sendSize));
    w.writeHeader(status);
    if (r.method == "HEAD") return;

    if (ranges.empty()) {
        src.copy(w, 0, size);
    } else if (ranges.size() == 1) {
        src.copy(w, ranges[0].start, ranges[0].length);
    } else {
        for (size_t i = 0; i < ranges.size(); ++i) {
            if (!w.write(partHeader(i == 0, boundary, ranges[i], ctype, size))) return;
            if (!src.copy(w, ranges[i].start, ranges[i].length)) return;
        }
        w.write("\r\n--" + boundary + "--\r\n");
    }
}

// Go-style relative redirect of the file servers (no body).
void localRedirect(Request& r, ResponseWriter& w, std::string target) {
    if (!r.rawQuery.empty()) target += "?" + r.rawQuery;
    w.header().set(bhttp::field::location, target);
    w.writeHeader(301);
}

std::string_view baseName(std::string_view p) {
    while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
    auto slash = p.rfind('/');
    return slash == std::string_view::npos ? p : p.substr(slash + 1);
}

void notFound(ResponseWriter& w) { writeText(w, 404, "404 page not found"); }

// Opens rel below dirfd without ever resolving outside it.
int openBeneath(int dirfd, const std::string& rel) {
    open_how how{};
    how.flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    long fd = ::syscall(SYS_openat2, dirfd, rel.c_str(), &how, sizeof how);
    if (fd >= 0 || errno != ENOSYS) return static_cast<int>(fd);
    // Kernels without openat2: open, then make sure the real path stays inside.
    int f = ::openat(dirfd, rel.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (f < 0) return f;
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

namespace {
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
}  // namespace

std::string httpDate(int64_t unixSeconds) {
    static const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    time_t t = static_cast<time_t>(unixSeconds);
    struct tm tm {};
    gmtime_r(&t, &tm);
    return fmt::format("{}, {:02d} {} {:04d} {:02d}:{:02d}:{:02d} GMT", days[tm.tm_wday], tm.tm_mday, kMonths[tm.tm_mon],
                       tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::optional<int64_t> parseHTTPDate(std::string_view text) {
    std::string s(text);
    char wd[16] = {}, mon[4] = {}, zone[4] = {};
    int d = 0, y = 0, H = 0, M = 0, S = 0, used = 0;
    bool okParse = false;
    if (std::sscanf(s.c_str(), "%3[A-Za-z], %2d %3[A-Za-z] %4d %2d:%2d:%2d %3[A-Z]%n", wd, &d, mon, &y, &H, &M, &S,
                    zone, &used) == 8 &&
        used == static_cast<int>(s.size()) && std::strcmp(zone, "GMT") == 0) {
        okParse = true;
    } else if (std::sscanf(s.c_str(), "%15[A-Za-z], %2d-%3[A-Za-z]-%2d %2d:%2d:%2d %3[A-Z]%n", wd, &d, mon, &y, &H,
                           &M, &S, zone, &used) == 8 &&
               used == static_cast<int>(s.size()) && std::strcmp(zone, "GMT") == 0) {
        y += y >= 69 ? 1900 : 2000;
        okParse = true;
    } else if (std::sscanf(s.c_str(), "%3[A-Za-z] %3[A-Za-z] %2d %2d:%2d:%2d %4d%n", wd, mon, &d, &H, &M, &S, &y,
                           &used) == 7 &&
               used == static_cast<int>(s.size())) {
        okParse = true;
    }
    if (!okParse) return std::nullopt;
    int m = -1;
    for (int i = 0; i < 12; ++i)
        if (std::strcmp(mon, kMonths[i]) == 0) m = i;
    if (m < 0 || d < 1 || d > 31 || H > 23 || M > 59 || S > 60) return std::nullopt;
    struct tm tm {};
    tm.tm_year = y - 1900;
    tm.tm_mon = m;
    tm.tm_mday = d;
    tm.tm_hour = H;
    tm.tm_min = M;
    tm.tm_sec = S;
    return static_cast<int64_t>(timegm(&tm));
}

Result<std::vector<ByteRange>> parseRange(std::string_view header, int64_t size) {
    std::vector<ByteRange> out;
    if (header.empty()) return out;
    if (!startsWith(header, "bytes=")) return fail("invalid range");
    bool noOverlap = false;
    for (const auto& partText : split(header.substr(6), ",")) {
        std::string_view part = trimHTTP(partText);
        if (part.empty()) continue;
        auto dash = part.find('-');
        if (dash == std::string_view::npos) return fail("invalid range");
        std::string_view a = trimHTTP(part.substr(0, dash)), b = trimHTTP(part.substr(dash + 1));
        ByteRange ra;
        if (a.empty()) {
            // "-N": the last N bytes.
            if (b.empty() || b[0] == '-') return fail("invalid range");
            auto n = parseInt64(b);
            if (!n || *n < 0) return fail("invalid range");
            int64_t k = std::min(*n, size);
            ra.start = size - k;
            ra.length = size - ra.start;
        } else {
            auto start = parseInt64(a);
            if (!start || *start < 0) return fail("invalid range");
            if (*start >= size) {
                noOverlap = true;
                continue;
            }
            ra.start = *start;
            if (b.empty()) {
                ra.length = size - ra.start;
            } else {
                auto end = parseInt64(b);
                if (!end || ra.start > *end) return fail("invalid range");
                int64_t e = std::min(*end, size - 1);
                ra.length = e - ra.start + 1;
            }
        }
        out.push_back(ra);
    }
    if (noOverlap && out.empty()) return fail(kNoOverlap);
    return out;
}

std::string contentTypeByExtension(std::string_view name) {
    static const std::map<std::string, std::string, std::less<>> types = {
        {".avif", "image/avif"},
        {".bmp", "image/bmp"},
        {".css", "text/css; charset=utf-8"},
        {".gif", "image/gif"},
        {".htm", "text/html; charset=utf-8"},
        {".html", "text/html; charset=utf-8"},
        {".ico", "image/vnd.microsoft.icon"},
        {".jpeg", "image/jpeg"},
        {".jpg", "image/jpeg"},
        {".js", "text/javascript; charset=utf-8"},
        {".json", "application/json"},
        {".m4a", "audio/mp4"},
        {".m4v", "video/x-m4v"},
        {".map", "application/json"},
        {".mjs", "text/javascript; charset=utf-8"},
        {".mkv", "video/x-matroska"},
        {".mov", "video/quicktime"},
        {".mp3", "audio/mpeg"},
        {".mp4", "video/mp4"},
        {".otf", "font/otf"},
        {".pdf", "application/pdf"},
        {".png", "image/png"},
        {".srt", "application/x-subrip"},
        {".svg", "image/svg+xml"},
        {".ttf", "font/ttf"},
        {".txt", "text/plain; charset=utf-8"},
        {".vtt", "text/vtt; charset=utf-8"},
        {".wasm", "application/wasm"},
        {".wav", "audio/x-wav"},
        {".webm", "video/webm"},
        {".webp", "image/webp"},
        {".woff", "font/woff"},
        {".woff2", "font/woff2"},
        {".xml", "text/xml; charset=utf-8"},
    };
    auto base = baseName(name);
    auto dot = base.rfind('.');
    if (dot == std::string_view::npos) return {};
    auto it = types.find(toLower(base.substr(dot)));
    return it == types.end() ? std::string() : it->second;
}

std::string detectContentType(std::string_view data) {
    data = data.substr(0, 512);
    auto has = [&](std::string_view sig, size_t at = 0) { return data.size() >= at + sig.size() && data.substr(at, sig.size()) == sig; };
    // Markup, after leading white space, compared without letter case.
    size_t ws = 0;
    while (ws < data.size() && (data[ws] == '\t' || data[ws] == '\n' || data[ws] == '\x0C' || data[ws] == '\r' || data[ws] == ' '))
        ++ws;
    std::string_view rest = data.substr(ws);
    for (std::string_view sig : {"<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT",
                                 "<TABLE", "<A", "<STYLE", "<TITLE", "<B", "<BODY", "<BR", "<P", "<!--"}) {
        if (rest.size() > sig.size() && equalFold(rest.substr(0, sig.size()), sig) &&
            (rest[sig.size()] == ' ' || rest[sig.size()] == '>'))
            return "text/html; charset=utf-8";
    }
    if (startsWith(rest, "<?xml")) return "text/xml; charset=utf-8";
    struct Sig {
        std::string_view prefix;
        const char* type;
    };
    static const Sig exact[] = {
        {"%PDF-", "application/pdf"},
        {"%!PS-Adobe-", "application/postscript"},
        {std::string_view("\xFE\xFF", 2), "text/plain; charset=utf-16be"},
        {std::string_view("\xFF\xFE", 2), "text/plain; charset=utf-16le"},
        {"\xEF\xBB\xBF", "text/plain; charset=utf-8"},
        {std::string_view("\x00\x00\x01\x00", 4), "image/x-icon"},
        {std::string_view("\x00\x00\x02\x00", 4), "image/x-icon"},
        {"BM", "image/bmp"},
        {"GIF87a", "image/gif"},
        {"GIF89a", "image/gif"},
        {"\x89PNG\x0D\x0A\x1A\x0A", "image/png"},
        {"\xFF\xD8\xFF", "image/jpeg"},
        {"ID3", "audio/mpeg"},
        {std::string_view("OggS\x00", 5), "application/ogg"},
        {std::string_view("MThd\x00\x00\x00\x06", 8), "audio/midi"},
        {"\x1A\x45\xDF\xA3", "video/webm"},
        {"wOFF", "font/woff"},
        {"wOF2", "font/woff2"},
        {"\x1F\x8B\x08", "application/x-gzip"},
        {"PK\x03\x04", "application/zip"},
        {std::string_view("Rar!\x1A\x07\x00", 7), "application/x-rar-compressed"},
        {std::string_view("Rar!\x1A\x07\x01\x00", 8), "application/x-rar-compressed"},
        {std::string_view("\x00\x61\x73\x6D", 4), "application/wasm"},
    };
    for (const auto& s : exact)
        if (has(s.prefix)) return s.type;
    if (has("RIFF") && has("WEBPVP", 8)) return "image/webp";
    if (has("RIFF") && has("AVI ", 8)) return "video/avi";
    if (has("RIFF") && has("WAVE", 8)) return "audio/wave";
    if (has("FORM") && has("AIFF", 8)) return "audio/aiff";
    if (data.size() >= 12 && has("ftyp", 4)) {
        uint32_t box = (uint8_t(data[0]) << 24) | (uint8_t(data[1]) << 16) | (uint8_t(data[2]) << 8) | uint8_t(data[3]);
        if (box % 4 == 0 && data.size() >= box) {
            for (size_t st = 8; st + 3 <= box; st += 4) {
                if (st == 12) continue;  // the minor version
                if (data.substr(st, 3) == "mp4") return "video/mp4";
            }
        }
    }
    for (unsigned char c : data) {
        if (c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F))
            return "application/octet-stream";
    }
    return "text/plain; charset=utf-8";
}

void serveContent(Request& r, ResponseWriter& w, std::string_view name, Time modtime, int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        writeText(w, 500, std::strerror(errno));
        return;
    }
    Source src;
    src.fd = fd;
    src.size = st.st_size;
    serveSource(r, w, name, modtime, src);
}

void serveContent(Request& r, ResponseWriter& w, std::string_view name, Time modtime, std::string_view data) {
    Source src;
    src.mem = data;
    src.size = static_cast<int64_t>(data.size());
    serveSource(r, w, name, modtime, src);
}

Handler newDirFileServer(std::string root) {
    return [root = std::move(root)](Request& r, ResponseWriter& w) {
        std::string upath = r.path;
        if (upath.empty() || upath[0] != '/') upath.insert(upath.begin(), '/');
        if (endsWith(upath, "/index.html")) {
            localRedirect(r, w, "./");
            return;
        }
        std::string name = cleanSlashPath(upath);
        std::string rel = name == "/" ? "." : name.substr(1);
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
        if (endsWith(upath, "/")) {
            localRedirect(r, w, "../" + std::string(baseName(upath)));
            return;
        }
        serveContent(r, w, baseName(name), Time::fromUnix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec), file.fd);
    };
}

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
        if (tree->dirs.contains(name)) {
            if (!endsWith(upath, "/")) {
                localRedirect(r, w, std::string(baseName(upath)) + "/");
                return;
            }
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
