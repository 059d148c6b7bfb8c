// Fingerprints, identities and the incremental decisions of the scan.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>

#include "scan/video_identity.hpp"
#include "support/test_util.hpp"
#include "video_fixture.hpp"

namespace selvane::scan {
namespace {

using store::LibraryScanVideoIndex;
using store::ScanLibraryVideoRecord;
using store::ScanVideoPtr;

// The parse result is dereferenced unchecked, so every literal passed here must be a valid
// timestamp.
Time at(const char* text) { return *Time::parse(text); }

TEST(SampleOffsets, CoverTheFileWithAtMostFiveBlocks) {
    struct Case {
        int64_t size;
        std::vector<int64_t> want;
    };
    // Per these cases, files up to 65536 bytes, the empty file included, take one block at 0.
    // Larger files take the quarter points plus size minus 65536, sorted with duplicates dropped.
    // For 131072 that tail offset is 65536, which equals the second quarter, so only four offsets
    // remain.
    for (const auto& tc : std::vector<Case>{
             {0, {0}},
             {65536, {0}},
             {65537, {0, 1, 16384, 32768, 49152}},
             {131072, {0, 32768, 65536, 98304}},
             {1000000, {0, 250000, 500000, 750000, 934464}},
         }) {
        EXPECT_EQ(sampleOffsets(tc.size), tc.want) << tc.size;
    }
}

TEST(FingerprintVideo, DigestsSizeOffsetsAndSampledBytes) {
    testing::TempDir dir;
    scan_test::writeFile(dir / "abc.mp4", "abc");
    scan_test::writeFile(dir / "empty.mp4", "");
    auto abc = fingerprintVideo(dir / "abc.mp4");
    ASSERT_TRUE(abc) << abc.error().message();
    EXPECT_EQ(abc->fingerprint, "d81f071308440c4d5389544bee908bc15441b51a989c9c1d2af6599e072559ff");
    EXPECT_EQ(abc->size, 3);
    EXPECT_FALSE(abc->modTime.isZero());
    // For a freshly written file the creation time is expected to equal the modification time.
    EXPECT_EQ(abc->fileCreatedAt, abc->modTime);
    auto empty = fingerprintVideo(dir / "empty.mp4");
    ASSERT_TRUE(empty);
    // SHA-256 of "size:0\noffset:0\n".
    EXPECT_EQ(empty->fingerprint, "961456b8831385de2e00e6a87dd3e78cb8fa72bd1ff1896a150c9f6055dc6cca");

    // A missing file fails with an "open video: " message that still carries the not-exist kind,
    // so callers can test the kind instead of parsing text.
    auto missing = fingerprintVideo(dir / "none.mp4");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().message().starts_with("open video: "));
    EXPECT_TRUE(missing.error().is(kErrNotExist));
}

TEST(FingerprintVideo, OnlySampledBytesCount) {
    testing::TempDir dir;
    // With 300000 bytes the blocks start at 0, 75000, 150000, 225000 and 234464, each 65536 long.
    // Byte 70000 lies after the first block ends at 65535, while byte 200000 lies in the block
    // from 150000 to 215535.
    std::string data(300000, 'x');
    scan_test::writeFile(dir / "a.mp4", data);
    data[70000] = 'y';  // between the first two blocks
    scan_test::writeFile(dir / "b.mp4", data);
    data[200000] = 'y';  // inside the third block
    scan_test::writeFile(dir / "c.mp4", data);
    auto a = fingerprintVideo(dir / "a.mp4");
    auto b = fingerprintVideo(dir / "b.mp4");
    auto c = fingerprintVideo(dir / "c.mp4");
    ASSERT_TRUE(a && b && c);
    EXPECT_EQ(a->fingerprint, b->fingerprint);
    EXPECT_NE(a->fingerprint, c->fingerprint);
}

TEST(LibraryScopedStableID, ScopesContentToTheNormalisedRoot) {
    const std::string fp = "d81f071308440c4d5389544bee908bc15441b51a989c9c1d2af6599e072559ff";
    std::string id = libraryScopedStableID("D:\\Videos", fp);
    EXPECT_EQ(id, "57b4c4b19b20964099d6e9ba611e0eb6a5f5cbb319796b0fb423830a7d4701f3");
    // The unique code is "VID-" followed by the first twelve characters of the id in upper case;
    // shorter ids, as the "ab" case shows, are used whole.
    EXPECT_EQ(uniqueCodeForStableID(id), "VID-57B4C4B19B20");
    EXPECT_EQ(uniqueCodeForStableID("3fa9c0e1b2d4a7f0"), "VID-3FA9C0E1B2D4");
    EXPECT_EQ(uniqueCodeForStableID("ab"), "VID-AB");
    // Surrounding spaces and a trailing slash are dropped from the root before it scopes the id,
    // so both spellings give one id.
    EXPECT_EQ(libraryScopedStableID(" /lib/ ", fp), libraryScopedStableID("/lib", fp));
    EXPECT_NE(libraryScopedStableID("/lib", fp), libraryScopedStableID("/other", fp));
    // Without a root the fingerprint itself is the id; a blank fingerprint yields an empty id
    // whatever the root.
    EXPECT_EQ(libraryScopedStableID("", fp), fp);
    EXPECT_EQ(libraryScopedStableID("/lib", "  "), "");
}

TEST(DecideIncrementalScan, UnchangedKnownOrNew) {
    LibraryScanVideoIndex index;
    auto rec = std::make_shared<ScanLibraryVideoRecord>();
    rec->stableID = "s1";
    rec->currentPath = "/lib/a.mp4";
    rec->fileSize = 10;
    rec->modTime = at("2024-01-01T00:00:00Z");
    rememberScanVideo(index, rec, "/lib/a.mp4");
    struct Case {
        const char* name;
        std::string path;
        int64_t size;
        const char* mod;
        std::string stableID;
        ScanDecision want;
    };
    // Path, size and modification instant must all match for Unchanged, and another zone naming
    // the same instant still matches. Failing that, a non-blank stable id already in the index
    // gives KnownContent. A blank or unknown id gives NewOrChanged.
    for (const auto& tc : std::vector<Case>{
             {"same path size and time", "/lib/a.mp4", 10, "2024-01-01T00:00:00Z", "", ScanDecision::Unchanged},
             {"same instant in another zone", "/lib/a.mp4", 10, "2024-01-01T08:00:00+08:00", "",
              ScanDecision::Unchanged},
             {"new size, no id yet", "/lib/a.mp4", 11, "2024-01-01T00:00:00Z", "", ScanDecision::NewOrChanged},
             {"new time, known id", "/lib/a.mp4", 10, "2024-01-02T00:00:00Z", "s1", ScanDecision::KnownContent},
             {"other path, known id", "/lib/b.mp4", 10, "2024-01-01T00:00:00Z", "s1", ScanDecision::KnownContent},
             {"blank id", "/lib/b.mp4", 10, "2024-01-01T00:00:00Z", "  ", ScanDecision::NewOrChanged},
             {"unknown id", "/lib/b.mp4", 10, "2024-01-01T00:00:00Z", "s2", ScanDecision::NewOrChanged},
         }) {
        auto d = decideIncrementalScan(index, tc.path, tc.size, at(tc.mod), tc.stableID);
        EXPECT_EQ(d.decision, tc.want) << tc.name;
        // A record is returned exactly when the decision is not NewOrChanged.
        EXPECT_EQ(d.video != nullptr, tc.want != ScanDecision::NewOrChanged) << tc.name;
    }
}

TEST(RememberScanVideo, MovesTheRecordToItsNewPath) {
    LibraryScanVideoIndex index;
    auto rec = std::make_shared<ScanLibraryVideoRecord>();
    rec->stableID = "s1";
    rememberScanVideo(index, rec, "/lib/a.mp4");
    // Remembering the same record under a second path drops the old path key and rewrites the
    // record's current path.
    rememberScanVideo(index, rec, "/lib/b.mp4");
    EXPECT_EQ(index.byPath.count("/lib/a.mp4"), 0u);
    EXPECT_EQ(index.byPath.at("/lib/b.mp4"), rec);
    EXPECT_EQ(index.byStableID.at("s1")->currentPath, "/lib/b.mp4");
    auto blank = std::make_shared<ScanLibraryVideoRecord>();
    // A record with no stable id is not indexed by path at all.
    rememberScanVideo(index, blank, "/lib/c.mp4");
    EXPECT_EQ(index.byPath.count("/lib/c.mp4"), 0u);
}

TEST(ShouldPreserveStableVideoPath, AnOlderOrEqualCopyLeavesTheVideoInPlace) {
    testing::TempDir dir;
    scan_test::writeFile(dir / "stored.mp4", "x");
    // This folder is named like a video so that the case below shows a directory never counts as
    // the stored file.
    std::filesystem::create_directories(dir / "folder.mp4");
    const Time stored = at("2024-01-02T00:00:00Z");
    struct Case {
        const char* name;
        std::string storedPath;
        std::string found;
        const char* foundCreated;
        bool want;
    };
    // Only an existing regular file at a stored path different from the found one, with a found
    // creation time no later than the stored one, keeps the video in place.
    for (const auto& tc : std::vector<Case>{
             {"older copy", dir / "stored.mp4", dir / "copy.mp4", "2024-01-01T00:00:00Z", true},
             {"equal copy", dir / "stored.mp4", dir / "copy.mp4", "2024-01-02T00:00:00Z", true},
             {"newer copy", dir / "stored.mp4", dir / "copy.mp4", "2024-01-03T00:00:00Z", false},
             {"same path", dir / "stored.mp4", dir / "stored.mp4", "2024-01-01T00:00:00Z", false},
             {"stored file gone", dir / "gone.mp4", dir / "copy.mp4", "2024-01-01T00:00:00Z", false},
             {"stored path a folder", dir / "folder.mp4", dir / "copy.mp4", "2024-01-01T00:00:00Z", false},
             {"blank stored path", " ", dir / "copy.mp4", "2024-01-01T00:00:00Z", false},
         }) {
        ScanLibraryVideoRecord rec;
        rec.currentPath = tc.storedPath;
        rec.modTime = stored;  // the creation time falls back to it
        EXPECT_EQ(shouldPreserveStableVideoPath(&rec, tc.found, at(tc.foundCreated)), tc.want) << tc.name;
    }
    // Without a stored record nothing is preserved.
    EXPECT_FALSE(shouldPreserveStableVideoPath(nullptr, dir / "copy.mp4", stored));
}

}  // namespace
}  // namespace selvane::scan
