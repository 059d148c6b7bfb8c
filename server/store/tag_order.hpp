// Renumbering of tag and tag group positions to 1, 2, 3 ... within their
// group or library; run at every start.
#pragma once

#include "store/db.hpp"

namespace selvane::store {

// Tags of every group, in the order: positive sort_index first, sort_index,
// name (case-insensitive), id. Writes only rows whose index changes.
Status normalizeTagSortOrder(Db& db);

// The same for the tag groups of every library.
Status normalizeTagGroupSortOrder(Db& db);

}  // namespace selvane::store
