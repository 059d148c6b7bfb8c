// The reads a library purge makes before it deletes anything: the libraries
// left without an owner, and the subtitle folders of a library's videos
// (read first, since the rows that name them go with the library).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "store/db.hpp"

namespace selvane::store {

// Roots of the libraries whose user_id is 0 or below, ascending.
Result<std::vector<std::string>> listLegacyUnownedLibraryPaths(Conn& c);
// "subtitles/<stable id>" for every distinct non-blank stable id of the
// library's videos (library path trimmed), ascending.
Result<std::vector<std::string>> subtitleLibraryRelativeDirsByLibrary(Conn& c, std::string_view libraryPath);

}  // namespace selvane::store
