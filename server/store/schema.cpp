#include "store/schema.hpp"

namespace selvane::store {

// Placeholder until the schema lands: opens the pool only.
Result<DbPtr> openDatabase(const std::string& path) { return Db::openPool(path); }

Status ensureSubtitleSchema(Db&) { return ok(); }

}  // namespace selvane::store
