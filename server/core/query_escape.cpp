// Query value escaping; see query_escape.hpp.
#include "core/query_escape.hpp"

namespace selvane {

// Works byte by byte, so a multi-byte UTF-8 character becomes one "%XX" per byte; for example "a
// b/é" gives "a+b%2F%C3%A9".
std::string queryEscape(std::string_view s) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char b : s) {
        bool plain = (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || b == '-' ||
                     b == '_' || b == '.' || b == '~';
        if (plain) {
            out += char(b);
        } else if (b == ' ') {
            out += '+';
        } else {
            out += '%';
            // High nibble first: byte 0x2F adds '2' then 'F'.
            out += kHex[b >> 4];
            out += kHex[b & 15];
        }
    }
    return out;
}

}  // namespace selvane
