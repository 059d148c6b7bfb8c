// Image patterns of the standard sniffing table. Each pattern is a byte
// prefix with a mask; only WebP masks bytes (the RIFF chunk size).
#include "http/content_sniff.hpp"

namespace selvane::http {
namespace {

// Each table entry has a mask of the same length as its pattern. A head byte matches when the byte
// ANDed with its mask byte equals the pattern byte.
struct ImagePattern {
    std::string_view pattern;
    std::string_view mask;
    const char* type;
};

using namespace std::string_view_literals;

const ImagePattern kImagePatterns[] = {
    {"\x00\x00\x01\x00"sv, "\xFF\xFF\xFF\xFF"sv, "image/x-icon"},
    {"\x00\x00\x02\x00"sv, "\xFF\xFF\xFF\xFF"sv, "image/x-icon"},
    {"BM"sv, "\xFF\xFF"sv, "image/bmp"},
    {"GIF87a"sv, "\xFF\xFF\xFF\xFF\xFF\xFF"sv, "image/gif"},
    {"GIF89a"sv, "\xFF\xFF\xFF\xFF\xFF\xFF"sv, "image/gif"},
    {"RIFF\x00\x00\x00\x00WEBPVP"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv, "image/webp"},
    {"\x89PNG\x0D\x0A\x1A\x0A"sv, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "image/png"},
    {"\xFF\xD8\xFF"sv, "\xFF\xFF\xFF"sv, "image/jpeg"},
};

// Every pattern byte must match, and the head must be at least as long as the pattern. A zero mask
// byte accepts any input byte, because anything AND 0x00 gives 0x00, which is the pattern byte at
// those positions.
bool matches(std::string_view head, const ImagePattern& p) {
    if (head.size() < p.pattern.size()) return false;
    for (size_t i = 0; i < p.pattern.size(); ++i) {
        if ((static_cast<unsigned char>(head[i]) & static_cast<unsigned char>(p.mask[i])) !=
            static_cast<unsigned char>(p.pattern[i]))
            return false;
    }
    return true;
}

}  // namespace

// Patterns are tried in table order and the first match wins. Only the first kSniffBytes bytes
// count. A head of fewer than two bytes, shorter than every pattern, always gives "".
std::string sniffImageContentType(std::string_view head) {
    head = head.substr(0, kSniffBytes);
    for (const auto& p : kImagePatterns)
        if (matches(head, p)) return p.type;
    return {};
}

}  // namespace selvane::http
