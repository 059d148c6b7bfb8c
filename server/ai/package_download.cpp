// Resumable archive download: Range requests, 206/416 handling, one pass
// that writes, hashes and counts.
#include "ai/package_download.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <memory>

#include "core/fs_paths.hpp"
#include "core/text.hpp"
#include "http/client.hpp"
#include "runtimeenv/file_ops.hpp"

namespace selvane::ai {

namespace {

// Minimum gap between two progress reports.
constexpr auto kReportGap = std::chrono::milliseconds(250);

// Always due when nothing was reported yet. last is moved forward only when a report is due, so
// skipped calls don't push the next report back.
bool due(std::optional<std::chrono::steady_clock::time_point>& last) {
    auto now = std::chrono::steady_clock::now();
    if (last && now - *last < kReportGap) return false;
    last = now;
    return true;
}

// Deleter so a Digest frees its OpenSSL context when it leaves scope.
struct MdFree {
    void operator()(EVP_MD_CTX* m) const { EVP_MD_CTX_free(m); }
};
using Digest = std::unique_ptr<EVP_MD_CTX, MdFree>;

// Starts a fresh SHA-256 context.
Digest newDigest() {
    Digest d(EVP_MD_CTX_new());
    EVP_DigestInit_ex(d.get(), EVP_sha256(), nullptr);
    return d;
}

std::string finish(const Digest& d) {
    // A copy, so a digest "so far" can still be taken mid-stream.
    Digest c(EVP_MD_CTX_new());
    // The original context keeps accepting data after this call. A SHA-256 result is 32 bytes, so
    // the hex string is 64 characters.
    EVP_MD_CTX_copy_ex(c.get(), d.get());
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    EVP_DigestFinal_ex(c.get(), out, &len);
    return hexEncode(out, len);
}

// Owns one descriptor and closes it at scope exit; -1 means it owns none.
struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// Feeds the whole file into the digest.
Status hashInto(const std::string& path, EVP_MD_CTX* md, const char* openCtx, const char* readCtx) {
    // Reads in 64 KiB chunks and retries on EINTR. The two context strings label open and read
    // errors separately.
    Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (f.fd < 0) return fail(wrap(openCtx, sysError("open " + path, errno)));
    std::string buf(1 << 16, '\0');
    for (;;) {
        ssize_t n = ::read(f.fd, buf.data(), buf.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(wrap(readCtx, sysError("read " + path, errno)));
        }
        if (n == 0) break;
        EVP_DigestUpdate(md, buf.data(), static_cast<size_t>(n));
    }
    return ok();
}

}  // namespace

// Counts under the mutex but calls the callback after the lock is released. The reported value
// includes base: resuming at 1000 bytes and writing 500 more reports 1500.
void ModelPackageProgressWriter::write(size_t n) {
    if (n == 0) return;
    int64_t done = 0;
    bool report = false;
    {
        std::lock_guard lk(mu_);
        written_ += static_cast<int64_t>(n);
        report = onUpdate_ && due(last_);
        done = base_ + written_;
    }
    if (report) onUpdate_(done, total_);
}

// Without a context it never fails.
Status ModelPackageProgressReader::before() const {
    if (ctx_) {
        if (auto e = ctx_->err()) return fail(*e);
    }
    return ok();
}

// No lock here, unlike the writer; each reader is used by one thread only.
void ModelPackageProgressReader::counted(size_t n) {
    if (n == 0) return;
    read_ += static_cast<int64_t>(n);
    if (onUpdate_ && due(last_)) onUpdate_(read_, total_);
}

// The size comes from fstat on one descriptor, while hashInto opens the path again for the digest.
Result<ModelPackageDownloadResult> hashFileSHA256(const std::string& path) {
    struct stat st{};
    Fd probe{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (probe.fd < 0) return fail(wrap("open file for sha256", sysError("open " + path, errno)));
    if (::fstat(probe.fd, &st) != 0) return fail(wrap("stat file for sha256", sysError("stat " + path, errno)));
    auto md = newDigest();
    if (auto s = hashInto(path, md.get(), "hash file sha256", "hash file sha256"); !s) return fail(s.error());
    return ModelPackageDownloadResult{static_cast<int64_t>(st.st_size), finish(md)};
}

// "bytes 100-199/1000" gives 1000. A missing part, "*" or a value that is not positive gives 0.
int64_t parseContentRangeTotal(std::string_view header) {
    auto parts = split(trim(header), "/");
    if (parts.size() != 2) return 0;
    auto v = parseInt64(trim(parts[1]));
    return v && *v > 0 ? *v : 0;
}

// The loop makes a second pass only after a 416 restart, and a second 416 fails, so there are at
// most two passes.
ModelPackageDownload downloadModelPackageToPath(const Context& ctx, const std::string& path, int64_t knownTotal,
                                                const ByteProgress& progress, const ModelPackageInfo& pkg) {
    auto report = [&](int64_t d, int64_t t) {
        if (progress) progress(d, t);
    };
    auto failed = [](Error e) { return ModelPackageDownload{{}, std::move(e)}; };
    for (int attempt = 0;; ++attempt) {
        // Size of the file already on disk; a missing file, or a directory at the path, counts as
        // 0.
        int64_t have = 0;
        struct stat st{};
        if (::stat(path.c_str(), &st) == 0) {
            if (!S_ISDIR(st.st_mode)) have = st.st_size;
        } else if (errno != ENOENT && errno != ENOTDIR) {
            return failed(wrap("stat download package", sysError("stat " + path, errno)));
        }
        // The resume record's total is used only on the first pass and only when it is at least 1.
        int64_t known = attempt == 0 && knownTotal >= 1 ? knownTotal : 0;
        // With no known total, an existing file is hashed first. If it already matches the
        // expected digest it is returned without any network request; otherwise the download
        // resumes from its end.
        if (have > 0 && known == 0) {
            auto h = hashFileSHA256(path);
            if (!h) return failed(h.error());
            if (normalizeHex(h->sha256) == normalizeHex(pkg.sha256)) {
                report(h->bytes, h->bytes);
                return {*h, std::nullopt};
            }
        }
        // When the file size equals the recorded total, e.g. 5000 and 5000, the file is treated as
        // complete. Its digest is returned without being compared with pkg.sha256.
        if (have >= 1 && known >= 1 && have == known) {
            report(have, known);
            auto h = hashFileSHA256(path);
            if (!h) return failed(h.error());
            return {*h, std::nullopt};
        }

        // The address may come from a resume file as well as the manifest.
        if (auto st = checkModelPackageAddress(pkg.url); !st) return failed(st.error());
        http::ClientRequest req;
        req.url = pkg.url;
        // A partial file asks for the rest only; with no file the whole archive is requested.
        if (have > 0) req.headers.push_back(fmt::format("Range: bytes={}-", have));
        auto md = newDigest();
        Fd out;
        int64_t base = 0;
        int64_t total = 0;
        std::optional<ModelPackageProgressWriter> writer;
        std::optional<Error> sinkErr;
        bool restart = false;
        auto onHead = [&](const http::StreamHead& h) -> bool {
            // 416 means the requested range starts past the end, which can happen when the partial
            // file is already whole or is stale.
            if (h.status == 416 && have > 0) {
                restart = true;
                return false;
            }
            // Any other status leaves out.fd at -1, so the status is reported after the stream
            // ends.
            if (h.status != 200 && h.status != 206) return false;
            if (auto s = mkdirAll(runtimeenv::dirName(path), 0755); !s) {
                sinkErr = wrap("create download dir", s.error());
                return false;
            }
            int flags = O_WRONLY | O_CREAT | O_CLOEXEC;
            // Example: have 1000 and Content-Range "bytes 1000-4999/5000" give total 5000. Without
            // that header, a Content-Length of 4000 gives 1000 + 4000. The existing bytes are
            // hashed first, so the final digest covers the whole file.
            if (h.status == 206 && have > 0) {
                total = parseContentRangeTotal(h.contentRange);
                if (total == 0) total = h.contentLength > 0 ? have + h.contentLength : h.contentLength;
                if (auto s = hashInto(path, md.get(), "open partial package for hashing", "hash partial package");
                    !s) {
                    sinkErr = s.error();
                    return false;
                }
                base = have;
                flags |= O_APPEND;
            } else {
                total = h.contentLength;
                flags |= O_TRUNC;
            }
            out.fd = ::open(path.c_str(), flags, 0644);
            if (out.fd < 0) {
                sinkErr = wrap("create temp package file", sysError("open " + path, errno));
                return false;
            }
            // The writer's base makes progress reports include the bytes that were already on
            // disk.
            writer.emplace(base, total, progress);
            return true;
        };
        int64_t copied = 0;
        // Loops over short writes. The digest and counters are updated only after the whole chunk
        // is on disk, so they always match the file contents.
        auto onChunk = [&](const char* data, size_t n) -> bool {
            size_t off = 0;
            while (off < n) {
                ssize_t w = ::write(out.fd, data + off, n - off);
                if (w < 0) {
                    if (errno == EINTR) continue;
                    sinkErr = wrap("write package file", sysError("write " + path, errno));
                    return false;
                }
                off += static_cast<size_t>(w);
            }
            EVP_DigestUpdate(md.get(), data, n);
            copied += static_cast<int64_t>(n);
            writer->write(n);
            return true;
        };
        auto reply = http::stream(ctx, req, onHead, onChunk);
        // After a 416, a file that already matches the digest is returned. Otherwise it is removed
        // and one fresh download is tried with the recorded total ignored.
        if (restart) {
            auto h = hashFileSHA256(path);
            if (!h) return failed(h.error());
            if (normalizeHex(h->sha256) == normalizeHex(pkg.sha256)) {
                report(h->bytes, h->bytes);
                return {*h, std::nullopt};
            }
            if (::unlink(path.c_str()) != 0 && errno != ENOENT)
                return failed(wrap("remove stale partial package", sysError("remove " + path, errno)));
            if (attempt > 0) return failed(Error("download package failed: HTTP 416"));
            knownTotal = 0;
            continue;
        }
        // No file was opened, so no bytes were received. Errors are reported in this order: local
        // setup failure, then transport error, then HTTP status.
        if (out.fd < 0) {
            if (sinkErr) return failed(*sinkErr);
            if (reply.err) {
                if (reply.err->is(http::kErrInvalidAddress))
                    return failed(wrap("build download request", *reply.err));
                return failed(wrap("download package", *reply.err));
            }
            return failed(Error(fmt::format("download package failed: HTTP {}", reply.head.status)));
        }
        // Total file size: earlier partial bytes plus the bytes of this transfer.
        int64_t bytes = base + copied;
        report(bytes, total);
        ModelPackageDownloadResult got{bytes, finish(md)};
        // Bytes so far and their digest are returned with the error, and the file is kept for the
        // next run. Cancellation takes precedence over a sink or transport error.
        if (sinkErr || reply.err) {
            if (ctx.done()) return {got, *ctx.err()};
            if (sinkErr) return {got, *sinkErr};
            return {got, wrap("write package file", *reply.err)};
        }
        // The data is flushed to disk before success is reported. On this path the digest is
        // returned but not compared with pkg.sha256.
        if (::fsync(out.fd) != 0) return {got, wrap("sync package file", sysError("fsync " + path, errno))};
        return {got, std::nullopt};
    }
}

}  // namespace selvane::ai
