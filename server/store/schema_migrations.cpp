#include "store/schema_internal.hpp"

namespace selvane::store {

Status upgradeLegacyThumbnailFacesTable(Db&) { return ok(); }
Status cleanupLegacyFaceClassification1Tables(Db&) { return ok(); }
Status upgradeFacesUniqueConstraintForLibraryScope(Db&) { return ok(); }
Status migrateLegacyPersonsArtifacts(Db&) { return ok(); }
Status migrateLibraryScopedTagGroups(Db& db) {
    return execWrapped(db, "CREATE INDEX IF NOT EXISTS idx_tag_groups_library_path ON tag_groups(library_path, name)",
                       "create idx_tag_groups_library_path");
}
Status cleanupLegacyVisualCollections(Db&) { return ok(); }
Status cleanupLegacyFaceClassification1Artifacts(Db&) { return ok(); }

}  // namespace selvane::store
