// The rows behind the folder browser: every present file of a library's
// videos with the few values of its video that a folder page shows. The
// tree itself is built above the store from these rows.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/time.hpp"
#include "store/db.hpp"

namespace selvane::store {

struct FolderBrowserVideoEntry {
    std::string uniqueCode;
    std::string fileName;
    std::string currentPath;
    std::string libraryPath;
    int64_t fileSize = 0;
    double durationSeconds = 0;
    int64_t bitRate = 0;
    Time updatedAt;
};

// Files not marked missing whose video has no quarantine record for its own
// path, by current path then file name (both without letter case), then row
// id. A blank root loads nothing. Errors: "query folder browser videos:
// <cause>", "scan folder browser video row: <cause>", "iterate folder
// browser videos: <cause>".
Result<std::vector<FolderBrowserVideoEntry>> listFolderBrowserVideoEntries(Conn& c, std::string_view libraryPath);

}  // namespace selvane::store
