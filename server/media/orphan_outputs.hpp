// The start-up sweep of media outputs that no row accounts for: a GIF or
// clip file a cut-off run wrote before its row, a temporary file of a run
// that never finished, the merged videos of a library that no longer exists.
// It runs before any job is resumed, so nothing it removes is being written.
#pragma once

#include <cstdint>
#include <string>

#include "core/error.hpp"

namespace selvane::store {
class Db;
}

namespace selvane::media {

// Removes, under the thumbnails folder: files in gifs/<id>/ other than a GIF
// row's file and its still; files in clips/<id>/ other than a clip row's file
// or the output of a clip job not yet done; folders in merged-clips/ of no
// library; temporary merge outputs. Links are removed, never followed.
// Returns how many files and folders went.
Result<int64_t> removeOrphanedMediaOutputs(store::Db& db, const std::string& thumbsDir);

}  // namespace selvane::media
