/*
 * Checks that the video filter parsers accept only the exact values the filters offer, and that
 * every other value yields the default. Also checks that compactSortedStrings trims each string,
 * drops blanks and removes only adjacent repeats.
 */
#include <gtest/gtest.h>

#include "store/video_filter_parse.hpp"
#include "store/compact_strings.hpp"

namespace selvane::store {
namespace {

TEST(VideoFilterParsers, OnlyOfferedStepsCount) {
    EXPECT_EQ(normalizeVideoFilterComparison(" GT "), "gt");
    // A blank comparison, or one not offered such as "gte", falls back to "lt".
    EXPECT_EQ(normalizeVideoFilterComparison(""), "lt");
    EXPECT_EQ(normalizeVideoFilterComparison("gte"), "lt");

    struct Case {
        const char* in;
        int64_t size;
        int duration;
        int resolution;
    };
    // Each input is fed to all three parsers, and only the parser that offers that exact value
    // accepts it. For example, "900" and "209715200" are accepted by none, "+10800" is a duration,
    // and "-240" is rejected everywhere.
    for (auto c : {Case{"104857600", 104857600, 0, 0}, Case{" 3221225472 ", 3221225472, 0, 0},
                   Case{"209715200", 0, 0, 0}, Case{"600", 0, 600, 0}, Case{"+10800", 0, 10800, 0},
                   Case{"900", 0, 0, 0}, Case{"1080", 0, 0, 1080}, Case{"2160", 0, 0, 2160}, Case{"-240", 0, 0, 0},
                   Case{"abc", 0, 0, 0}, Case{"", 0, 0, 0}}) {
        EXPECT_EQ(parseVideoFileSizeFilter(c.in), c.size) << c.in;
        EXPECT_EQ(parseVideoDurationFilter(c.in), c.duration) << c.in;
        EXPECT_EQ(parseVideoResolutionFilter(c.in), c.resolution) << c.in;
    }
}

TEST(CompactSortedStrings, DropsBlanksAndAdjacentRepeats) {
    // After trimming, the final "a" is kept because it is not adjacent to the earlier "a".
    EXPECT_EQ(compactSortedStrings({" a", "a ", "", "b", "  ", "b", "a"}), (std::vector<std::string>{"a", "b", "a"}));
    EXPECT_TRUE(compactSortedStrings({}).empty());
}

}  // namespace
}  // namespace selvane::store
