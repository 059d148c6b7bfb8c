/*
 * Turns filter texts from the video list requests into the thresholds the lists apply. Each parser
 * reads an integer and keeps it only when it equals one of six fixed steps, returning 0 otherwise;
 * the comparison falls back to "lt".
 */
#include "store/video_filter_parse.hpp"

#include <algorithm>
#include <array>

#include "core/text.hpp"

namespace selvane::store {

namespace {

// A linear search, which is enough for the six-entry tables below.
template <size_t N>
bool oneOf(const std::array<int64_t, N>& allowed, int64_t v) {
    return std::find(allowed.begin(), allowed.end(), v) != allowed.end();
}

}  // namespace

std::string normalizeVideoFilterComparison(std::string_view text) {
    return toLower(trimView(text)) == "gt" ? "gt" : "lt";
}

int64_t parseVideoFileSizeFilter(std::string_view text) {
    static constexpr std::array<int64_t, 6> kAllowed{104857600, 314572800, 524288000,
                                                      1073741824, 2147483648, 3221225472};
    // For example, "1073741824" is kept, while "1000000000" is not a step and returns 0, as does
    // text that does not parse.
    int64_t v = parseInt64WithFallback(text, 0);
    return oneOf(kAllowed, v) ? v : 0;
}

int parseVideoDurationFilter(std::string_view text) {
    static constexpr std::array<int64_t, 6> kAllowed{600, 1200, 1800, 3600, 7200, 10800};
    // "45" parses but is not a step, so it gives 0 and the list is not filtered.
    int64_t v = parsePositiveInt(text, 0);
    return oneOf(kAllowed, v) ? static_cast<int>(v) : 0;
}

int parseVideoResolutionFilter(std::string_view text) {
    static constexpr std::array<int64_t, 6> kAllowed{240, 480, 720, 1080, 1440, 2160};
    int64_t v = parsePositiveInt(text, 0);
    return oneOf(kAllowed, v) ? static_cast<int>(v) : 0;
}

}  // namespace selvane::store
