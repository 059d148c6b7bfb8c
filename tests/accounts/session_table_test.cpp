// The session table on its own: which sessions a sweep drops, whole records
// under concurrent writers, and sign-out by user name.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "accounts/session_table.hpp"

using namespace selvane;
using namespace selvane::accounts;

namespace {

AuthSessionRecord record(std::string token, int64_t userID, std::string username) {
    AuthSessionRecord r;
    r.token = std::move(token);
    r.userID = userID;
    r.username = std::move(username);
    // Derived from the token, so a reader can tell whether a record mixes fields from two
    // different writes.
    r.serverSessionToken = "c-" + r.token;
    return r;
}

}  // namespace

TEST(SessionTable, SweepDropsOnlySessionsThatCanNoLongerBeConfirmed) {
    Time now = Time::now();
    Time past = now.add(-std::chrono::seconds(5));
    Time future = now.add(std::chrono::seconds(5));
    struct Case {
        std::string token;
        Time localExpiry;
        Time centerExpiry;
        bool kept;
    };
    // A session is kept when either expiry is strictly later than now, or when the service expiry
    // is zero. Two cases fail both tests, so the sweep reports 2, and a session that ends exactly
    // now is dropped.
    std::vector<Case> cases = {
        {"both-ended", past, past, false},
        {"ends-exactly-now", now, now, false},
        {"still-valid-locally", future, past, true},   // served until its local validity ends
        {"center-still-valid", past, future, true},    // confirmed again on its next use
        {"center-expiry-unknown", past, Time(), true},  // zero: only the service can tell
    };
    SessionTable table;
    for (const auto& c : cases) {
        auto r = record(c.token, 7, "u");
        r.expiresAt = c.localExpiry;
        r.serverSessionExpires = c.centerExpiry;
        table.put(r);
    }
    EXPECT_EQ(table.pruneEnded(now), 2u);
    for (const auto& c : cases) EXPECT_EQ(table.get(c.token).has_value(), c.kept) << c.token;
}

TEST(SessionTable, ReadersSeeWholeRecordsWhileWritersReplaceThem) {
    SessionTable table;
    table.put(record("t", 1, "user-1"));
    std::atomic<bool> stop{false};
    std::atomic<int> torn{0};
    std::vector<std::thread> writers;
    for (int w = 0; w < 4; ++w) {
        writers.emplace_back([&, w] {
            for (int i = 0; !stop; ++i) {
                // Each writer has its own id range; writer 2, for example, cycles through 200001
                // to 201000.
                int64_t id = w * 100000 + i % 1000 + 1;
                table.put(record("t", id, "user-" + std::to_string(id)));
                // Removing a token that does not exist is mixed in with the writes; the table
                // still holds one record at the end.
                if (i % 7 == 0) table.erase("other");
            }
        });
    }
    for (int i = 0; i < 200000; ++i) {
        auto r = table.get("t");
        ASSERT_TRUE(r);
        // A username that does not match the id, or a changed service token, would show a record
        // assembled from two writes.
        if (r->username != "user-" + std::to_string(r->userID) || r->serverSessionToken != "c-t") ++torn;
    }
    stop = true;
    for (auto& t : writers) t.join();
    EXPECT_EQ(torn.load(), 0);
    EXPECT_EQ(table.size(), 1u);
}

TEST(SessionTable, SignOutByNameMatchesTrimmedNamesOnly) {
    SessionTable table;
    table.put(record("a1", 1, "alice"));
    table.put(record("a2", 1, " alice "));
    table.put(record("b", 2, "alicette"));
    // Both the argument and the stored names are trimmed before comparing, and "alicette" does not
    // match because a prefix is not enough.
    EXPECT_EQ(table.eraseByUsername("  alice"), 2u);
    EXPECT_FALSE(table.get("a1"));
    EXPECT_FALSE(table.get("a2"));
    EXPECT_TRUE(table.get("b"));
    // A blank name trims to nothing and matches no session.
    EXPECT_EQ(table.eraseByUsername(" "), 0u);  // a blank name is nobody
    EXPECT_TRUE(table.get("b"));
}
