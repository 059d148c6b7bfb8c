// The library of an object of the store's tables, for the ownership checks
// (a person's is the persons folder's). Finding nothing is no error: the
// result is then empty.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "store/db.hpp"

namespace selvane::store {

// The library of the present (not missing, not quarantined) video with the
// trimmed code; "read library for video <code>: <cause>".
Result<std::optional<std::string>> lookupVideoLibraryPath(Conn& c, std::string_view videoCode);
// The same row's library and file path in one read, for a route that needs
// the file once the library's owner is checked; same error text.
struct VideoPlace {
    std::string libraryPath;
    std::string currentPath;
};
Result<std::optional<VideoPlace>> lookupVideoPlace(Conn& c, std::string_view videoCode);
// "read library for tag group <id>: <cause>".
Result<std::optional<std::string>> lookupTagGroupLibraryPath(Conn& c, int64_t groupID);
// The library of the tag's group; "read library for tag <id>: <cause>".
Result<std::optional<std::string>> lookupTagLibraryPath(Conn& c, int64_t tagID);

}  // namespace selvane::store
