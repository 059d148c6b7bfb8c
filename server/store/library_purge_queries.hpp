// The reads a library purge makes before it deletes anything: the libraries
// left without an owner, and the subtitle folders of a library's videos
// (read first, since the rows that name them go with the library).
#pragma once

#include <set>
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

// What the rows say should exist of the GIF, clip and merge outputs: every
// GIF row's file, every clip row's file and the output of every clip job not
// yet done, and every library root.
struct StoredMediaOutputs {
    std::set<std::string> gifPaths;
    std::set<std::string> clipPaths;
    std::vector<std::string> libraryRoots;
};
Result<StoredMediaOutputs> listStoredMediaOutputs(Conn& c);

}  // namespace selvane::store
