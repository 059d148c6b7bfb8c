/*
 * Checks detectMP4TailMoov, which walks a file's top-level MP4 boxes and answers true when an mdat
 * box comes before the first moov. The helpers build big-endian box headers and write them to a
 * temporary file. The table test requires every case, even empty or non-MP4 bytes, to give a value
 * rather than an error. A missing path is the one expected error, and two FFmpeg-made files check
 * the answer on real output.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "core/process.hpp"
#include "media/mp4_fast_start.hpp"
#include "support/test_util.hpp"

using namespace selvane;
using namespace selvane::media;

namespace {

// Emits v most significant byte first, the order MP4 box sizes use; each char keeps the low 8 bits
// of its shift, so 16 becomes 00 00 00 10.
std::string be32(uint32_t v) {
    return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
}

// High word first, so 24 becomes seven zero bytes then 0x18; this fills the 64-bit size that
// follows a 32-bit size of 1.
std::string be64(uint64_t v) { return be32(uint32_t(v >> 32)) + be32(uint32_t(v)); }

// A box of `size` bytes (header included) whose body is zeros.
std::string box(const std::string& type, uint32_t size = 16) {
    // The type is appended as given, so callers pass exactly four characters to keep the header at
    // eight bytes; a size of 8 or less writes no body.
    return be32(size) + type + std::string(size > 8 ? size - 8 : 0, '\0');
}

std::string writeFile(const selvane::testing::TempDir& dir, const std::string& name, const std::string& bytes) {
    std::string path = dir / name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
}

TEST(MP4FastStart, TopLevelBoxOrderDecides) {
    std::string sixtyFour;
    // Sixty-four 16-byte boxes, an mdat then 63 free, 1024 bytes in all, probe how many top-level
    // boxes the walk visits: moov as box 64 is found, as box 65 it is not.
    for (int i = 0; i < 64; ++i) sixtyFour += box(i == 0 ? "mdat" : "free");
    // The expected answers show that a size below 8, a 64-bit size with its top bit set, or a
    // truncated header stops the walk with false, and that a size of 0 ends the walk, so boxes
    // after it are never read.
    struct Case {
        std::string name;
        std::string bytes;
        bool want;
    } cases[] = {
        {"empty", "", false},
        {"seven bytes", std::string(7, 'x'), false},
        {"ftyp mdat moov", box("ftyp") + box("mdat") + box("moov"), true},
        {"ftyp moov mdat", box("ftyp") + box("moov") + box("mdat"), false},
        {"moov mdat moov", box("moov") + box("mdat") + box("moov"), false},
        {"mdat without moov", box("ftyp") + box("mdat"), false},
        {"type case matters", box("MDAT") + box("moov"), false},
        // A 64-bit size that claims gigabytes: the walk jumps past the end.
        {"huge mdat, nothing after", be32(1) + "mdat" + be64(5'000'000'000ULL) + std::string(8, '\0'), false},
        {"size 64 bit skipped", be32(1) + "mdat" + be64(24) + std::string(8, '\0') + box("moov"), true},
        {"size 0 runs to the end", box("ftyp") + be32(0) + "free" + box("mdat") + box("moov"), false},
        {"size 0 after both", box("mdat") + box("moov") + be32(0) + "free", true},
        {"size below its header", box("ftyp") + be32(4) + "mdat" + box("moov"), false},
        {"64-bit size with top bit", be32(1) + "mdat" + be64(0x8000000000000000ULL) + box("moov"), false},
        {"moov as the 65th box", sixtyFour + box("moov"), false},
        {"moov as the 64th box", sixtyFour.substr(0, 63 * 16) + box("moov"), true},
        {"truncated header", box("mdat") + std::string("\0\0\0\x10mo", 6), false},
        {"other format", std::string("GIF89a") + std::string(100, '\x01'), false},
    };
    selvane::testing::TempDir dir;
    for (const auto& c : cases) {
        auto got = detectMP4TailMoov(writeFile(dir, "f.mp4", c.bytes));
        // The streamed message is evaluated only when the assertion fails, so got.error() is read
        // only when there really is an error.
        ASSERT_TRUE(got) << c.name << ": " << got.error().message();
        EXPECT_EQ(*got, c.want) << c.name;
    }
}

TEST(MP4FastStart, MissingFileIsAnError) {
    auto got = detectMP4TailMoov("/nonexistent/dir/v.mp4");
    ASSERT_FALSE(got);
    // The error must carry the path, so a failure points at its file.
    EXPECT_NE(got.error().message().find("/nonexistent/dir/v.mp4"), std::string::npos) << got.error().message();
}

// Needs ffmpeg with the lavfi test source runnable under that name.
TEST(MP4FastStart, FFmpegFilesWithAndWithoutFastStart) {
    selvane::testing::TempDir dir;
    for (bool faststart : {false, true}) {
        std::string out = dir / (faststart ? "fast.mp4" : "tail.mp4");
        std::vector<std::string> args{"-loglevel", "error", "-y", "-f", "lavfi", "-i",
                                      "testsrc=duration=1:size=320x240:rate=10", "-pix_fmt", "yuv420p"};
        // +faststart has FFmpeg place moov ahead of mdat, so the detector must answer false;
        // without it moov is written last.
        if (faststart) args.insert(args.end(), {"-movflags", "+faststart"});
        args.push_back(out);
        Command cmd = newBackgroundCommand("ffmpeg", args);
        ASSERT_TRUE(cmd.run()) << cmd.stderrText();
        auto got = detectMP4TailMoov(out);
        ASSERT_TRUE(got) << got.error().message();
        EXPECT_EQ(*got, !faststart) << out;
    }
}

}  // namespace
