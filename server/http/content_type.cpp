// Content types: a table of the extensions the library and the web client
// serve, and a sniffer for the rest that looks at markup, well-known
// signatures and whether the bytes read as text.
#include "http/content_type.hpp"

#include <cstdint>
#include <map>

#include "core/text.hpp"
#include "http/content_sniff.hpp"

namespace selvane::http {
namespace {

// Drops trailing slashes but keeps at least one character, then takes what follows the last slash.
// "a/b.js/" gives "b.js", and "/" gives "".
std::string_view baseName(std::string_view p) {
    while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
    auto slash = p.rfind('/');
    return slash == std::string_view::npos ? p : p.substr(slash + 1);
}

}  // namespace

// The extension is taken from the last dot of the base name, so a dot in a folder name
// ("v1.2/readme") gives no extension. It is lower-cased before lookup, so "Movie.MP4" maps to
// video/mp4. A name ending in a dot looks up "." and finds nothing.
std::string contentTypeByExtension(std::string_view name) {
    // A function-local static, built on the first call. Its keys are all lower case, which is why
    // the looked-up suffix is lower-cased.
    static const std::map<std::string, std::string, std::less<>> types = {
        {".avif", "image/avif"},
        {".bmp", "image/bmp"},
        {".css", "text/css; charset=utf-8"},
        {".gif", "image/gif"},
        {".htm", "text/html; charset=utf-8"},
        {".html", "text/html; charset=utf-8"},
        {".ico", "image/vnd.microsoft.icon"},
        {".jpeg", "image/jpeg"},
        {".jpg", "image/jpeg"},
        {".js", "text/javascript; charset=utf-8"},
        {".json", "application/json"},
        {".m4a", "audio/mp4"},
        {".m4v", "video/x-m4v"},
        {".map", "application/json"},
        {".mjs", "text/javascript; charset=utf-8"},
        {".mkv", "video/x-matroska"},
        {".mov", "video/quicktime"},
        {".mp3", "audio/mpeg"},
        {".mp4", "video/mp4"},
        {".otf", "font/otf"},
        {".pdf", "application/pdf"},
        {".png", "image/png"},
        {".srt", "application/x-subrip"},
        {".svg", "image/svg+xml"},
        {".ttf", "font/ttf"},
        {".txt", "text/plain; charset=utf-8"},
        {".vtt", "text/vtt; charset=utf-8"},
        {".wasm", "application/wasm"},
        {".wav", "audio/x-wav"},
        {".webm", "video/webm"},
        {".webp", "image/webp"},
        {".woff", "font/woff"},
        {".woff2", "font/woff2"},
        {".xml", "text/xml; charset=utf-8"},
    };
    auto base = baseName(name);
    auto dot = base.rfind('.');
    if (dot == std::string_view::npos) return {};
    auto it = types.find(toLower(base.substr(dot)));
    return it == types.end() ? std::string() : it->second;
}

// Checks run in a fixed order and the first hit returns: markup tags, the XML declaration, the
// exact prefixes, the image patterns, the media and archive prefixes, RIFF/FORM containers, and
// the MP4 brand scan. Last comes the text-or-binary test.
std::string detectContentType(std::string_view data) {
    data = data.substr(0, 512);
    // has(sig, at) is true only when all of sig fits at offset at, so input that is too short
    // never matches a cut-off signature.
    auto has = [&](std::string_view sig, size_t at = 0) { return data.size() >= at + sig.size() && data.substr(at, sig.size()) == sig; };
    // Markup, after leading white space, compared without letter case.
    size_t ws = 0;
    while (ws < data.size() && (data[ws] == '\t' || data[ws] == '\n' || data[ws] == '\x0C' || data[ws] == '\r' || data[ws] == ' '))
        ++ws;
    std::string_view rest = data.substr(ws);
    // A tag counts only when a space or '>' follows it. "<BR>" and "<a href" are HTML, "<Bold" is
    // not, and input that is exactly "<html" with nothing after it is not HTML either.
    for (std::string_view sig : {"<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT",
                                 "<TABLE", "<A", "<STYLE", "<TITLE", "<B", "<BODY", "<BR", "<P", "<!--"}) {
        if (rest.size() > sig.size() && equalFold(rest.substr(0, sig.size()), sig) &&
            (rest[sig.size()] == ' ' || rest[sig.size()] == '>'))
            return "text/html; charset=utf-8";
    }
    // Unlike the tags above, this prefix is compared with letter case and needs no terminating
    // byte.
    if (startsWith(rest, "<?xml")) return "text/xml; charset=utf-8";
    struct Sig {
        std::string_view prefix;
        const char* type;
    };
    static const Sig exact[] = {
        {"%PDF-", "application/pdf"},
        {"%!PS-Adobe-", "application/postscript"},
        {std::string_view("\xFE\xFF", 2), "text/plain; charset=utf-16be"},
        {std::string_view("\xFF\xFE", 2), "text/plain; charset=utf-16le"},
        {"\xEF\xBB\xBF", "text/plain; charset=utf-8"},
    };
    for (const auto& s : exact)
        if (has(s.prefix)) return s.type;
    if (auto image = sniffImageContentType(data); !image.empty()) return image;
    // The entries built as std::string_view(..., n) carry zero bytes. Converting a plain literal
    // would stop at the first zero and shorten the signature.
    static const Sig media[] = {
        {"ID3", "audio/mpeg"},
        {std::string_view("OggS\x00", 5), "application/ogg"},
        {std::string_view("MThd\x00\x00\x00\x06", 8), "audio/midi"},
        {"\x1A\x45\xDF\xA3", "video/webm"},
        {"wOFF", "font/woff"},
        {"wOF2", "font/woff2"},
        {"\x1F\x8B\x08", "application/x-gzip"},
        {"PK\x03\x04", "application/zip"},
        {std::string_view("Rar!\x1A\x07\x00", 7), "application/x-rar-compressed"},
        {std::string_view("Rar!\x1A\x07\x01\x00", 8), "application/x-rar-compressed"},
        {std::string_view("\x00\x61\x73\x6D", 4), "application/wasm"},
    };
    for (const auto& s : media)
        if (has(s.prefix)) return s.type;
    // The four bytes between the container tag and the form type at offset 8 are a size, and they
    // are not checked.
    if (has("RIFF") && has("AVI ", 8)) return "video/avi";
    if (has("RIFF") && has("WAVE", 8)) return "audio/wave";
    if (has("FORM") && has("AIFF", 8)) return "audio/aiff";
    // Bytes 0 to 3 are a big-endian box size and "ftyp" sits at offset 4. Each four-byte slot
    // inside the box is checked for a brand starting with "mp4". Example: a size of 24 checks
    // offsets 8, 16 and 20. A size that is not a multiple of four, or is larger than the data
    // read, skips the scan.
    if (data.size() >= 12 && has("ftyp", 4)) {
        uint32_t box = (uint8_t(data[0]) << 24) | (uint8_t(data[1]) << 16) | (uint8_t(data[2]) << 8) | uint8_t(data[3]);
        if (box % 4 == 0 && data.size() >= box) {
            for (size_t st = 8; st + 3 <= box; st += 4) {
                if (st == 12) continue;  // the minor version
                if (data.substr(st, 3) == "mp4") return "video/mp4";
            }
        }
    }
    // Any byte in these control ranges makes the data binary. Tab, line feed, form feed, carriage
    // return, 0x1B and every byte from 0x20 up pass as text. Empty input also ends as text/plain.
    for (unsigned char c : data) {
        if (c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F))
            return "application/octet-stream";
    }
    return "text/plain; charset=utf-8";
}

}  // namespace selvane::http
