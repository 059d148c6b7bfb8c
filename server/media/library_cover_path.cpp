// Cover paths: SHA-1 of the library path names the file so that the folder
// shows which library a cover belongs to without a lookup.
#include "media/library_cover_path.hpp"

#include <openssl/evp.h>

#include <fmt/format.h>

#include "core/text.hpp"
#include "http/content_sniff.hpp"

namespace selvane::media {

std::string libraryThumbnailRelativePath(std::string_view libraryPath, std::string_view extension, const Time& at) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(libraryPath.data(), libraryPath.size(), digest, &n, EVP_sha1(), nullptr);
    std::string hash = hexEncode(digest, n).substr(0, 12);
    return fmt::format("library-covers/{}-{}{}", hash, at.unixNanos(), extension);
}

std::optional<std::string> thumbnailExtensionForContentType(std::string_view contentType) {
    std::string type = toLower(trim(contentType));
    if (type == "image/gif") return ".gif";
    if (type == "image/png") return ".png";
    if (type == "image/jpeg") return ".jpg";
    if (type == "image/webp") return ".webp";
    return std::nullopt;
}

std::optional<std::string> uploadedImageExtension(std::string_view bytes) {
    return thumbnailExtensionForContentType(http::sniffImageContentType(bytes));
}

}  // namespace selvane::media
