// The MP4 box walk; see mp4_fast_start.hpp.
#include "media/mp4_fast_start.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <optional>

namespace selvane::media {
namespace {

// Closes the descriptor when it leaves scope, so every early return in detectMP4TailMoov closes
// the file. Copying is deleted so only one handle owns the descriptor.
class FileHandle {
public:
    explicit FileHandle(int fd) : fd_(fd) {}
    ~FileHandle() {
        if (fd_ >= 0) ::close(fd_);
    }
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// Reads exactly n bytes at offset: true when all were read, false at an early
// end of the file, an error for any other failure.
Result<bool> readAt(int fd, int64_t offset, unsigned char* buf, size_t n) {
    // pread keeps no file position. EINTR and short reads loop until all n bytes arrive.
    size_t got = 0;
    while (got < n) {
        ssize_t r = ::pread(fd, buf + got, n - got, offset + int64_t(got));
        if (r < 0) {
            if (errno == EINTR) continue;
            return fail(sysError("read mp4 box header", errno));
        }
        if (r == 0) return false;
        got += size_t(r);
    }
    return true;
}

uint64_t bigEndian(const unsigned char* p, int n) {
    uint64_t v = 0;
    // Reads n bytes as one unsigned big-endian number: the bytes 0,0,1,0 give 256.
    for (int i = 0; i < n; ++i) v = (v << 8) | p[i];
    return v;
}

}  // namespace

Result<bool> detectMP4TailMoov(const std::string& path) {
    FileHandle f(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (f.get() < 0) return fail(sysError("open " + path, errno));
    struct stat st {};
    if (::fstat(f.get(), &st) != 0) return fail(sysError("stat " + path, errno));
    const int64_t fileSize = st.st_size;
    // Fewer than 8 bytes cannot hold even one box header.
    if (fileSize < 8) return false;

    std::optional<int64_t> mdat, moov;
    int64_t offset = 0;
    for (int i = 0; i < kMaxFastStartBoxes; ++i) {
        if (fileSize - offset < 8) return false;
        unsigned char header[8];
        auto read = readAt(f.get(), offset, header, sizeof header);
        if (!read) return fail(read.error());
        if (!*read) return false;
        // Each box header is a 4-byte size and a 4-byte type. Size 1 means a 64-bit size follows,
        // and size 0 means the box runs to the end of the file.
        int64_t size = int64_t(bigEndian(header, 4));
        int64_t headerLen = 8;
        if (size == 1) {
            unsigned char big[8];
            auto more = readAt(f.get(), offset + 8, big, sizeof big);
            if (!more) return fail(more.error());
            if (!*more) return false;
            size = static_cast<int64_t>(bigEndian(big, 8));  // a set top bit reads negative
            headerLen = 16;
        } else if (size == 0) {
            size = fileSize - offset;
        }
        // A size smaller than its own header, including a negative 64-bit one, could not move the
        // walk forward, so the walk stops with false.
        if (size < headerLen) return false;
        std::string_view type(reinterpret_cast<const char*>(header + 4), 4);
        // The first mdat is kept, and the answer comes at the first moar moov once both are seen.
        // Boxes ftyp, mdat, moov give true; ftyp, moov, mdat give false.
        if (type == "mdat" && !mdat) mdat = offset;
        if (type == "moov") moov = offset;
        if (mdat && moov) return *mdat < *moov;
        // Stops before offset + size could overflow a signed 64-bit value.
        if (size > INT64_MAX - offset) return false;
        offset += size;
    }
    return false;
}

}  // namespace selvane::media
