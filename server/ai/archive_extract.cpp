// Archive reading with libarchive; one copy buffer per entry, tar archives
// read once front to back through a counting reader.
#include "ai/archive_extract.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <set>
#include <vector>

#include "core/archive_library.hpp"
#include "core/build_settings.hpp"
#include "core/fs_paths.hpp"
#include "core/text.hpp"
#include "runtimeenv/file_ops.hpp"

namespace selvane::ai {

namespace {

// 64 KiB, used for every copy buffer and as libarchive's block size.
constexpr size_t kBuffer = 1 << 16;

// Owns a descriptor: the destructor closes it silently, while close() reports the error for paths
// whose final write must be confirmed.
struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
    Status close(const std::string& path) {
        // The descriptor is released before closing, so the destructor never closes it a second
        // time, even after a failure.
        int f = std::exchange(fd, -1);
        if (::close(f) != 0) return fail(sysError("close " + path, errno));
        return ok();
    }
};

Error archiveError(const ArchiveLibrary& ar, archive* a) {
    const char* s = ar.archive_error_string(a);
    return Error(s ? s : "unknown archive error");
}

// What one archive may cost: every byte written (link copies included) and
// every entry counts, so neither a small archive of huge files nor links
// copied over and over can fill the disk.
struct UnpackBudget {
    // Both limits come from the build settings and are read once for each budget.
    int64_t maxBytes = packageUnpackMaxBytes();
    int64_t maxEntries = packageUnpackMaxEntries();
    int64_t bytes = 0;
    int64_t entries = 0;

    // The count is added before the check, so the call that crosses the limit fails and leaves the
    // total above it; exceeded() can then see it later.
    Status addBytes(int64_t n) {
        bytes += n;
        if (bytes > maxBytes) return fail(fmt::format("archive unpacks to more than {} bytes", maxBytes));
        return ok();
    }
    bool exceeded() const { return bytes > maxBytes || entries > maxEntries; }
    Status addEntry() {
        if (++entries > maxEntries) return fail(fmt::format("archive holds more than {} entries", maxEntries));
        return ok();
    }
};

// Containment by prefix plus separator: "/a/b" lies within "/a" but "/ab" does not, and every path
// lies within "/". Both paths are expected to be cleaned already.
bool within(const std::string& p, const std::string& dest) {
    return p == dest || (p.size() > dest.size() && p.starts_with(dest) && p[dest.size()] == '/') || dest == "/";
}

// Loops over short writes and retries on EINTR until all n bytes are out.
Status writeAllFd(int fd, const char* data, size_t n, const std::string& path) {
    size_t off = 0;
    while (off < n) {
        ssize_t w = ::write(fd, data + off, n - off);
        if (w < 0) {
            if (errno == EINTR) continue;
            return fail(sysError("write " + path, errno));
        }
        off += static_cast<size_t>(w);
    }
    return ok();
}

// Copies the current entry's data, noticing cancellation around each read.
Status copyEntry(const Context& ctx, const ArchiveLibrary& ar, archive* a, const std::string& path, mode_t perm,
                 UnpackBudget& budget) {
    Fd out{::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, perm)};
    if (out.fd < 0) return fail(sysError("open " + path, errno));
    std::string buf(kBuffer, '\0');
    for (;;) {
        // Cancellation is checked before each read, after a failed read (so it wins over the
        // archive's own error) and after a successful one.
        if (auto e = ctx.err()) return fail(*e);
        la_ssize_t n = ar.archive_read_data(a, buf.data(), buf.size());
        if (n < 0) {
            if (auto e = ctx.err()) return fail(*e);
            return fail(archiveError(ar, a));
        }
        if (auto e = ctx.err()) return fail(*e);
        if (n == 0) break;
        // The budget is checked before the chunk is written, so the chunk that crosses the limit
        // never reaches disk.
        if (auto s = budget.addBytes(n); !s) return s;
        if (auto s = writeAllFd(out.fd, buf.data(), static_cast<size_t>(n), path); !s) return s;
    }
    return out.close(path);
}

// A null budget copies without limits, as copyDir does.
Status copyFileBytes(const std::string& from, const std::string& to, mode_t perm, UnpackBudget* budget) {
    Fd in{::open(from.c_str(), O_RDONLY | O_CLOEXEC)};
    if (in.fd < 0) return fail(sysError("open " + from, errno));
    Fd out{::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, perm)};
    if (out.fd < 0) return fail(sysError("open " + to, errno));
    std::string buf(kBuffer, '\0');
    for (;;) {
        ssize_t n = ::read(in.fd, buf.data(), buf.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(sysError("read " + from, errno));
        }
        if (n == 0) break;
        if (budget) {
            if (auto s = budget->addBytes(n); !s) return s;
        }
        if (auto s = writeAllFd(out.fd, buf.data(), static_cast<size_t>(n), to); !s) return s;
    }
    return out.close(to);
}

// Recursive. Directories are created with the source's permission bits and an existing one is
// accepted. Only non-directories count as entries and add to copied, and progress is reported
// after each file.
Status copyTree(const std::string& src, const std::string& dst, int64_t total, int64_t& copied,
                const ByteProgress& progress, UnpackBudget* budget) {
    auto names = readDirNames(src);
    if (!names) return fail(names.error());
    for (auto& n : *names) {
        std::string from = joinPath(src, n), to = joinPath(dst, n);
        struct stat st{};
        if (::lstat(from.c_str(), &st) != 0) return fail(sysError("lstat " + from, errno));
        if (S_ISDIR(st.st_mode)) {
            if (::mkdir(to.c_str(), st.st_mode & 07777) != 0 && errno != EEXIST) return fail(sysError("mkdir " + to, errno));
            if (auto s = copyTree(from, to, total, copied, progress, budget); !s) return s;
            continue;
        }
        if (budget) {
            if (auto s = budget->addEntry(); !s) return s;
        }
        if (auto s = copyFileBytes(from, to, st.st_mode & 07777, budget); !s) return s;
        copied += st.st_size;
        if (progress && total > 0) progress(copied, total);
    }
    return ok();
}

// Sums st_size of every non-directory; lstat means a symlink adds its own size, not its target's.
Status countTree(const std::string& dir, int64_t& total) {
    auto names = readDirNames(dir);
    if (!names) return fail(names.error());
    for (auto& n : *names) {
        std::string p = joinPath(dir, n);
        struct stat st{};
        if (::lstat(p.c_str(), &st) != 0) return fail(sysError("lstat " + p, errno));
        if (S_ISDIR(st.st_mode)) {
            if (auto s = countTree(p, total); !s) return s;
        } else {
            total += st.st_size;
        }
    }
    return ok();
}

// Makes two passes, each with a fresh reader. The first reads only headers, summing non-directory
// sizes for progress. The second extracts, checking cancellation before each entry.
Status extractZip(const Context& ctx, const std::string& archivePath, const std::string& destIn,
                  const ByteProgress& progress) {
    auto lib = archiveLibrary();
    if (!lib) return fail(lib.error());
    const ArchiveLibrary& ar = **lib;
    auto open = [&]() -> Result<ArchiveReader> {
        ArchiveReader a = newArchiveReader(ar);
        ar.archive_read_support_format_zip(a.get());
        if (ar.archive_read_open_filename(a.get(), archivePath.c_str(), kBuffer) != ARCHIVE_OK)
            return fail(wrap("open zip archive", archiveError(ar, a.get())));
        return a;
    };
    auto dest = runtimeenv::absPath(destIn);
    if (!dest) return fail(dest.error());
    int64_t total = 0;
    {
        auto a = open();
        if (!a) return fail(a.error());
        archive_entry* e = nullptr;
        int r;
        while ((r = ar.archive_read_next_header(a->get(), &e)) == ARCHIVE_OK)
            if (ar.archive_entry_filetype(e) != AE_IFDIR) total += ar.archive_entry_size(e);
        if (r != ARCHIVE_EOF) return fail(wrap("open zip archive", archiveError(ar, a->get())));
    }
    auto a = open();
    if (!a) return fail(a.error());
    int64_t written = 0;
    UnpackBudget budget;
    for (;;) {
        if (auto e = ctx.err()) return fail(*e);
        archive_entry* e = nullptr;
        int r = ar.archive_read_next_header(a->get(), &e);
        if (r == ARCHIVE_EOF) break;
        if (r != ARCHIVE_OK) return fail(wrap("open zip archive", archiveError(ar, a->get())));
        if (auto s = budget.addEntry(); !s) return s;
        // An entry without a name becomes "", which resolves to dest itself.
        auto target = safeJoinArchivePath(*dest, ar.archive_entry_pathname(e) ? ar.archive_entry_pathname(e) : "");
        if (!target) return fail(target.error());
        if (ar.archive_entry_filetype(e) == AE_IFDIR) {
            if (auto s = mkdirAll(*target, 0755); !s) return s;
            continue;
        }
        if (auto s = mkdirAll(runtimeenv::dirName(*target), 0755); !s) return s;
        mode_t perm = ar.archive_entry_perm(e);
        if (ar.archive_entry_filetype(e) == AE_IFLNK) {
            // A zip link is written as a file holding its stored text.
            const char* text = ar.archive_entry_symlink(e);
            std::string body = text ? text : "";
            // A zero mode in the entry falls back to 0644.
            Fd out{::open(target->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, perm ? perm : 0644)};
            if (out.fd < 0) return fail(sysError("open " + *target, errno));
            if (auto s = writeAllFd(out.fd, body.data(), body.size(), *target); !s) return s;
            if (auto s = out.close(*target); !s) return s;
        } else if (auto s = copyEntry(ctx, ar, a->get(), *target, perm, budget); !s) {
            return s;
        }
        written += ar.archive_entry_size(e);
        if (progress && total > 0) progress(written, total);
    }
    // A final full-progress call, even when the archive held no file bytes.
    if (progress) progress(total, total);
    return ok();
}

// Whether path is one of links, lies inside one, or holds one.
bool linksInvolved(const std::set<std::string>& links, const std::string& path) {
    for (const auto& l : links) {
        if (within(path, l) || within(l, path)) return true;
    }
    return false;
}

Status materializeLink(const std::string& target, const std::string& linkPath, mode_t mode, UnpackBudget* budget);

// A link kept for after the pass: where it goes, the path it copies, and the entry's mode.
struct PendingArchiveLink {
    std::string targetPath;
    std::string linkTargetPath;
    mode_t mode = 0;
};

// The file behind a tar stream, read through the counting reader.
struct TarSource {
    const ArchiveLibrary* lib = nullptr;
    int fd = -1;
    ModelPackageProgressReader* reader = nullptr;
    std::string buf = std::string(kBuffer, '\0');
    // Holds the progress reader's error so that callers report it instead of libarchive's generic
    // failure.
    std::optional<Error> err;
};

// libarchive's read callback. It asks the progress reader first, which can stop the read with
// ECANCELED, then reads up to 64 KiB and reports the count. A return of 0 marks end of file.
la_ssize_t tarRead(archive* a, void* user, const void** out) {
    auto* src = static_cast<TarSource*>(user);
    if (auto s = src->reader->before(); !s) {
        src->err = s.error();
        src->lib->archive_set_error(a, ECANCELED, "%s", s.error().message().c_str());
        return -1;
    }
    for (;;) {
        ssize_t n = ::read(src->fd, src->buf.data(), src->buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            src->lib->archive_set_error(a, errno, "read archive: %s", std::strerror(errno));
            return -1;
        }
        src->reader->counted(static_cast<size_t>(n));
        *out = src->buf.data();
        return n;
    }
}

// Reads in a single pass. Files and directories are written at once, hard links are tried with
// link(), and symbolic links are recorded. Once every entry is read, recorded links are checked
// and then turned into copies.
Status extractTarStream(const Context& ctx, archive* a, const std::string& destIn, TarSource& src) {
    const ArchiveLibrary& ar = *src.lib;
    auto dest = runtimeenv::absPath(destIn);
    if (!dest) return fail(dest.error());
    std::vector<PendingArchiveLink> pending;
    // Where the archive's links go that become copies: symbolic ones, and
    // hard ones whose target is not there yet.
    std::set<std::string> links;
    UnpackBudget budget;
    for (;;) {
        if (auto e = ctx.err()) return fail(*e);
        archive_entry* e = nullptr;
        int r = ar.archive_read_next_header(a, &e);
        if (r == ARCHIVE_EOF) break;
        // ARCHIVE_WARN is accepted and the entry is still used.
        if (r != ARCHIVE_OK && r != ARCHIVE_WARN) {
            if (src.err) return fail(*src.err);
            return fail(wrap("read tar archive", archiveError(ar, a)));
        }
        if (auto s = budget.addEntry(); !s) return s;
        const char* rawName = ar.archive_entry_pathname(e);
        auto target = safeJoinArchivePath(*dest, rawName ? rawName : "");
        if (!target) return fail(target.error());
        mode_t perm = ar.archive_entry_perm(e);
        if (const char* hard = ar.archive_entry_hardlink(e)) {
            auto linkTarget = safeJoinArchivePath(*dest, hard);
            if (!linkTarget) return fail(linkTarget.error());
            if (auto s = mkdirAll(runtimeenv::dirName(*target), 0755); !s) return s;
            ::unlink(target->c_str());
            // A hard link whose target is, lies in or holds a pending copy would copy a copy, so
            // it is refused.
            if (linksInvolved(links, *linkTarget))
                return fail(fmt::format("archive link points at another link: {}", rawName ? rawName : ""));
            // When link() fails, for example because the target is not written yet, the entry
            // becomes a pending copy.
            if (::link(linkTarget->c_str(), target->c_str()) != 0) {
                pending.push_back({*target, *linkTarget, perm});
                links.insert(*target);
            }
            continue;
        }
        switch (ar.archive_entry_filetype(e)) {
            case AE_IFREG: {
                if (auto s = mkdirAll(runtimeenv::dirName(*target), 0755); !s) return s;
                if (auto s = copyEntry(ctx, ar, a, *target, perm, budget); !s) {
                    if (src.err) return fail(*src.err);
                    return s;
                }
                break;
            }
            case AE_IFLNK: {
                if (auto s = mkdirAll(runtimeenv::dirName(*target), 0755); !s) return s;
                const char* text = ar.archive_entry_symlink(e);
                // A relative target resolves from the link's own directory, and the result must
                // stay inside dest.
                auto linkTarget = safeResolveArchiveLinkTarget(*dest, runtimeenv::dirName(*target), text ? text : "");
                if (!linkTarget) return fail(linkTarget.error());
                pending.push_back({*target, *linkTarget, perm});
                links.insert(*target);
                break;
            }
            case AE_IFDIR:
                if (auto s = mkdirAll(*target, perm ? perm : 0755); !s) return s;
                break;
            // Other entry types, such as devices and FIFOs, are skipped.
            default:
                break;
        }
    }
    // Links are copies here, so a link that leads to, into or over another
    // link would copy copies, and one inside the folder it names would copy
    // itself: chains and loops multiply the archive's size.
    for (auto& l : pending) {
        // The link's own path is left out so it is not compared with itself.
        std::set<std::string> others = links;
        others.erase(l.targetPath);
        // For example, "dest/a" naming "dest" fails through within(target, linkTarget), because
        // copying dest into dest/a would copy itself.
        if (linksInvolved(others, l.linkTargetPath) || within(l.targetPath, l.linkTargetPath))
            return fail(fmt::format("archive link points at another link: {} -> {}", l.targetPath, l.linkTargetPath));
    }
    for (auto& l : pending) {
        // Copies share the archive's budget, so link copies count toward the same byte and entry
        // limits.
        auto s = materializeLink(l.linkTargetPath, l.targetPath, l.mode, &budget);
        if (s) continue;
        // The bound is the archive's, not this link's: its text stays as it is.
        if (budget.exceeded()) return s;
        return fail(wrap(fmt::format("materialize archive link {} -> {}", l.targetPath, l.linkTargetPath), s.error()));
    }
    return ok();
}

// Progress follows compressed bytes read from the file, against the file's size.
Status extractTar(const Context& ctx, const std::string& archivePath, const std::string& dest,
                  const ByteProgress& progress, bool gzip) {
    Fd f{::open(archivePath.c_str(), O_RDONLY | O_CLOEXEC)};
    if (f.fd < 0) return fail(wrap("open archive", sysError("open " + archivePath, errno)));
    struct stat st{};
    if (::fstat(f.fd, &st) != 0) return fail(wrap("stat archive", sysError("stat " + archivePath, errno)));
    int64_t size = st.st_size;
    ModelPackageProgressReader reader(&ctx, size, progress);
    auto lib = archiveLibrary();
    if (!lib) return fail(lib.error());
    const ArchiveLibrary& ar = **lib;
    TarSource src;
    src.lib = &ar;
    src.fd = f.fd;
    src.reader = &reader;
    ArchiveReader a = newArchiveReader(ar);
    ar.archive_read_support_format_tar(a.get());
    ar.archive_read_support_format_gnutar(a.get());
    if (gzip) ar.archive_read_support_filter_gzip(a.get());
    else ar.archive_read_support_filter_none(a.get());
    // No open or close callback is given; the Fd closes the file when this function returns.
    if (ar.archive_read_open(a.get(), &src, nullptr, tarRead, nullptr) != ARCHIVE_OK) {
        if (src.err) return fail(*src.err);
        Error cause = archiveError(ar, a.get());
        return fail(gzip ? wrap("open gzip stream", cause) : wrap("read tar archive", cause));
    }
    // A stream that opens without gzip as its outer filter is rejected as an invalid gzip header.
    if (gzip && ar.archive_filter_code(a.get(), 0) != ARCHIVE_FILTER_GZIP)
        return fail(wrap("open gzip stream", Error("gzip: invalid header")));
    if (auto s = extractTarStream(ctx, a.get(), dest, src); !s) return s;
    if (progress) progress(size, size);
    return ok();
}

}  // namespace

// Backslashes become slashes and one leading "./" is dropped before joining and cleaning. "a\b"
// gives dest/a/b, while "../x" leaves dest and fails.
Result<std::string> safeJoinArchivePath(const std::string& dest, std::string_view nameIn) {
    std::string name = trim(replaceAll(nameIn, "\\", "/"));
    if (name.starts_with("./")) name.erase(0, 2);
    std::string p = cleanPath(joinPath(dest, name));
    if (!within(p, dest)) return fail(fmt::format("archive contains invalid path: {}", nameIn));
    return p;
}

// Absolute targets are kept as given after cleaning; either way they must stay inside dest.
Result<std::string> safeResolveArchiveLinkTarget(const std::string& dest, const std::string& linkDir,
                                                 std::string_view linkText) {
    std::string t = trim(replaceAll(linkText, "\\", "/"));
    if (t.empty()) return fail("archive contains empty link target");
    std::string p = isAbsolutePath(t) ? cleanPath(t) : cleanPath(linkDir + "/" + t);
    if (!within(p, dest)) return fail(fmt::format("archive contains invalid link target: {}", linkText));
    return p;
}

Status materializeArchiveLink(const std::string& target, const std::string& linkPath, mode_t mode) {
    return materializeLink(target, linkPath, mode, nullptr);
}

namespace {

// stat follows links to the final target. Whatever sits at linkPath is removed first. Directories
// are copied whole under the budget; files take the target's permission bits, else the entry's,
// else 0644.
Status materializeLink(const std::string& target, const std::string& linkPath, mode_t mode, UnpackBudget* budget) {
    struct stat st{};
    if (::stat(target.c_str(), &st) != 0) return fail(wrap("stat link target", sysError("stat " + target, errno)));
    if (auto s = runtimeenv::removeAll(linkPath); !s) return s;
    if (S_ISDIR(st.st_mode)) {
        auto total = countDirectoryBytes(target);
        if (!total) return fail(total.error());
        if (auto s = mkdirAll(linkPath, 0755); !s) return s;
        int64_t copied = 0;
        return copyTree(target, linkPath, *total, copied, nullptr, budget);
    }
    if (auto s = mkdirAll(runtimeenv::dirName(linkPath), 0755); !s) return s;
    mode_t perm = st.st_mode & 0777;
    if (!perm) perm = mode & 0777;
    if (!perm) perm = 0644;
    return copyFileBytes(target, linkPath, perm, budget);
}

}  // namespace

// No budget applies; total comes from the caller and is used only for progress.
Status copyDir(const std::string& source, const std::string& dest, int64_t total, const ByteProgress& progress) {
    if (auto s = mkdirAll(dest, 0755); !s) return s;
    int64_t copied = 0;
    return copyTree(source, dest, total, copied, progress, nullptr);
}

Result<int64_t> countDirectoryBytes(const std::string& dir) {
    int64_t total = 0;
    if (auto s = countTree(dir, total); !s) return fail(wrap("walk install source", s.error()));
    return total;
}

std::string modelPackageArchiveName(std::string_view url) {
    std::string text = trim(url);  // the parsed view points into it
    auto u = boost::urls::parse_uri_reference(text);
    if (!u) return "package.tar.gz";
    std::string path = trim(std::string(u->path()));
    while (path.ends_with('/')) path.pop_back();
    auto slash = path.rfind('/');
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (name.empty()) return "package.tar.gz";
    return name;
}

// Chooses the reader by the lowercased file suffix; any other suffix is an error.
Status extractArchiveContext(const Context& ctx, const std::string& archivePath, const std::string& dest,
                             const ByteProgress& progress) {
    std::string lower = toLower(archivePath);
    if (lower.ends_with(".zip")) return extractZip(ctx, archivePath, dest, progress);
    if (lower.ends_with(".tar.gz") || lower.ends_with(".tgz")) return extractTar(ctx, archivePath, dest, progress, true);
    if (lower.ends_with(".tar")) return extractTar(ctx, archivePath, dest, progress, false);
    return fail(fmt::format("不支持的压缩包格式: {}", archivePath));
}

// Runs without cancellation or progress reporting.
Status extractArchive(const std::string& archivePath, const std::string& dest) {
    return extractArchiveContext(Context::background(), archivePath, dest, nullptr);
}

}  // namespace selvane::ai
