// The tag groups of each library and the tags of each group: creation,
// renaming, deletion, reordering and the listing a page shows. Display order
// is sort_index, then id. Every writer that hands out or rewrites sort
// indexes (create, delete, reorder) runs in one immediate transaction, so
// two edits of one library at once never leave duplicate or missing
// indexes; after a delete or reorder the touched list is 1..n again.
// Names are stored as passed (callers trim and refuse empty ones) and
// ownership is the caller's check. The start-up renumbering of every
// library is normalizeTagSortOrder / normalizeTagGroupSortOrder (tag_order.hpp).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"
#include "core/time.hpp"
#include "store/db.hpp"

namespace selvane::store {

struct tagRecord {
    int64_t id = 0;
    int64_t groupID = 0;
    std::string name;
    int64_t sortIndex = 0;

    json::object toJSON() const;
};

struct tagGroupRecord {
    int64_t id = 0;
    std::string name;
    int64_t sortIndex = 0;
    std::vector<tagRecord> tags;  // display order; [] in JSON when empty

    json::object toJSON() const;
};

struct CreatedTag {
    int64_t id = 0;
    int64_t sortIndex = 0;
};

// "library path is required", libraryExists' error, "library not found: <path>",
// or the constraint error inside "create tag group <name> for <path>: <cause>".
Status createTagGroup(store::Db& db, std::string_view libraryPath, std::string_view name, const Time& now);
// "tag group not found: <id>" when no row matches; the same name is success.
Status renameTagGroup(store::Conn& c, int64_t groupID, std::string_view name, const Time& now);
// Removes the group (its tags and video assignments by cascade) and renumbers
// the library's other groups; returns the deleted group's name.
Result<std::string> deleteTagGroup(store::Db& db, int64_t groupID, const Time& now);
// ids must name the library's whole set of groups once each; ids not above 0
// and repeats are dropped first.
Status reorderTagGroups(store::Db& db, std::string_view libraryPath, const std::vector<int64_t>& groupIDs,
                        const Time& now);

Result<CreatedTag> createTag(store::Db& db, int64_t groupID, std::string_view name, const Time& now);
Status renameTag(store::Conn& c, int64_t tagID, std::string_view name, const Time& now);
Result<std::string> deleteTag(store::Db& db, int64_t tagID, const Time& now);
// ids must name the group's whole set of tags, as sent: a repeat is refused.
Status reorderTags(store::Db& db, int64_t groupID, const std::vector<int64_t>& tagIDs, const Time& now);

// The library's groups with their tags, in display order, from one query;
// empty for a blank path (no query) or an unknown library.
Result<std::vector<tagGroupRecord>> listTagGroups(store::Conn& c, std::string_view libraryPath);

}  // namespace selvane::store
