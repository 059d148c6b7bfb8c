// Range header parsing. A range that selects no byte (a start at or past the
// end, a suffix of zero bytes, any suffix of an empty file) is left out, so
// that no Content-Range is ever written whose last byte comes before its
// first; when nothing is left the answer is 416 (or, for an empty file, the
// whole empty file).
#include "http/byte_range.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/text.hpp"
#include "http/request.hpp"

namespace selvane::http {

const ErrorKind kErrRangeNoOverlap{"invalid range: failed to overlap"};

Result<std::vector<ByteRange>> parseRange(std::string_view header, int64_t size) {
    std::vector<ByteRange> out;
    if (header.empty()) return out;
    if (!startsWith(header, "bytes=")) return fail("invalid range");
    bool noOverlap = false;
    for (const auto& partText : split(header.substr(6), ",")) {
        std::string_view part = trimHTTP(partText);
        if (part.empty()) continue;
        auto dash = part.find('-');
        if (dash == std::string_view::npos) return fail("invalid range");
        std::string_view a = trimHTTP(part.substr(0, dash)), b = trimHTTP(part.substr(dash + 1));
        ByteRange ra;
        if (a.empty()) {
            // "-N": the last N bytes.
            if (b.empty() || b[0] == '-') return fail("invalid range");
            auto n = parseInt64(b);
            if (!n || *n < 0) return fail("invalid range");
            int64_t k = std::min(*n, size);
            if (k == 0) {
                noOverlap = true;
                continue;
            }
            ra.start = size - k;
            ra.length = k;
        } else {
            auto start = parseInt64(a);
            if (!start || *start < 0) return fail("invalid range");
            if (*start >= size) {
                noOverlap = true;
                continue;
            }
            ra.start = *start;
            if (b.empty()) {
                ra.length = size - ra.start;
            } else {
                auto end = parseInt64(b);
                if (!end || ra.start > *end) return fail("invalid range");
                int64_t e = std::min(*end, size - 1);
                ra.length = e - ra.start + 1;
            }
        }
        out.push_back(ra);
    }
    if (noOverlap && out.empty()) return fail(Error(kErrRangeNoOverlap.name, &kErrRangeNoOverlap));
    return out;
}

std::string contentRange(const ByteRange& ra, int64_t size) {
    return fmt::format("bytes {}-{}/{}", ra.start, ra.start + ra.length - 1, size);
}

}  // namespace selvane::http
