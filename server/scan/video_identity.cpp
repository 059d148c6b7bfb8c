// Fingerprints, identities and incremental decisions; see video_identity.hpp.
#include "scan/video_identity.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include <fmt/format.h>

#include "core/assets.hpp"
#include "core/library_paths.hpp"
#include "core/text.hpp"

namespace selvane::scan {

namespace {

// Lets unique_ptr free the OpenSSL digest context when its Sha256 goes away.
struct DigestDeleter {
    void operator()(EVP_MD_CTX* md) const { EVP_MD_CTX_free(md); }
};

// Feeds pieces into one SHA-256 context; hex() finalises it, so it is called once, after every
// add.
class Sha256 {
public:
    Sha256() : md_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(md_.get(), EVP_sha256(), nullptr); }
    void add(std::string_view s) { EVP_DigestUpdate(md_.get(), s.data(), s.size()); }
    std::string hex() {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int n = 0;
        EVP_DigestFinal_ex(md_.get(), digest, &n);
        return hexEncode(digest, n);
    }

private:
    std::unique_ptr<EVP_MD_CTX, DigestDeleter> md_;
};

// Closes the descriptor on every return of fingerprintVideo, the early error returns included; a
// negative value is never closed.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }

private:
    int fd_;
};

// Nanoseconds are kept, so two writes within one second give different times for the incremental
// check's equality test.
Time statModTime(const struct stat& st) { return Time::fromUnix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec).utc(); }

}  // namespace

std::vector<int64_t> sampleOffsets(int64_t size) {
    // A file of at most one block is read once, from offset 0. For size 100000 the offsets are 0,
    // 25000, 50000, 75000 and 34464, which sort to 0, 25000, 34464, 50000, 75000; any duplicates
    // are dropped.
    if (size <= kFingerprintBlockSize) return {0};
    std::vector<int64_t> out{0, size / 4, size / 2, (3 * size) / 4, size - kFingerprintBlockSize};
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

Result<VideoFingerprint> fingerprintVideo(const std::string& path) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return fail(sysError("open video", errno));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return fail(sysError("stat video", errno));
    int64_t size = st.st_size;
    Sha256 sha;
    // Hashing the size first gives files that share their sampled blocks but differ in length
    // different fingerprints.
    sha.add(fmt::format("size:{}\n", size));
    std::string buf(kFingerprintBlockSize, '\0');
    for (int64_t off : sampleOffsets(size)) {
        if (::lseek(fd.get(), off, SEEK_SET) < 0) return fail(sysError("seek video sample", errno));
        ssize_t n;
        // One read per block, repeated only on EINTR; a short read near the end of the file hashes
        // just the bytes it returned.
        do {
            n = ::read(fd.get(), buf.data(), buf.size());
        } while (n < 0 && errno == EINTR);
        if (n < 0) return fail(sysError("read video sample", errno));
        // Each block is labelled with its offset, so the same bytes at another place hash
        // differently.
        sha.add(fmt::format("offset:{}\n", off));
        sha.add(std::string_view(buf.data(), static_cast<size_t>(n)));
    }
    VideoFingerprint out;
    out.fingerprint = sha.hex();
    out.size = size;
    out.modTime = statModTime(st);
    out.fileCreatedAt = normalizeFileCreatedAt(detectFileCreatedAt(path, &st), out.modTime);
    return out;
}

std::string libraryScopedStableID(std::string_view rootPath, std::string_view fingerprint) {
    std::string root = trim(rootPath);
    std::string fp = trim(fingerprint);
    // With a blank root or fingerprint, the trimmed fingerprint itself is the id, not scoped to
    // any library.
    if (root.empty() || fp.empty()) return fp;
    Sha256 sha;
    sha.add("library:");
    sha.add(normalizeLibraryRootPath(root));
    sha.add("\ncontent:");
    sha.add(fp);
    return sha.hex();
}

std::string uniqueCodeForStableID(std::string_view stableID) {
    // For a 64-digit hex id this is "VID-" and 12 upper-case hex digits; an id shorter than 12
    // characters is used whole.
    return "VID-" + toUpper(stableID.substr(0, std::min<size_t>(12, stableID.size())));
}

IncrementalDecision decideIncrementalScan(const store::LibraryScanVideoIndex& index, const std::string& path,
                                          int64_t size, const Time& modTime, std::string_view stableID) {
    // A path entry whose size or modification time differs falls through to the content check
    // instead of answering.
    if (auto it = index.byPath.find(path); it != index.byPath.end()) {
        if (it->second->fileSize == size && it->second->modTime == modTime) {
            return {ScanDecision::Unchanged, it->second};
        }
    }
    if (!isBlank(stableID)) {
        if (auto it = index.byStableID.find(std::string(stableID)); it != index.byStableID.end()) {
            return {ScanDecision::KnownContent, it->second};
        }
    }
    return {};
}

bool shouldPreserveStableVideoPath(const store::ScanLibraryVideoRecord* rec, std::string_view foundPath,
                                   const Time& foundCreatedAt) {
    // Nothing is preserved without a record or a stored path, when the path is the same, or when
    // the stored file is gone or is a folder.
    if (!rec) return false;
    std::string stored = trim(rec->currentPath);
    if (stored.empty() || stored == foundPath) return false;
    struct stat st {};
    if (::stat(stored.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return false;
    Time storedCreated = normalizeFileCreatedAt(rec->fileCreatedAt, rec->modTime);
    // The video moves only when the found copy was created strictly later; an equal or earlier
    // time keeps the stored path.
    return !foundCreatedAt.after(storedCreated);
}

void rememberScanVideo(store::LibraryScanVideoIndex& index, const store::ScanVideoPtr& rec, const std::string& path) {
    // A record without a stable id is never indexed.
    if (!rec || isBlank(rec->stableID)) return;
    // The old path entry is removed only while it still points at this record, so another video
    // that now holds that path keeps it.
    if (!isBlank(rec->currentPath) && rec->currentPath != path) {
        auto it = index.byPath.find(rec->currentPath);
        if (it != index.byPath.end() && it->second == rec) index.byPath.erase(it);
    }
    rec->currentPath = path;
    index.byStableID[rec->stableID] = rec;
    index.byPath[path] = rec;
}

}  // namespace selvane::scan
