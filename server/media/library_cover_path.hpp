// Where a library's own cover picture lives under the thumbnails folder, and
// which uploaded image types a cover may have. Every upload gets a new file
// name (the upload time is part of it), so a cover's address changes with
// each upload and no cached copy outlives it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/time.hpp"

namespace selvane::media {

// "library-covers/<first 12 hex digits of the SHA-1 of the path's bytes>-
// <nanoseconds since the epoch><extension>", forward slashes.
std::string libraryThumbnailRelativePath(std::string_view libraryPath, std::string_view extension, const Time& at);

// ".jpg", ".png", ".webp" or ".gif" for the four image types (compared
// trimmed and lower-cased, parameters not stripped); nullopt otherwise.
std::optional<std::string> thumbnailExtensionForContentType(std::string_view contentType);

// The extension an uploaded picture is stored under: the one of the four
// image types its first bytes are, whatever type the part declares (a
// browser may name a PNG "image/jpeg"); nullopt for bytes that are none of
// them, so nothing but a picture is stored, under the type it has.
std::optional<std::string> uploadedImageExtension(std::string_view bytes);

}  // namespace selvane::media
