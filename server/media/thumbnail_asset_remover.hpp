// Removes one file below the thumbnails directory, named by a path relative
// to it as the database stores it. Paths come from rows and child-process
// output, so they are confined: an absolute path, one that climbs out with
// "..", or one whose folder resolves (through links) outside the thumbnails
// directory is refused and nothing is removed.
#pragma once

#include <string>
#include <string_view>

#include "core/error.hpp"

namespace selvane::media {

// Errors: "refuse thumbnail asset path %q: outside the thumbnails directory";
// a missing file gives an error that is(kErrNotExist).
Status removeThumbnailAsset(std::string_view thumbnailsDir, std::string_view relativePath);

}  // namespace selvane::media
