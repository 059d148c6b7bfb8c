// Opening library.db: connection settings, schema, start-up normalisations
// and legacy migrations, run at every start.
#pragma once

#include <string>

#include "store/db.hpp"

namespace selvane::store {

// Opens the pool and brings the file to the current schema.
Result<DbPtr> openDatabase(const std::string& path);

// The subtitle job table and its index ("apply subtitle schema: %w").
Status ensureSubtitleSchema(Db& db);

}  // namespace selvane::store
