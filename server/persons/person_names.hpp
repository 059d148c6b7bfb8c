// Names users give published persons, and the copy of such a name into the
// running persons job of the library, so that the persons the job publishes
// later keep it. The rename and the copy are two writes, not one
// transaction: a failed copy fails the request although the row already
// holds the new name. Callers hold the library's checkpoint lock around both.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "persons/face_records.hpp"
#include "store/db.hpp"

namespace selvane::persons {

// Distance under which a running person counts as a published person's twin.
inline constexpr double kCheckpointTwinThreshold = 0.45;

struct PublishedPersonIdentity {
    std::string libraryPath;  // trimmed
    std::string personKey;    // trimmed
    std::vector<double> center;
};

// Stores the name as given (an empty name clears it), then copies it into the
// running checkpoint; "person not found: <id>" for no row.
Status setPersonDisplayName(store::Db& db, int64_t personID, std::string_view name);
Status syncRunningPersonDisplayName(store::Db& db, int64_t personID, std::string_view name);
// Empty values for an id <= 0 or a missing row.
Result<PublishedPersonIdentity> loadPublishedPersonIdentity(store::Conn& c, int64_t personID);
// The checkpoint key of a published person: its own key, a key of the same
// temporary id, else the nearest centre within threshold (ties: the smaller
// key); empty when none.
std::string resolveCheckpointPersonKeyByPublishedPerson(std::string_view publishedKey,
                                                        const std::vector<double>& center, double threshold,
                                                        const PersonCheckpointState& state);

}  // namespace selvane::persons
