// A start-up step that moves face data of the older layout ("faces2/...")
// to the current one ("faces/..."): first every stored path in one
// transaction, then the folder tree. Data without old paths is left as it
// is, so a second run changes nothing; a failure stops the start-up.
#pragma once

#include <string>

#include "core/error.hpp"
#include "store/db.hpp"

namespace selvane::persons {

Status migrateLegacyFaceArtifacts(store::Db& db, const std::string& thumbsDir);
Status migrateLegacyFacePathsInDatabase(store::Db& db);
Status migrateLegacyFacePathColumn(store::Conn& tx, std::string_view table, std::string_view column);
Result<bool> tableColumnExists(store::Conn& tx, std::string_view table, std::string_view column);
Status migrateLegacyFaceDirectories(const std::string& thumbsDir);
// Moves source into target; a file target already has is kept and the
// source's copy deleted.
Status mergeDirectoryTree(const std::string& source, const std::string& target);

}  // namespace selvane::persons
