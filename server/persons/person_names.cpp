// Person names; see person_names.hpp.
#include "persons/person_names.hpp"

#include <fmt/format.h>

#include "core/text.hpp"
#include "core/time.hpp"
#include "persons/checkpoint_store.hpp"
#include "persons/person_merge.hpp"
#include "persons/running_checkpoint_lookup.hpp"
#include "store/row_reader.hpp"
#include "store/sqlite_retry.hpp"

namespace selvane::persons {

Status setPersonDisplayName(store::Db& db, int64_t personID, std::string_view name) {
    std::string stored(name);
    // The update is retried with a limit of 8, 250 ms apart, when SQLite reports busy or locked.
    // Zero changed rows means there is no person with that id, and that is not retried.
    auto s = store::retrySQLiteBusyOrLockedWithLimit(8, std::chrono::milliseconds(250), [&]() -> Status {
        auto c = db.conn();
        if (!c) return fail(wrap("update person name", c.error()));
        auto n = store::execChanges(*c, "UPDATE persons SET display_name = ?, updated_at = ? WHERE id = ?",
                                    {stored, Time::now().rfc3339Nano(), personID}, "update person name");
        if (!n) return fail(n.error());
        if (*n == 0) return fail(fmt::format("person not found: {}", personID));
        return ok();
    });
    if (!s) return s;
    // The copy runs only after the row update has succeeded. It gets the name as given and trims
    // it itself.
    return syncRunningPersonDisplayName(db, personID, name);
}

Result<PublishedPersonIdentity> loadPublishedPersonIdentity(store::Conn& c, int64_t personID) {
    PublishedPersonIdentity id;
    // Ids of 0 or below return empty values without any query.
    if (personID <= 0) return id;
    std::string centerText;
    auto found = store::oneRow(c, "SELECT library_path, person_key, embedding_center_json FROM persons WHERE id = ?",
                               {personID}, fmt::format("read person identity {}", personID),
                               [&](SQLite::Statement& st) {
                                   id.libraryPath = trim(store::colText(st, 0));
                                   id.personKey = trim(store::colText(st, 1));
                                   centerText = store::colText(st, 2);
                               });
    if (!found) return fail(found.error());
    if (!*found) return PublishedPersonIdentity{};
    auto center = decodeFloatVectorJSON(trim(centerText));
    // A stored centre that does not decode is an error, not an empty centre.
    if (!center) return fail(wrap(fmt::format("decode person center {}", personID), center.error()));
    id.center = std::move(*center);
    return id;
}

Status syncRunningPersonDisplayName(store::Db& db, int64_t personID, std::string_view name) {
    PublishedPersonIdentity id;
    {
        auto c = db.conn();
        if (!c) return fail(wrap(fmt::format("read person identity {}", personID), c.error()));
        auto loaded = loadPublishedPersonIdentity(*c, personID);
        if (!loaded) return fail(loaded.error());
        id = std::move(*loaded);
    }
    // A person with no library or key has nothing to copy into, and that counts as success. So do
    // a missing running checkpoint and a missing matching running person below.
    if (id.libraryPath.empty() || id.personKey.empty()) return ok();
    PersonCheckpointRecord rec;
    {
        auto c = db.conn();
        if (!c) return fail(c.error());
        auto running = loadLatestRunningPersonsCheckpoint(*c, id.libraryPath);
        if (!running) return fail(running.error());
        if (!*running) return ok();
        rec = std::move((*running)->checkpoint);
    }
    // The state is normalised before the key lookup and stays normalised in the record written
    // back.
    rec.state = normalizePersonCheckpointState(std::move(rec.state));
    std::string key =
        resolveCheckpointPersonKeyByPublishedPerson(id.personKey, id.center, kCheckpointTwinThreshold, rec.state);
    auto it = key.empty() ? rec.state.persons.end() : rec.state.persons.find(key);
    if (it == rec.state.persons.end()) return ok();
    it->second.displayName = trim(name);
    rec.updatedAt = Time::now();
    // The whole record is upserted with a fresh updatedAt.
    return upsertPersonCheckpoint(db, rec);
}

std::string resolveCheckpointPersonKeyByPublishedPerson(std::string_view publishedKey,
                                                        const std::vector<double>& center, double threshold,
                                                        const PersonCheckpointState& state) {
    std::string key = trim(publishedKey);
    if (key.empty()) return "";
    if (state.persons.count(key)) return key;
    // Next comes any running key with the same temporary id.
    int64_t wanted = temporaryPersonID(key);
    for (const auto& [k, p] : state.persons)
        if (!isBlank(k) && temporaryPersonID(k) == wanted) return k;
    if (center.empty()) return "";
    // A threshold outside (0, 1] falls back to kCheckpointTwinThreshold.
    if (threshold <= 0 || threshold > 1) threshold = kCheckpointTwinThreshold;
    std::string best;
    double bestDistance = 0;
    // The map walks keys in byte order, so a tie keeps the smaller key.
    for (const auto& [k, p] : state.persons) {
        // Centres of another length cannot be compared and are passed over.
        if (p.embeddingCenter.size() != center.size()) continue;
        double d = personCosineDistance(center, p.embeddingCenter);
        // A distance equal to the threshold still matches. The strict < below keeps the first,
        // smaller key when distances are equal.
        if (d > threshold) continue;
        if (best.empty() || d < bestDistance) {
            best = k;
            bestDistance = d;
        }
    }
    return best;
}

}  // namespace selvane::persons
