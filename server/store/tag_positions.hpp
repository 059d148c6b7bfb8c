// Sort-index reads and writes shared by the tag writers: the next index of a
// list, the ids of a list, and rewriting a list's indexes to 1..n. Table and
// column names are the callers' fixed literals, never request text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "store/db.hpp"
#include "store/row_reader.hpp"

namespace selvane::store {

// Highest sort_index of the rows whose `column` equals key, plus one; 1 for none.
Result<int64_t> nextSortIndex(store::Conn& c, std::string_view table, std::string_view column, store::SqlArg key,
                              std::string_view context);

// The first column of every row as ids.
Result<std::vector<int64_t>> readIDs(store::Conn& c, const std::string& sql, store::SqlArg key,
                                     const store::RowContexts& contexts);

// Gives ids[k] sort_index k+1 and updated_at stamp, every row written;
// a failure is wrapped with contextFormat filled with the row's id.
Status writePositions(store::Conn& c, std::string_view table, const std::vector<int64_t>& ids,
                      const std::string& stamp, std::string_view contextFormat);

// Sets the group's updated_at.
Status touchGroup(store::Conn& c, int64_t groupID, const std::string& stamp, std::string_view context);

}  // namespace selvane::store
