// Person covers; see person_covers.hpp.
#include "persons/person_covers.hpp"

#include <filesystem>

#include <fmt/format.h>

#include "core/log.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "persons/face_dirs.hpp"
#include "persons/person_publish.hpp"
#include "store/row_reader.hpp"
#include "store/sqlite_retry.hpp"

namespace selvane::persons {

namespace {

namespace fs = std::filesystem;

// Passes op to store::retrySQLiteBusyOrLockedWithLimit with a limit of 8 and 250 ms. Every op
// below may therefore run more than once, so each one takes its connection or opens its
// transaction inside the lambda.
Status retryBusy(const std::function<Status()>& op) {
    return store::retrySQLiteBusyOrLockedWithLimit(8, std::chrono::milliseconds(250), op);
}

}  // namespace

// Both inputs are trimmed first, and a blank one answers false without touching the disk.
bool thumbnailRelativePathExists(std::string_view thumbsDir, std::string_view relativePath) {
    std::string base = trim(thumbsDir), rel = trim(relativePath);
    if (base.empty() || rel.empty()) return false;
    // lexically_normal folds dot segments, so "a/../../x" becomes "../x" and the check below
    // catches it.
    fs::path p = fs::path(rel).lexically_normal();
    // A stored path names a file below the thumbnails folder, never beside it.
    if (p.is_absolute() || (!p.empty() && *p.begin() == "..")) return false;
    // With the error_code overload, a permission or I/O error makes exists answer false instead of
    // throwing.
    std::error_code ec;
    return fs::exists(fs::path(base) / p, ec);
}

// The subquery gives no row when the face is missing or belongs to another person, so the UPDATE
// ... FROM changes nothing and the zero count becomes the error. The manual and current cover are
// set together, so the pin shows at once.
Status setPersonManualCoverFace(store::Db& db, int64_t personID, int64_t faceID) {
    return retryBusy([&]() -> Status {
        auto c = db.conn();
        if (!c) return fail(wrap(fmt::format("set manual person cover for {}/{}", personID, faceID), c.error()));
        auto n = store::execChanges(
            *c,
            "UPDATE persons SET manual_cover_face_path = f.crop_path, cover_face_path = f.crop_path, updated_at = ? "
            "FROM (SELECT crop_path FROM faces WHERE id = ? AND person_id = ?) AS f WHERE persons.id = ?",
            {Time::now().rfc3339Nano(), faceID, personID, personID},
            fmt::format("set manual person cover for {}/{}", personID, faceID));
        if (!n) return fail(n.error());
        // Zero also comes back when personID names no person, with the same face-not-found
        // message.
        if (*n == 0) return fail(fmt::format("set manual person cover for {}/{}: face not found", personID, faceID));
        return ok();
    });
}

// The first update's change count proves the person exists before bestCoverFacePath runs. Both
// updates share one transaction, so a failed refresh leaves the old manual cover in place.
Status clearPersonManualCoverFace(store::Db& db, int64_t personID) {
    return retryBusy([&]() -> Status {
        return store::withTx(
            db,
            [&](store::Conn& c) -> Status {
                auto n = store::execChanges(c, "UPDATE persons SET manual_cover_face_path = '' WHERE id = ?",
                                            {personID}, fmt::format("clear manual person cover for {}", personID));
                if (!n) return fail(n.error());
                if (*n == 0) return fail(fmt::format("clear manual person cover for {}: person not found", personID));
                // bestCoverFacePath reads on the same transaction, so it already sees the manual
                // cover cleared.
                auto best = bestCoverFacePath(c, personID);
                if (!best)
                    return fail(
                        wrap(fmt::format("refresh person cover after manual clear for {}", personID), best.error()));
                auto w = store::execChanges(
                    c,
                    "UPDATE persons SET cover_face_path = ?, manual_cover_face_path = '', updated_at = ? WHERE id = ?",
                    {best->first, Time::now().rfc3339Nano(), personID},
                    fmt::format("refresh person cover after manual clear for {}", personID));
                if (!w) return fail(w.error());
                return ok();
            },
            "begin clear manual person cover", fmt::format("commit clear manual person cover for {}", personID));
    });
}

// out lives outside the retried lambda and is reset at the start of each attempt, so a retry never
// returns fields from a failed attempt.
Result<RepairedPersonCover> repairStoredPersonCover(store::Db& db, const std::string& thumbsDir, int64_t personID) {
    RepairedPersonCover out;
    auto s = retryBusy([&]() -> Status {
        out = {};
        return store::withTx(
            db,
            [&](store::Conn& c) -> Status {
                std::string cover, manual;
                auto found = store::oneRow(c, "SELECT cover_face_path, manual_cover_face_path FROM persons WHERE id = ?",
                                           {personID}, fmt::format("read person cover {}", personID),
                                           [&](SQLite::Statement& st) {
                                               cover = trim(store::colText(st, 0));
                                               manual = trim(store::colText(st, 1));
                                           });
                if (!found) return fail(found.error());
                if (!*found) return fail(fmt::format("person not found: {}", personID));
                std::string keptManual;
                // A pin is kept only if a face row of this person still has that crop path and the
                // file is on disk. Otherwise keptManual stays empty and the pin is dropped in the
                // write below.
                if (!manual.empty()) {
                    auto owned = store::oneInt64(c, "SELECT COUNT(1) FROM faces WHERE person_id = ? AND crop_path = ?",
                                                 {personID, manual},
                                                 fmt::format("read person manual cover face {}", personID));
                    if (!owned) return fail(owned.error());
                    if (*owned > 0 && thumbnailRelativePathExists(thumbsDir, manual)) keptManual = manual;
                }
                // The cover is chosen in this order: the kept pin, then the stored cover if its
                // file exists, then the first crop on disk in quality order. For example, with no
                // pin, "a.jpg" missing, and faces b (quality 0.9, missing) and c (quality 0.7,
                // present), next becomes c's crop.
                std::string next = keptManual;
                if (next.empty() && !cover.empty() && thumbnailRelativePathExists(thumbsDir, cover)) next = cover;
                if (next.empty()) {
                    auto walk = store::eachRow(
                        c,
                        "SELECT crop_path FROM faces WHERE person_id = ? ORDER BY quality_score DESC, "
                        "detection_score DESC, id ASC",
                        {personID}, store::RowContexts::same(fmt::format("read person cover faces {}", personID)),
                        [&](SQLite::Statement& st) -> Status {
                            std::string crop = trim(store::colText(st, 0));
                            if (!crop.empty() && thumbnailRelativePathExists(thumbsDir, crop)) {
                                next = crop;
                                // Stops the walk at the first crop on disk.
                                return fail("found");
                            }
                            return ok();
                        });
                    // The walk is stopped by returning a failure, so a failure with next set is
                    // that stop. A failure with next empty is a real read error. If no crop is on
                    // disk, the walk succeeds, next stays empty and the cover is cleared.
                    if (!walk && next.empty()) return walk;
                }
                out.cover = next;
                out.manualKept = !keptManual.empty();
                // A healthy cover costs one read and no write, and updated_at is left alone.
                if (next == cover && keptManual == manual) return ok();
                auto w = store::execChanges(
                    c,
                    "UPDATE persons SET cover_face_path = ?, manual_cover_face_path = ?, updated_at = ? WHERE id = ?",
                    {next, keptManual, Time::now().rfc3339Nano(), personID},
                    fmt::format("repair person cover {}", personID));
                if (!w) return fail(w.error());
                return ok();
            },
            fmt::format("begin repair person cover {}", personID), fmt::format("commit repair person cover {}", personID));
    });
    if (!s) return fail(s.error());
    return out;
}

// A record with no id, no db or a blank thumbnails dir is returned as is. The URL's "/thumbnails/"
// prefix is stripped back to a relative path. Only an existing, unpinned cover skips the database;
// a pinned one is always rechecked, since its face may have left the person.
PersonRecord repairPersonCover(store::Db* db, const std::string& thumbsDir, PersonRecord record) {
    if (record.id <= 0 || !db || isBlank(thumbsDir)) return record;
    std::string_view url = record.coverFaceURL;
    if (startsWith(url, "/thumbnails/")) url.remove_prefix(std::string_view("/thumbnails/").size());
    std::string cover = trim(url);
    if (!cover.empty() && thumbnailRelativePathExists(thumbsDir, cover) && !record.manualCoverLocked) return record;
    auto repaired = repairStoredPersonCover(*db, thumbsDir, record.id);
    if (!repaired) {
        logf("repair person cover path failed (personId={}): {}", record.id, repaired.error().message());
        return record;
    }
    // An empty repaired cover is passed through thumbnailURLForRelativePath as an empty path.
    record.coverFaceURL = thumbnailURLForRelativePath(repaired->cover);
    record.manualCoverLocked = repaired->manualKept;
    return record;
}

}  // namespace selvane::persons
