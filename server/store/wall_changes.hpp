// The change log that the kept library wall (library_wall.hpp) reads.
// Triggers on the tables the wall reads append an entry to wall_changes for
// every write that can change a wall: the id of a video whose row or
// thumbnails changed, or a mark that a quarantine row changed. Being part of
// the schema, they see every writer alike: any connection of this process's
// pool, and any other process; and a reader reads the log in the same read
// transaction as the rows it names, so what it reads is one snapshot. REPLACE
// deletes rows without firing delete triggers, so the insert and update
// triggers also name the rows such a write would replace.
//
// Sequence numbers only grow: a new entry takes the largest plus one, and
// trimming (by a trigger, every 4,096 entries, to the newest 64 Ki) never
// deletes the newest. A reader whose last entry is gone has fallen behind and
// reads everything again. A schema change (a table rebuilt drops its
// triggers) also means reading everything again, and, while a trigger is
// missing, that the log cannot be used at all.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/error.hpp"
#include "store/db.hpp"

namespace selvane::store {

// Creates the log and its triggers at start; a trigger whose stored text
// differs from today's is replaced.
Status applyWallChangeLog(Db& db);

// Where a reader stands: the sequence of the last entry it read (0 before
// any entry), and the schema version it read it under (-1: none yet).
struct WallLogPosition {
    int64_t seq = 0;
    int64_t schema = -1;
};

struct WallChanges {
    WallLogPosition position;  // where the log stands now
    bool usable = false;       // false: a trigger is missing, the log tells nothing
    bool complete = false;     // false: read everything again
    std::vector<int64_t> videos;  // repeats possible
    bool quarantines = false;
};

// The entries after `from`, as c's open transaction sees them; complete only
// when there are at most `limit` of them and none is missing.
Result<WallChanges> wallChangesSince(Conn& c, const WallLogPosition& from, size_t limit);

}  // namespace selvane::store
