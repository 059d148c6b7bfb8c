// Opening library.db: connection settings, schema, start-up normalisations
// and legacy migrations, run at every start. There is no schema version:
// every step inspects the file and acts only where needed.
#pragma once

#include <string>
#include <string_view>

#include "store/db.hpp"

namespace selvane::store {

// Opens the pool and brings the file to the current schema. On failure the
// pool is closed and the failing step's error returned.
Result<DbPtr> openDatabase(const std::string& path);

// The subtitle job table and its index ("apply subtitle schema: <cause>").
Status ensureSubtitleSchema(Db& db);

// Schema inspection. Table names are written into the statement text
// unquoted: pass only the system's own constant names.

// Adds `column` with `declaration` unless `table` already has a column of
// exactly that name (case-sensitive).
Status ensureColumn(Db& db, std::string_view table, std::string_view column, std::string_view declaration);
// False (no error) for a missing table.
Result<bool> tableHasColumn(Db& db, std::string_view table, std::string_view column);
// The stored creation statement; a missing table fails with
// "load <table> schema: ..." wrapping the no-row cause.
Result<std::string> tableSQL(Db& db, std::string_view table);
Result<bool> tableExists(Db& db, std::string_view table);

}  // namespace selvane::store
