// POST /api/libraries/thumbnail: a library's own cover picture, uploaded as
// a multipart form (text field "path", file field "thumbnail"). The picture
// is stored under the thumbnails folder with a new name on every upload; the
// previous custom cover is removed only after the new one is recorded, so a
// failed upload leaves the old cover in place.
#pragma once

#include <cstddef>
#include <cstdint>

#include "app/app_fwd.hpp"
#include "http/request.hpp"

namespace selvane::library {

// The form parser's memory budget; larger file parts go to temporary files.
inline constexpr int64_t kCoverFormMemoryBudget = 9 << 20;
// The largest accepted picture; it is read through one byte more.
inline constexpr size_t kCoverMaxBytes = 8 << 20;
// The largest form body read at all: the picture limit with room for the
// other field and the form's own framing. Larger bodies are refused before
// they reach the disk.
inline constexpr int64_t kCoverFormMaxBody = 16 << 20;

void handleLibraryThumbnailUpload(app::App& app, http::Request& r, http::ResponseWriter& w);

}  // namespace selvane::library
