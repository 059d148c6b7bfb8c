// The duplicate fingerprint against SHA-256 computed here over the bytes it
// should cover: the whole file up to 640 KiB, else ten 64 KiB samples at
// tenths of the size. Files are small, made in a temporary folder.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <sys/stat.h>

#include <fstream>
#include <string>

#include "core/context.hpp"
#include "core/text.hpp"
#include "scan/duplicate_fingerprint.hpp"
#include "support/test_util.hpp"

namespace {

using selvane::Context;
using selvane::scan::fingerprintDuplicateVideoWithContext;

// EVP_Digest hashes the whole buffer in one call and writes len, the digest length, which
// hexEncode then uses.
std::string sha256(const std::string& bytes) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(bytes.data(), bytes.size(), out, &len, EVP_sha256(), nullptr);
    return selvane::hexEncode(out, len);
}

// Bytes that differ at every offset, so a sample taken at the wrong place
// hashes differently.
std::string patterned(size_t n) {
    std::string s(n, '\0');
    // 131 is odd, so i*131 takes all 256 byte values in every 256 bytes, and the i/251 term shifts
    // the pattern every 251 bytes. For example, i=1 gives 131, while i=251 gives (32881+1)&0xff =
    // 114.
    for (size_t i = 0; i < n; i++) s[i] = static_cast<char>((i * 131 + i / 251) & 0xff);
    return s;
}

std::string expectedSampled(const std::string& bytes) {
    // Integer division truncates the step. For 655361 bytes the step is 65536, so the samples
    // start at 0, 65536, … 589824.
    size_t step = bytes.size() / 10;
    std::string covered;
    // substr clips a sample that runs past the end. Each start i*step is at most 9/10 of the size,
    // so it is always in range.
    for (size_t i = 0; i < 10; i++) covered += bytes.substr(i * step, 65536);
    return sha256(covered);
}

void writeFile(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

TEST(DuplicateFingerprint, HashesSmallFilesWholeAndLargeFilesByTenSamples) {
    struct Case {
        size_t size;
        const char* mode;
    };
    // 655360 is exactly ten 64 KiB blocks and is the largest size still hashed whole, and 655361
    // is the first sampled size. 3 MiB+17 gives a step that does not divide evenly.
    for (Case tc : {Case{0, "full"}, Case{1000, "full"}, Case{655360, "full"}, Case{655361, "sampled"},
                    Case{3 * 1024 * 1024 + 17, "sampled"}}) {
        SCOPED_TRACE(tc.size);
        selvane::testing::TempDir dir;
        std::string bytes = patterned(tc.size);
        writeFile(dir / "a.mp4", bytes);
        auto fp = fingerprintDuplicateVideoWithContext(Context::background(), dir / "a.mp4");
        ASSERT_TRUE(fp) << fp.error().message();
        EXPECT_EQ(fp->sampleMode, tc.mode);
        EXPECT_EQ(fp->size, static_cast<int64_t>(tc.size));
        EXPECT_EQ(fp->fingerprint, std::string(tc.mode) == "full" ? sha256(bytes) : expectedSampled(bytes));
        EXPECT_FALSE(fp->modTime.isZero());
        // createdAt is expected to equal the modification time for these files.
        EXPECT_EQ(fp->createdAt, fp->modTime);
    }
}

TEST(DuplicateFingerprint, EmptyFileIsTheDigestOfNoBytes) {
    selvane::testing::TempDir dir;
    writeFile(dir / "empty.mkv", "");
    auto fp = fingerprintDuplicateVideoWithContext(Context::background(), dir / "empty.mkv");
    ASSERT_TRUE(fp);
    // A zero-byte file goes through full mode, so its fingerprint must equal the fixed digest of
    // zero bytes, without using the local helper.
    EXPECT_EQ(fp->fingerprint, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(DuplicateFingerprint, LargeFilesDifferingOnlyBetweenSamplesAreEqual) {
    selvane::testing::TempDir dir;
    std::string base = patterned(1024 * 1024);
    std::string between = base;
    // For 1 MiB the step is 104857, so the first sample covers bytes 0–65535 and byte 70000 lies
    // outside every sample, while 104867 lies inside the second one.
    between[70000] ^= 0x5a;  // after the first 64 KiB sample, before the second at 104857
    std::string inside = base;
    inside[104857 + 10] ^= 0x5a;
    writeFile(dir / "a.mp4", base);
    writeFile(dir / "b.mp4", between);
    writeFile(dir / "c.mp4", inside);
    auto a = fingerprintDuplicateVideoWithContext(Context::background(), dir / "a.mp4");
    auto b = fingerprintDuplicateVideoWithContext(Context::background(), dir / "b.mp4");
    auto c = fingerprintDuplicateVideoWithContext(Context::background(), dir / "c.mp4");
    ASSERT_TRUE(a && b && c);
    EXPECT_EQ(a->fingerprint, b->fingerprint);
    EXPECT_NE(a->fingerprint, c->fingerprint);
}

TEST(DuplicateFingerprint, CancellationComesBackRecognisable) {
    selvane::testing::TempDir dir;
    writeFile(dir / "small.mp4", patterned(1000));
    writeFile(dir / "large.mp4", patterned(700000));
    auto [ctx, cancel] = Context::withCancel(Context::background());
    // The context is cancelled before any call. Both the small file (full mode) and the large file
    // (sampled mode) must notice this and return an error that matches kErrCanceled.
    cancel();
    for (const char* name : {"small.mp4", "large.mp4"}) {
        auto fp = fingerprintDuplicateVideoWithContext(ctx, dir / name);
        ASSERT_FALSE(fp) << name;
        EXPECT_TRUE(fp.error().is(selvane::kErrCanceled)) << fp.error().message();
    }
}

TEST(DuplicateFingerprint, RefusesWhatIsNotARegularFile) {
    selvane::testing::TempDir dir;
    // A pipe would block a plain open and a device would never end.
    ASSERT_EQ(::mkfifo((dir / "pipe.mp4").c_str(), 0600), 0);
    struct Case {
        std::string path;
        std::string error;
    };
    // The pipe and /dev/zero are both refused with the "stat video" prefix, while a missing file
    // fails under the "open video" prefix.
    for (const Case& tc : {Case{dir / "pipe.mp4", "stat video: not a regular file"},
                           Case{"/dev/zero", "stat video: not a regular file"},
                           Case{dir / "gone.mp4", "open video: no such file or directory"}}) {
        auto fp = fingerprintDuplicateVideoWithContext(Context::background(), tc.path);
        ASSERT_FALSE(fp) << tc.path;
        EXPECT_EQ(fp.error().message(), tc.error);
    }
}

}  // namespace
