// Copying a tag group into another library, the one tag a video carries in
// each group (assign, clear) and whether a present video exists. A present
// video is not missing and not quarantined. Ownership is the caller's check;
// these test only that objects lie in the same library. The tags of a video
// are listed by store::listVideoTagAssignments, the library of a video,
// group or tag by store's owner look-ups.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/time.hpp"
#include "store/db.hpp"

namespace selvane::store {

// Copies the group and its tag names (indexes 1..n in display order) to the
// end of the target library's groups, in one immediate transaction; no video
// assignment is copied. Returns the group's name. A name the target already
// uses fails inside "copy tag group <name> to <target>: <cause>" and writes nothing.
Result<std::string> copyTagGroupToLibrary(store::Db& db, int64_t groupID, std::string_view targetPath,
                                          const Time& now);

// Puts the tag on the video, replacing the video's tag of the same group
// (created_at stays as first written). The tag's library must be the video's.
Status assignVideoTag(store::Conn& c, std::string_view videoCode, int64_t tagID, const Time& now);

// Removes the video's tag of the group; none there is success.
Status clearVideoTag(store::Conn& c, std::string_view videoCode, int64_t groupID);

// Whether a present video with the trimmed code exists.
Result<bool> presentVideoExists(store::Conn& c, std::string_view videoCode);

}  // namespace selvane::store
