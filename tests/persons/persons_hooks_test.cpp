// The persons statements lower folders are handed: whether a library has face
// results, and which failed persons jobs the start-up restore takes up again.
#include <gtest/gtest.h>

#include "persons/persons_hooks.hpp"
#include "store/database_fixture.hpp"

namespace selvane::persons {
namespace {

using store::testing::q;

// The flag of a lookup that must succeed.
bool flag(const Result<bool>& r) {
    // A failed lookup is recorded as a test failure and counts as false, so an error can never
    // pass as true.
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    return r && *r;
}

class PersonsHooks : public store::testing::DatabaseTest {};

// Any single persons row of the library is enough; another library and an empty path stay false.
TEST_F(PersonsHooks, FaceStateIsAnyPersonOrFaceRowOfTheLibrary) {
    EXPECT_EQ(flag(libraryHasFaceClassificationState(c(), "/lib")), false);
    insert("persons", {{"library_path", q("/lib")}});
    EXPECT_EQ(flag(libraryHasFaceClassificationState(c(), "/lib")), true);
    EXPECT_EQ(flag(libraryHasFaceClassificationState(c(), "/other")), false);
    EXPECT_EQ(flag(libraryHasFaceClassificationState(c(), "")), false);
}

// Recoverable means failed status, a saved checkpoint and a busy error text. The text is matched
// without regard to case (Database Is LOCKED) or as SQLITE_BUSY. noCheckpoint, the paused job and
// disk full are all left out.
TEST_F(PersonsHooks, BusyFailedPersonsJobsNeedACheckpointAndTheFailedStatus) {
    int64_t recoverable = scanJob("/lib", "persons", "failed", "2024-01-02T00:00:00Z",
                              {{"error_text", q("save faces: Database Is LOCKED")}});
    int64_t sqliteBusy = scanJob("/lib", "persons", "failed", "2024-01-03T00:00:00Z", {{"error_text", q("SQLITE_BUSY")}});
    int64_t noCheckpoint =
        scanJob("/lib", "persons", "failed", "2024-01-04T00:00:00Z", {{"error_text", q("database is locked")}});
    int64_t paused =
        scanJob("/lib", "persons", "paused", "2024-01-05T00:00:00Z", {{"error_text", q("database is locked")}});
    int64_t otherError = scanJob("/lib", "persons", "failed", "2024-01-06T00:00:00Z", {{"error_text", q("disk full")}});
    for (int64_t id : {recoverable, sqliteBusy, paused, otherError}) {
        insert("persons_job_checkpoints", {{"job_id", std::to_string(id)}, {"library_path", q("/lib")}});
    }
    (void)noCheckpoint;
    auto listed = listRecoverableBusyPersonsJobs(c());
    ASSERT_TRUE(listed) << listed.error().message();
    std::vector<int64_t> ids;
    for (const auto& j : *listed) ids.push_back(j.id);
    // The later and higher-id job, sqliteBusy, is listed before recoverable.
    EXPECT_EQ(ids, (std::vector<int64_t>{sqliteBusy, recoverable}));
}

}  // namespace
}  // namespace selvane::persons
