// The thumbnail wall of a library kept in memory between requests, so that
// a page after a write costs the rows that changed rather than a read of
// every thumbnail of the library. A kept wall holds every video of the
// library with its sort keys, whether the wall shows it (present, not
// quarantined) and its thumbnails, and the orders asked for so far. Each use
// first reads, in one read transaction, the change log (wall_changes.hpp)
// since its last use and the videos it names, so a page is the one the plain
// statement gives at that moment, whichever connection or process wrote. A
// log it has fallen behind (a burst of more than 16,384 entries), a
// schema change or a first use reads the whole wall instead. The sort keys
// are SQLite's own values of the order's expressions, compared as SQLite
// compares them (storage class, then value; BINARY or NOCASE text), so ties
// fall exactly as in the statement. A search or a tag filter is not covered:
// the caller runs the statement. One mutex per library; a use holds it while
// it reads the changes and works out its page.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "core/error.hpp"
#include "store/db.hpp"
#include "store/row_reader.hpp"
#include "store/video_records.hpp"

namespace selvane::store {

// The number of thumbnails on the filter's wall; nullopt when the kept wall
// does not cover the filter or the connection's state (inside a transaction).
Result<std::optional<int64_t>> keptWallCount(Conn& c, const videoListFilter& filter, const RowContexts& ctx);

// The thumbnail ids of one page of the filter's wall in its order, the
// random one included; with a limit of 0 or less every thumbnail, whatever
// the offset. nullopt as for keptWallCount.
Result<std::optional<std::vector<int64_t>>> keptWallPage(Conn& c, const videoListFilter& filter, int64_t limit,
                                                         int64_t offset, const RowContexts& ctx);

// The page of the wall's random order (libraryThumbnailRandomOrderClause)
// over the given thumbnail ids, worked out here instead of by SQLite; nullopt
// when an id is too large for the arithmetic to match SQLite's.
std::optional<std::vector<int64_t>> randomWallPage(const std::vector<int64_t>& ids, int64_t seed, int64_t limit,
                                                   int64_t offset);

}  // namespace selvane::store
