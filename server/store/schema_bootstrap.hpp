// Pieces of the start-up sequence of library.db, shared by the schema files
// and their tests. Everything here runs on the pool in autocommit mode unless
// it says otherwise.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "store/db.hpp"

namespace selvane::store {

// Statement texts (schema_tables.cpp).
const std::vector<std::string>& schemaStatements();  // 27 tables, then 35 indexes
std::string facesTableCreateSQL();                    // current faces table, no IF NOT EXISTS
std::string scopedTagTablesV2SQL(int which);          // 0 tag_groups_v2, 1 tags_v2, 2 video_tags_v2
const char* subtitleJobsTableSQL();
const char* personsCheckpointPersonsTableSQL();
const char* personsCheckpointVideosTableSQL();

// The extra indexes of the library list pages (video_list_indexes.cpp).
Status applyVideoListIndexes(Db& db);

// Runs one statement, wrapping a failure as "<context>: <cause>".
Status execWrapped(Conn& c, std::string_view sql, std::string_view context);
Status execWrapped(Db& db, std::string_view sql, std::string_view context);

// Start-up normalisations (schema_normalize.cpp).
Status normalizePinnedLibraryTimestamps(Db& db);
Status normalizeLibraryThumbnailModes(Db& db);
Status normalizeVideoFileCreatedAt(Db& db);
Status normalizeDuplicateVideoFileCreatedAt(Db& db);
Status backfillVideoFilesFromVideos(Db& db);
Status normalizeVideoCaptureSeconds(Db& db);
Status dedupeVideoCapturesByDisplayedSecond(Db& db);
Status dedupeVideoGIFsByDisplayedRange(Db& db);
Status dedupeVideoClipsByDisplayedRange(Db& db);

// Legacy migrations (schema_migrations.cpp).
Status upgradeLegacyThumbnailFacesTable(Db& db);
Status cleanupLegacyFaceClassification1Tables(Db& db);
Status upgradeFacesUniqueConstraintForLibraryScope(Db& db);
Status migrateLegacyPersonsArtifacts(Db& db);
Status migrateLibraryScopedTagGroups(Db& db);
Status cleanupLegacyVisualCollections(Db& db);
Status cleanupLegacyFaceClassification1Artifacts(Db& db);

// The whole bootstrap on an open pool (steps after the open).
Status bootstrapSchema(Db& db);

}  // namespace selvane::store
