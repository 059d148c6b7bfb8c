/*
 * Checks withTx against a fresh pool database per case, holding a single table t. It covers
 * whether the callback's result commits or rolls back in deferred and immediate modes, and how
 * long an immediate begin waits under another connection's write lock. It also covers how a failed
 * connection lease is reported and how a call on a connection already in a transaction behaves.
 */
#include <gtest/gtest.h>

#include "store/database_fixture.hpp"

namespace selvane::store {
namespace {

using testing::TempDir;

// Returns the pool; the connection leased here serves only the CREATE of table t.
DbPtr openWithTable(const TempDir& dir) {
    auto db = Db::openPool(dir.file("tx.db"));
    EXPECT_TRUE(db);
    auto c = (*db)->conn();
    c->sql().exec("CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT)");
    return *db;
}

// Reads through the pool rather than a test's own connection, so uncommitted rows held by another
// connection are not counted.
int64_t countRows(Db& db) { return std::stoll(testing::one(db, "SELECT COUNT(*) FROM t")); }

TEST(Transaction, CommitsOnSuccessAndRollsBackOnFailureInEitherMode) {
    struct Case {
        const char* name;
        TxMode mode;
        bool succeed;
        int64_t wantRows;
    };
    const Case cases[] = {
        {"deferred ok", TxMode::deferred, true, 1},
        {"deferred failure", TxMode::deferred, false, 0},
        {"immediate ok", TxMode::immediate, true, 1},
        {"immediate failure", TxMode::immediate, false, 0},
    };
    for (const auto& cs : cases) {
        TempDir dir;
        auto db = openWithTable(dir);
        // The insert happens before the failure decision, so the failing cases prove that rollback
        // discards a write already made inside fn; the value 7 itself is not checked.
        auto r = withTx(*db, Context::background(), cs.mode, [&](Conn& tx) -> Result<int> {
            tx.sql().exec("INSERT INTO t (v) VALUES ('x')");
            if (!cs.succeed) return fail("refused");
            return 7;
        });
        EXPECT_EQ(r.has_value(), cs.succeed) << cs.name;
        if (!cs.succeed) EXPECT_EQ(r.error().message(), "refused") << cs.name;
        EXPECT_EQ(countRows(*db), cs.wantRows) << cs.name;
    }
}

// Immediate takes the write lock at BEGIN, so under another writer's lock it
// waits there until the deadline and never runs fn; deferred begins at once.
TEST(Transaction, ImmediateWaitsForTheWriteLockAtBegin) {
    TempDir dir;
    auto db = openWithTable(dir);
    // connWritingRow leaves this connection in an open write transaction with row held, so it
    // keeps SQLite's write lock until the COMMIT below.
    Conn holder = testing::connWritingRow(*db, "held");

    bool deferredRan = false;
    {
        // The 200 ms deadline bounds how long the begin may wait.
        auto [ctx, cancel] = Context::withTimeout(Context::background(), std::chrono::milliseconds(200));
        auto r = withTx(*db, ctx, TxMode::deferred, [&](Conn& tx) -> Status {
            deferredRan = true;
            return ok();
        });
        cancel();
        EXPECT_TRUE(r) << r.error().message();
    }
    EXPECT_TRUE(deferredRan);

    bool immediateRan = false;
    {
        auto [ctx, cancel] = Context::withTimeout(Context::background(), std::chrono::milliseconds(200));
        auto r = withTx(
            *db, ctx, TxMode::immediate,
            [&](Conn& tx) -> Status {
                immediateRan = true;
                return ok();
            },
            "begin write");
        cancel();
        ASSERT_FALSE(r);
        // The deadline error is wrapped with the begin words passed as the last argument and still
        // matches kErrDeadlineExceeded.
        EXPECT_EQ(r.error().message(), "begin write: context deadline exceeded");
        EXPECT_TRUE(r.error().is(kErrDeadlineExceeded));
    }
    EXPECT_FALSE(immediateRan);

    // Committing releases the lock and makes held visible, so the later immediate insert succeeds
    // and two rows exist.
    holder.sql().exec("COMMIT");
    auto r = withTx(*db, Context::background(), TxMode::immediate, [&](Conn& tx) -> Status {
        tx.sql().exec("INSERT INTO t (v) VALUES ('after')");
        return ok();
    });
    EXPECT_TRUE(r) << r.error().message();
    EXPECT_EQ(countRows(*db), 2);
}

TEST(Transaction, FailedLeaseIsWrappedWithTheBeginWords) {
    TempDir dir;
    auto db = openWithTable(dir);
    // Closing the pool makes leasing a connection fail before any BEGIN; this overload takes no
    // context or mode.
    db->close();
    auto r = withTx(*db, [](Conn&) -> Status { return ok(); }, "begin save");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "begin save: sql: database is closed");
}

// Inside a transaction the connection already holds, a success joins that
// transaction (nothing is committed until it is) and a failure undoes only
// its own writes, leaving the outer ones and the transaction open.
TEST(Transaction, InsideAnOpenTransactionSucceedsWithItOrUndoesOnlyItsOwnWrites) {
    TempDir dir;
    auto db = openWithTable(dir);
    Conn outer = testing::connWritingRow(*db, "outer");
    // Both iterations share the one outer transaction; the final read shows that outer and kept
    // survived the COMMIT and undone did not.
    for (bool succeed : {true, false}) {
        auto r = withTx(outer, [&](Conn& tx) -> Status {
            tx.sql().exec(succeed ? "INSERT INTO t (v) VALUES ('kept')" : "INSERT INTO t (v) VALUES ('undone')");
            if (!succeed) return fail("refused");
            return ok();
        });
        EXPECT_EQ(r.has_value(), succeed);
        EXPECT_TRUE(inTransaction(outer)) << succeed;
    }
    EXPECT_EQ(countRows(*db), 0);  // another connection sees nothing yet
    outer.sql().exec("COMMIT");
    EXPECT_EQ(testing::one(*db, "SELECT group_concat(v, ',') FROM (SELECT v FROM t ORDER BY id)"), "outer,kept");
}

}  // namespace
}  // namespace selvane::store
