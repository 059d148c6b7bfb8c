/*
 * Checks the low-quality playback transcode helpers against fixed inputs: the full FFmpeg argument
 * list, the parsing of FFmpeg progress times, the reader that turns progress lines into percentage
 * callbacks, and the per-run temporary output name. Each test is a table, so a new case is one
 * more row.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "media/low_playback_transcode.hpp"

using namespace selvane;
using namespace selvane::media;

namespace {

// Joining with single spaces lets one comparison check both every argument and their order; the
// escaped comma inside min() is part of the expected text.
TEST(LowPlaybackTranscode, ArgumentListInItsOrder) {
    std::string got;
    for (const auto& a : lowPlaybackArgs("in.mkv", "out.tmp.mp4")) got += (got.empty() ? "" : " ") + a;
    EXPECT_EQ(got,
              "-loglevel error -nostats -y -i in.mkv -vf scale=-2:min(360\\,ih):flags=lanczos -c:v libx264 "
              "-preset veryfast -b:v 550k -maxrate 650k -bufsize 1300k -c:a aac -b:a 48k -ar 44100 -ac 2 -sn -dn "
              "-pix_fmt yuv420p -movflags +faststart -progress pipe:1 out.tmp.mp4");
}

// Only exactly three colon-separated fields parse. Outer spaces are allowed and a leading minus
// negates the whole value, so 01:02:03 is 3600 + 120 + 3 = 3723 and -01:00:00 is -3600.
TEST(LowPlaybackTranscode, ProgressSecondsParse) {
    struct Case {
        std::string text;
        std::optional<double> want;
    } cases[] = {
        {"00:00:01.500000", 1.5},
        {" 01:02:03 ", 3723},
        {"-01:00:00", -3600},
        {"00:01", std::nullopt},
        {"00:00:00:01", std::nullopt},
        {"N/A", std::nullopt},
        {"aa:00:01", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        auto got = parseFFmpegProgressSeconds(c.text);
        EXPECT_EQ(got.has_value(), c.want.has_value()) << c.text;
        if (got && c.want) EXPECT_DOUBLE_EQ(*got, *c.want) << c.text;
    }
}

// Each case gets a fresh reader. Percentages are cut down, not rounded: 1.05 s of 10 s is still 10
// and is not reported again, 2.59 s gives 25. A zero duration reports nothing until progress=end.
TEST(LowPlaybackTranscode, ProgressLinesBecomeChangedPercentages) {
    struct Case {
        std::string name;
        double duration;
        std::vector<std::string> lines;
        std::vector<std::pair<int64_t, int64_t>> want;
    } cases[] = {
        {"percent of duration, repeats dropped",
         10,
         {"frame=1", "out_time=00:00:01.000000", "out_time=00:00:01.050000", "out_time=00:00:02.590000",
          "progress=continue"},
         {{10, 100}, {25, 100}}},
        {"past the end holds at 99 until the end line",
         10,
         {"out_time=00:00:09.990000", "out_time=00:00:12.000000", "progress=end"},
         {{99, 100}, {100, 100}}},
        {"negative time is 0", 10, {"out_time=-01:00:00.000000", "out_time=-02:00:00"}, {{0, 100}}},
        {"unknown duration reports only the end", 0, {"out_time=00:00:05.000000", "progress=end"}, {{100, 100}}},
        {"unparsable time changes nothing", 10, {"out_time=N/A", " out_time = x"}, {}},
    };
    for (const auto& c : cases) {
        std::vector<std::pair<int64_t, int64_t>> got;
        LowPlaybackProgressReader reader(c.duration, [&](int64_t cur, int64_t total) { got.emplace_back(cur, total); });
        for (const auto& l : c.lines) reader.line(l);
        EXPECT_EQ(got, c.want) << c.name;
    }
}

// A non-zero generation goes before the .tmp marker, so runs of one output never share a file.
// Only the last path part is treated as the name: the dots in a.b and x.y are ignored, and
// backslashes count as separators.
TEST(LowPlaybackTranscode, EachRunHasItsOwnTemporaryFile) {
    struct Case {
        std::string output;
        uint64_t generation;
        std::string want;
    } cases[] = {
        {"/t/transcodes/s/360p-550k.mp4", 0, "/t/transcodes/s/360p-550k.tmp.mp4"},
        {"/t/transcodes/s/360p-550k.mp4", 7, "/t/transcodes/s/360p-550k.g7.tmp.mp4"},
        {"/t/a.b/file", 0, "/t/a.b/file.tmp"},
        {"C:\\x.y\\file", 2, "C:\\x.y\\file.g2.tmp"},
    };
    for (const auto& c : cases) EXPECT_EQ(lowPlaybackTempPath(c.output, c.generation), c.want) << c.output;
}

}  // namespace
