// Pieces shared by the library store files (library_listing.cpp,
// library_scan_bookkeeping.cpp, library_ownership.cpp,
// library_preferences.cpp, library_deletion.cpp); not for other folders.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "core/error.hpp"
#include "core/json.hpp"
#include "core/time.hpp"
#include "store/db.hpp"
#include "store/library_store.hpp"
#include "store/row_reader.hpp"

namespace selvane::store {

// The stored form of a library time stamp.
inline std::string libraryStamp(const Time& t) { return t.utc().rfc3339Nano(); }

// "library not found: <root>"
inline Error libraryNotFound(std::string_view root) {
    return Error(fmt::format("library not found: {}", root), &kErrLibraryNotFound);
}

// Stored thumbnail mode number <-> name; unknown numbers and names are "grid" (1).
std::string thumbnailModeName(int64_t mode);
int64_t thumbnailModeNumber(std::string_view name);

json::value idListJSON(const std::vector<int64_t>& ids);

// One column of the library row at path; nullopt when there is no row.
// column is a constant of the library store, never user input.
template <class T>
Result<std::optional<T>> readLibraryColumn(Conn& c, const std::string& path, std::string_view column,
                                           std::string_view context) {
    return oneValue<T>(c, fmt::format("SELECT {} FROM libraries WHERE root_path = ?", column), {path}, context);
}

}  // namespace selvane::store
