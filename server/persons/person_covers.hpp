// Covers of published persons: pinning one of the person's crops, going
// back to the automatic cover, and the repair of covers whose crop files the
// pipeline moved or deleted. A cover is a path relative to the thumbnails
// directory; a manual cover (manual_cover_face_path not blank) is also the
// cover. Covers of running persons live in the checkpoint and are not
// touched here.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "persons/person_rows.hpp"
#include "store/db.hpp"

namespace selvane::persons {

// One statement; "set manual person cover for <person>/<face>: face not
// found" when the face is not one of the person's, and nothing changes.
Status setPersonManualCoverFace(store::Db& db, int64_t personID, int64_t faceID);
// Clears the manual cover and takes the best face as cover, in one transaction.
Status clearPersonManualCoverFace(store::Db& db, int64_t personID);

// Both trimmed and not blank, and the file or folder exists under thumbsDir.
bool thumbnailRelativePathExists(std::string_view thumbsDir, std::string_view relativePath);

struct RepairedPersonCover {
    std::string cover;        // empty when no crop of the person exists
    bool manualKept = false;  // the pinned crop is still the person's and on disk
};
// Verifies the stored cover against the disk and rewrites it when its file
// is gone or the pinned crop no longer belongs to the person; one transaction.
Result<RepairedPersonCover> repairStoredPersonCover(store::Db& db, const std::string& thumbsDir, int64_t personID);
// The record a list or detail shows, its cover checked first: a missing
// cover file or a pinned cover is repaired in the database. A failed repair
// is logged and leaves the record as it was.
PersonRecord repairPersonCover(store::Db* db, const std::string& thumbsDir, PersonRecord record);

}  // namespace selvane::persons
