/*
 * Table-driven checks of retrySQLiteBusyOrLockedWithLimit. Each case counts how many times the
 * callback runs for an attempt limit, confirms that only SQLite busy errors are retried and that
 * any other error returns at once, and checks that the final busy error's message comes back
 * unchanged. A last case shows that a negative delay still allows the retries.
 */
#include <gtest/gtest.h>

#include "store/sqlite_retry.hpp"

using namespace selvane;
using namespace selvane::store;

namespace {

TEST(BusyRetry, CountsAttempts) {
    // Result code 5 is SQLITE_BUSY, the code that makes the helper retry.
    auto busy = [] { return Error("database is locked").setSqliteCode(5); };
    struct Case {
        int attempts;
        int failuresBeforeSuccess;  // -1: always busy
        bool otherError;
        int wantRuns;
        bool wantOK;
    };
    // A limit of 3 with every run busy gives 3 runs, and limits of 0 and -2 still run once. With a
    // limit of 8 and 2 busy runs, the third run succeeds. A non-busy error is never retried, and 0
    // failures succeeds on the first run.
    for (auto c : {Case{3, -1, false, 3, false}, Case{0, -1, false, 1, false}, Case{-2, -1, false, 1, false},
                   Case{8, 2, false, 3, true}, Case{3, -1, true, 1, false}, Case{5, 0, false, 1, true}}) {
        int runs = 0;
        auto st = retrySQLiteBusyOrLockedWithLimit(c.attempts, std::chrono::milliseconds(1), [&]() -> Status {
            ++runs;
            if (c.otherError) return fail("no such table: x");
            // With failuresBeforeSuccess 2, runs 1 and 2 are busy and run 3 returns ok.
            if (c.failuresBeforeSuccess >= 0 && runs > c.failuresBeforeSuccess) return ok();
            return fail(busy());
        });
        EXPECT_EQ(runs, c.wantRuns) << c.attempts;
        EXPECT_EQ(static_cast<bool>(st), c.wantOK) << c.attempts;
        if (!st && !c.otherError) {
            EXPECT_EQ(st.error().message(), "database is locked");
        }
    }
    int runs = 0;
    // A negative delay neither throws nor cuts the retries short: both attempts run.
    auto st = retrySQLiteBusyOrLockedWithLimit(2, std::chrono::milliseconds(-1), [&]() -> Status {
        ++runs;
        return fail(busy());
    });
    EXPECT_EQ(runs, 2);
    EXPECT_FALSE(st);
}

}  // namespace
