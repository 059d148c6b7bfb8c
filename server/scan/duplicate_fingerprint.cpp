// The duplicate finder's fingerprint; see duplicate_fingerprint.hpp.
#include "scan/duplicate_fingerprint.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "core/assets.hpp"
#include "core/text.hpp"

namespace selvane::scan {
namespace {

struct DigestFree {
    void operator()(EVP_MD_CTX* md) const { EVP_MD_CTX_free(md); }
};

// Incremental SHA-256 over OpenSSL's EVP interface. If creating or initialising the context fails,
// md_ stays empty and every call returns an error.
class Sha256 {
public:
    Sha256() : md_(EVP_MD_CTX_new()) {
        if (md_ && EVP_DigestInit_ex(md_.get(), EVP_sha256(), nullptr) != 1) md_.reset();
    }
    Status update(const char* data, size_t n) {
        if (!md_) return fail("sha256 digest unavailable");
        if (n > 0 && EVP_DigestUpdate(md_.get(), data, n) != 1) return fail("sha256 update failed");
        return ok();
    }
    // Finalises the digest, so it belongs after the last update and is called once.
    Result<std::string> hex() {
        if (!md_) return fail("sha256 digest unavailable");
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int len = 0;
        if (EVP_DigestFinal_ex(md_.get(), digest, &len) != 1) return fail("sha256 final failed");
        return hexEncode(digest, len);
    }

private:
    std::unique_ptr<EVP_MD_CTX, DigestFree> md_;
};

// Closes the descriptor on scope exit, covering every early return in the fingerprint code.
// Copying is deleted so the descriptor is never closed twice.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// Built from st_mtim's seconds and nanoseconds, in UTC.
Time statModTime(const struct stat& st) {
    return Time::fromUnix(st.st_mtim.tv_sec, static_cast<int32_t>(st.st_mtim.tv_nsec)).utc();
}

// Fills buf from offset until it is full or the file ends.
Result<size_t> readSampleAt(int fd, char* buf, size_t n, int64_t offset) {
    size_t got = 0;
    while (got < n) {
        ssize_t r = ::pread(fd, buf + got, n - got, static_cast<off_t>(offset) + static_cast<off_t>(got));
        if (r < 0) {
            if (errno == EINTR) continue;
            return fail(sysError("", errno));
        }
        // A count short of n means end of file; EINTR retries the same read.
        if (r == 0) break;
        got += static_cast<size_t>(r);
    }
    return got;
}

}  // namespace

// Moves reader output into sink in kDuplicateCopyChunkBytes chunks and checks cancellation before
// each read. A zero-byte read ends with success; the first context, reader or sink error stops the
// copy.
Status copyHashWithContext(const Context& ctx, const HashSink& sink, const ByteReader& reader) {
    std::vector<char> buf(kDuplicateCopyChunkBytes);
    for (;;) {
        if (auto err = ctx.err()) return fail(*err);
        auto n = reader(buf.data(), buf.size());
        if (!n) return fail(n.error());
        if (*n == 0) return ok();
        if (auto s = sink(buf.data(), *n); !s) return s;
    }
}

// Size, times and content come from one descriptor, and anything but a regular file is refused.
// Files above kDuplicateFullHashLimit are hashed from ten samples, smaller ones in full, and
// sampleMode records which.
Result<DuplicateFingerprint> fingerprintDuplicateVideoWithContext(const Context& ctx, std::string_view path) {
    // Non-blocking, so a pipe named like a video cannot hold the open.
    FileDescriptor fd(::open(std::string(path).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (fd.get() < 0) return fail(sysError("open video", errno));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return fail(sysError("stat video", errno));
    if (!S_ISREG(st.st_mode)) return fail("stat video: not a regular file");

    DuplicateFingerprint out;
    out.size = static_cast<int64_t>(st.st_size);
    Time mod = statModTime(st);
    out.createdAt = normalizeFileCreatedAt(detectFileCreatedAt(path, &st), mod);

    Sha256 digest;
    if (out.size > kDuplicateFullHashLimit) {
        out.sampleMode = std::string(kSampleModeSampled);
        // Samples start at multiples of a tenth of the size; 1000 bytes gives offsets 0, 100, ...,
        // 900. Samples overlap when kDuplicateSampleBytes exceeds the step.
        int64_t step = out.size / 10;
        std::vector<char> buf(kDuplicateSampleBytes);
        for (int i = 0; i < 10; i++) {
            if (auto err = ctx.err()) return fail(*err);
            auto n = readSampleAt(fd.get(), buf.data(), buf.size(), step * i);
            if (!n) return fail(wrap("read video chunk", n.error()));
            // Only the bytes actually read are hashed, so a short last sample counts as read.
            if (auto s = digest.update(buf.data(), *n); !s) return fail(wrap("hash video chunk", s.error()));
        }
    } else {
        out.sampleMode = std::string(kSampleModeFull);
        // Retries on EINTR; a zero return at end of file ends copyHashWithContext.
        ByteReader reader = [&](char* buf, size_t n) -> Result<size_t> {
            for (;;) {
                ssize_t r = ::read(fd.get(), buf, n);
                if (r >= 0) return static_cast<size_t>(r);
                if (errno != EINTR) return fail(sysError("", errno));
            }
        };
        HashSink sink = [&](const char* data, size_t n) { return digest.update(data, n); };
        if (auto s = copyHashWithContext(ctx, sink, reader); !s) return fail(wrap("read full video", s.error()));
    }
    auto hex = digest.hex();
    if (!hex) return fail(wrap("hash video chunk", hex.error()));
    out.fingerprint = *hex;
    // The modification time as it stands after the read.
    if (::fstat(fd.get(), &st) == 0) mod = statModTime(st);
    // If the second fstat fails, the time from the first one stands.
    out.modTime = mod;
    return out;
}

}  // namespace selvane::scan
