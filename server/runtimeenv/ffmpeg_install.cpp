/*
 * Installs the managed FFmpeg tools in the background and keeps one download record per managed
 * root. ensureManagedFFmpegDownloadStarted consults a mutex-guarded map before launching anything.
 * It starts at most one detached thread per root, and none within ten minutes of that root's last
 * start. The thread runs installManagedFFmpegPackage under a 30-minute deadline and stores the
 * outcome in the shared record. The install downloads each asset with up to three attempts and
 * checks its SHA-256. It extracts only the required executables into a ".tmp" staging bin folder,
 * writes the manifest, and renames staging over the root. After a successful install, the bin
 * folder is put first on PATH.
 */
#include <fmt/format.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>

#include "http/client.hpp"
#include "core/archive_library.hpp"
#include "core/environ.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "runtimeenv/ffmpeg.hpp"
#include "runtimeenv/ffmpeg_download_record.hpp"
#include "runtimeenv/file_ops.hpp"

namespace selvane::runtimeenv {

// ---- download records -------------------------------------------------------

namespace {

// Never destroyed: a detached install task may still run while the process
// exits.
struct DownloadRecords {
    // mu guards byRoot, clock and every field of each record.
    std::mutex mu;  // managedFFmpegDownloadMu
    // Records are held by shared_ptr, so the install thread updates the same object that
    // managedFFmpegDownloadRecord copies from.
    std::map<std::string, std::shared_ptr<ffmpegDownloadState>> byRoot;  // managedFFmpegDownloads
    // When set, it replaces Time::now() as the time source for the restart gap.
    std::function<Time()> clock;  // tests only
};

DownloadRecords& records() {
    static auto* r = new DownloadRecords();
    return *r;
}

constexpr auto kRestartGap = std::chrono::minutes(10);
constexpr auto kInstallDeadline = std::chrono::minutes(30);
constexpr int kDownloadAttempts = 3;

// root and pkg are taken by value because the thread is detached and may outlive the caller's
// objects.
void runBackgroundInstall(std::string root, ffmpegPackageSpec pkg, std::shared_ptr<ffmpegDownloadState> rec) {
    auto [ctx, cancel] = scoped(Context::withTimeout(Context::background(), kInstallDeadline));
    logf("ffmpeg tools missing under {}; starting background download for {}", root, pkg.Platform);
    auto st = installManagedFFmpegPackage(ctx, root, pkg);
    {
        // running is cleared under the lock, which lets a later call start again once the gap
        // allows. An empty lastError means the last install succeeded.
        std::lock_guard lk(records().mu);
        rec->running = false;
        rec->lastError = st ? std::string() : st.error().message();
    }
    if (!st) {
        logf("background ffmpeg download failed for {}: {}", pkg.Platform, st.error().message());
    } else {
        // The managed bin folder joins PATH only after a successful install.
        prependExecutablePath(joinPath(root, "bin"));
        logf("background ffmpeg download finished for {}", pkg.Platform);
    }
}

}  // namespace

void setManagedFFmpegClockForTesting(std::function<Time()> clock) {
    std::lock_guard lk(records().mu);
    records().clock = std::move(clock);
}

std::optional<ffmpegDownloadState> managedFFmpegDownloadRecord(const std::string& root) {
    auto& r = records();
    std::lock_guard lk(r.mu);
    auto it = r.byRoot.find(root);
    if (it == r.byRoot.end()) return std::nullopt;
    // Returns a copy so the caller can read the fields without holding the lock.
    return *it->second;
}

void ensureManagedFFmpegDownloadStarted(const DataPaths& paths, const ffmpegPackageSpec& pkg) {
    std::string root = managedFFmpegRoot(paths, pkg);
    std::shared_ptr<ffmpegDownloadState> rec;
    {
        auto& r = records();
        std::lock_guard lk(r.mu);
        auto& slot = r.byRoot[root];
        // The record is created on the first call for a root.
        if (!slot) slot = std::make_shared<ffmpegDownloadState>();
        Time now = r.clock ? r.clock().utc() : Time::now();
        // Example with the 10-minute gap: a start at 12:00 whose install fails at 12:03 makes a
        // call at 12:08 do nothing, while a call at 12:10 starts again. The gap is measured from
        // the start, not from the failure.
        if (slot->running) return;
        if (!slot->lastAttempt.isZero() && now.sub(slot->lastAttempt) < kRestartGap) return;
        // running and lastAttempt are set before the lock is released, so a concurrent caller sees
        // them and returns.
        slot->running = true;
        slot->lastAttempt = now;
        rec = slot;
    }
    std::thread(runBackgroundInstall, root, pkg, rec).detach();
}

// ---- install ----------------------------------------------------------------

Status installManagedFFmpegPackage(const Context& ctx, const std::string& root, const ffmpegPackageSpec& pkg) {
    // An install that is already ready returns without touching the network.
    if (managedFFmpegReady(root, pkg)) return ok();
    // An unset address is a build without download settings: fail before
    // touching the disk or the network.
    for (size_t i = 0; i < pkg.Assets.size(); ++i) {
        if (isBlank(pkg.Assets[i].URL))
            return fail(fmt::format("ffmpeg download address not configured for {} (asset {})", pkg.Platform, i));
    }
    std::string staging = root + ".tmp";
    if (auto s = mkdirAll(dirName(root), 0755); !s) return fail(wrap("create ffmpeg tools parent", s.error()));
    if (auto s = removeAll(staging); !s) return fail(wrap("remove stale ffmpeg temp dir", s.error()));
    if (auto s = mkdirAll(joinPath(staging, "bin"), 0755); !s) return fail(wrap("create ffmpeg temp dir", s.error()));
    for (size_t i = 0; i < pkg.Assets.size(); ++i) {
        // Each asset gets its own download file next to the root, for example "<root>.1.download"
        // for asset 1.
        std::string archive = fmt::format("{}.{}.download", root, i);
        if (auto s = downloadManagedFFmpegArchive(ctx, archive, pkg.Assets[i]); !s) return s;
        auto ex = extractManagedFFmpegArchive(archive, staging, pkg.Assets[i]);
        ::unlink(archive.c_str());
        if (!ex) return ex;
    }
    if (auto s = writeManagedFFmpegManifest(staging, pkg); !s) return s;
    // The old root must go first, because rename cannot replace a non-empty directory.
    if (auto s = removeAll(root); !s) return fail(wrap("remove stale ffmpeg install dir", s.error()));
    if (::rename(staging.c_str(), root.c_str()) != 0)
        return fail(wrap("activate ffmpeg tools", sysError("rename " + staging + " " + root, errno)));
    return ok();
}

Status downloadManagedFFmpegArchive(const Context& ctx, const std::string& archivePath, const ffmpegAssetSpec& asset) {
    Status last;
    // A failed attempt deletes its partial file before the next one. The log line names the coming
    // attempt, such as "(2/3)". After the third failure, the last error is returned.
    for (int attempt = 1; attempt <= kDownloadAttempts; ++attempt) {
        last = downloadManagedFFmpegArchiveOnce(ctx, archivePath, asset);
        if (last) return last;
        ::unlink(archivePath.c_str());
        if (attempt < kDownloadAttempts)
            logf("retry ffmpeg archive download ({}/{}) for {} after error: {}", attempt + 1, kDownloadAttempts,
                 asset.URL, last.error().message());
    }
    return last;
}

// ---- one download -----------------------------------------------------------

Status downloadManagedFFmpegArchiveOnce(const Context& ctx, const std::string& archivePath,
                                        const ffmpegAssetSpec& asset) {
    if (auto s = mkdirAll(dirName(archivePath), 0755); !s) return fail(wrap("create ffmpeg download dir", s.error()));
    http::ClientRequest req;
    req.url = asset.URL;
    req.followRedirects = true;
    auto got = http::download(ctx, req, archivePath);
    using Step = http::DownloadStep;
    // Each failed step maps to its own message. Transfer errors read as write errors once the file
    // exists.
    switch (got.failedAt) {
    case Step::none:
        break;
    case Step::request:
        return fail(wrap("build ffmpeg download request", *got.err));
    case Step::status:
        return fail(fmt::format("download ffmpeg archive failed: HTTP {}", got.status));
    case Step::file:
        return fail(wrap("create ffmpeg archive file", *got.err));
    case Step::write:
        return fail(wrap("write ffmpeg archive", *got.err));
    case Step::transfer:
        return fail(wrap(got.fileCreated ? "write ffmpeg archive" : "download ffmpeg archive", *got.err));
    case Step::sync:
        return fail(wrap("sync ffmpeg archive", *got.err));
    }
    // The digest computed during the download must equal the table's value after normalizeHex. A
    // mismatch fails this attempt, and the retry loop deletes the file.
    if (got.sha256 != normalizeHex(asset.SHA256))
        return fail(fmt::format("ffmpeg archive sha256 mismatch: got {} want {}", got.sha256, asset.SHA256));
    return ok();
}

// ---- extraction -------------------------------------------------------------

Status extractManagedFFmpegArchive(const std::string& archivePath, const std::string& stagingDir,
                                   const ffmpegAssetSpec& asset) {
    // Only the "zip" and "tar.xz" kinds are extracted. Any other kind fails.
    if (asset.ArchiveKind == "zip") return extractManagedFFmpegZip(archivePath, stagingDir, asset);
    if (asset.ArchiveKind == "tar.xz") return extractManagedFFmpegTarXZ(archivePath, stagingDir, asset);
    return fail(fmt::format("unsupported ffmpeg archive kind: {}", asset.ArchiveKind));
}

namespace {

Error archiveError(const ArchiveLibrary& ar, struct archive* a) {
    const char* s = ar.archive_error_string(a);
    Error e(s ? s : "archive error");
    // An errno is attached only when the library reports a positive one.
    if (int n = ar.archive_errno(a); n > 0) e.setErrno(n);
    return e;
}

// Last element of an archive path; archive names use "/".
std::string entryBaseName(const char* name) { return name ? baseName(name) : std::string(); }

ByteStream entryStream(const ArchiveLibrary& ar, struct archive* a) {
    // The stream reads the current entry's data. It holds ar by reference, so it is valid only
    // while ar and a live, as they do inside extractEntries.
    return [&ar, a](char* buf, size_t n) -> Result<size_t> {
        la_ssize_t r = ar.archive_read_data(a, buf, n);
        if (r < 0) return fail(archiveError(ar, a));
        return static_cast<size_t>(r);
    };
}

// Reads every entry; only regular files whose last element is required are
// written, always as bin/<required name>, never under the archive's path.
Status extractEntries(const ArchiveLibrary& ar, struct archive* a, const std::string& stagingDir,
                      const ffmpegAssetSpec& asset, const char* headerContext) {
    auto required = executableSet(asset.Executables);
    std::set<std::string> found;
    std::string bin = joinPath(stagingDir, "bin");
    for (;;) {
        struct archive_entry* e = nullptr;
        int r = ar.archive_read_next_header(a, &e);
        if (r == ARCHIVE_EOF) break;
        // Results at or above ARCHIVE_WARN are accepted. Only worse results stop the extraction.
        if (r < ARCHIVE_WARN) return fail(wrap(headerContext, archiveError(ar, a)));
        // Links, folders and hard-link entries are skipped, so only real file data is written.
        if (ar.archive_entry_filetype(e) != AE_IFREG || ar.archive_entry_hardlink(e) != nullptr) continue;
        // Matching uses the last path element: "pkg/bin/ffprobe" matches "ffprobe". A later entry
        // with the same name overwrites the earlier copy.
        std::string name = entryBaseName(ar.archive_entry_pathname(e));
        auto it = required.find(name);
        if (it == required.end()) continue;
        if (auto s = copyStreamToFile(entryStream(ar, a), joinPath(bin, *it), ar.archive_entry_perm(e)); !s) return s;
        found.insert(*it);
    }
    // Every required executable must have been found in this asset.
    if (auto miss = missingExecutables(required, found); !miss.empty())
        return fail("ffmpeg archive missing required binaries: " + join(miss, ", "));
    return ok();
}

}  // namespace

Status extractManagedFFmpegZip(const std::string& archivePath, const std::string& stagingDir,
                               const ffmpegAssetSpec& asset) {
    auto lib = archiveLibrary();
    if (!lib) return fail(lib.error());
    const ArchiveLibrary& ar = **lib;
    ArchiveReader a = newArchiveReader(ar);
    ar.archive_read_support_format_zip_seekable(a.get());
    if (ar.archive_read_open_filename(a.get(), archivePath.c_str(), 64 * 1024) != ARCHIVE_OK)
        return fail(wrap("open ffmpeg zip archive", archiveError(ar, a.get())));
    // The seekable reader opens each entry (its local header) in next_header.
    return extractEntries(ar, a.get(), stagingDir, asset, "open ffmpeg zip entry");
}

Status extractManagedFFmpegTarXZ(const std::string& archivePath, const std::string& stagingDir,
                                 const ffmpegAssetSpec& asset) {
    int fd = ::open(archivePath.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(wrap("open ffmpeg archive", sysError("open " + archivePath, errno)));
    struct FdCloser {
        int fd;
        ~FdCloser() { ::close(fd); }
    } closer{fd};
    auto lib = archiveLibrary();
    if (!lib) return fail(lib.error());
    const ArchiveLibrary& ar = **lib;
    ArchiveReader a = newArchiveReader(ar);
    ar.archive_read_support_filter_xz(a.get());
    ar.archive_read_support_format_tar(a.get());
    if (ar.archive_read_open_fd(a.get(), fd, 64 * 1024) != ARCHIVE_OK)
        return fail(wrap("open xz stream", archiveError(ar, a.get())));
    return extractEntries(ar, a.get(), stagingDir, asset, "read ffmpeg tar entry");
}

Status copyStreamToFile(const ByteStream& in, const std::string& dest, uint32_t mode) {
    if (auto s = mkdirAll(dirName(dest), 0755); !s) return fail(wrap("create ffmpeg bin dir", s.error()));
    // Permission bits only: no set-id bits from a downloaded archive.
    mode_t perm = (mode & 0111) ? static_cast<mode_t>(mode & 0777) : 0755;
    int fd = ::open(dest.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, perm);
    if (fd < 0) return fail(wrap("create ffmpeg binary", sysError("open " + dest, errno)));
    std::vector<char> buf(64 * 1024);
    for (;;) {
        auto n = in(buf.data(), buf.size());
        if (!n) {
            ::close(fd);
            return fail(wrap("extract ffmpeg binary", n.error()));
        }
        if (*n == 0) break;
        size_t off = 0;
        // Short writes are continued until the whole chunk from the entry is written.
        while (off < *n) {
            ssize_t w = ::write(fd, buf.data() + off, *n - off);
            if (w < 0) {
                if (errno == EINTR) continue;
                int e = errno;
                ::close(fd);
                return fail(wrap("extract ffmpeg binary", sysError("write " + dest, e)));
            }
            off += static_cast<size_t>(w);
        }
    }
    // Errors from close are reported because they can carry delayed write failures.
    if (::close(fd) != 0) return fail(wrap("close ffmpeg binary", sysError("close " + dest, errno)));
    return ok();
}

// ---- search path ------------------------------------------------------------

bool sameFilesystemPath(std::string_view a, std::string_view b) {
    auto aa = absPath(a);
    auto bb = absPath(b);
    // If either path cannot be made absolute, the cleaned texts are compared instead.
    if (!aa || !bb) return cleanPath(a) == cleanPath(b);
    return *aa == *bb;
}

void prependExecutablePath(std::string_view dir) {
    std::string d = trim(dir);
    if (d.empty()) return;
    std::string old = envGet("PATH");
    if (!old.empty()) {
        // An empty PATH entry stands for the current folder. If the folder is already listed, PATH
        // is left as is. Otherwise, dir "/d/bin" with PATH "/usr/bin" gives "/d/bin:/usr/bin".
        for (auto& entry : split(old, ":"))
            if (sameFilesystemPath(entry.empty() ? "." : entry, d)) return;
    }
    envSet("PATH", old.empty() ? d : d + ":" + old);
}

}  // namespace selvane::runtimeenv
