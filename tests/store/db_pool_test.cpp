/*
 * Tests for the pooled database handle in Db: what a deadline or a cancel does to a running
 * statement, and what state the leased connection is in when the pool gets it back. Also covered:
 * closing the pool while a lease is still out, rolling back a transaction left open on return,
 * telling busy/locked errors from other errors, the idle cap after a burst of leases, file
 * permissions under any umask, and opening a file that already holds data. Every test that needs a
 * table gets it from openPlain, which creates table t in a fresh temporary directory.
 */
#include <sqlite3.h>
#include <sys/stat.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "store/database_fixture.hpp"

using namespace selvane;
using namespace selvane::store::testing;

namespace {

// Opens a pool on pool.db and creates table t (id, v). EXPECT_TRUE is used rather than ASSERT_TRUE
// because gtest's ASSERT macros can only be used in functions returning void.
store::DbPtr openPlain(const TempDir& dir) {
    auto db = store::Db::openPool(dir.file("pool.db"));
    EXPECT_TRUE(db);
    auto c = (*db)->conn();
    c->sql().exec("CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT)");
    return *db;
}

}  // namespace

TEST(DbPool, DeadlineUnderAnotherWritersLockFailsWithContextTextAndConnectionRecovers) {
    TempDir dir;
    auto db = openPlain(dir);
    // The writer keeps its write transaction open until the COMMIT further down, so no other
    // connection can take the write lock until then.
    store::Conn writer = connWritingRow(*db, "held");

    sqlite3* handle = nullptr;
    {
        // The 250 ms deadline is far shorter than the 30000 ms busy_timeout checked below, so the
        // deadline, not the busy timeout, ends the wait for the writer's lock.
        auto [ctx, cancel] = Context::withTimeout(Context::background(), std::chrono::milliseconds(250));
        auto c = db->conn(ctx);
        ASSERT_TRUE(c);
        // The raw handle is kept so the test can later check that the pool hands back this same
        // connection.
        handle = c->sql().getHandle();
        auto r = store::sqlGuard("write under deadline", [&] { c->sql().exec("INSERT INTO t (v) VALUES ('x')"); });
        ASSERT_FALSE(r);
        EXPECT_NE(r.error().message().find("context deadline exceeded"), std::string::npos) << r.error().message();
        EXPECT_TRUE(r.error().is(kErrDeadlineExceeded));
        // The lock caused the wait, but the error is classified by the deadline, so code that
        // retries busy/locked errors will not retry it.
        EXPECT_FALSE(store::isSQLiteBusyOrLockedError(r.error()));
        cancel();
    }
    // Committing releases the write lock, so the insert on the returned connection can succeed.
    writer.sql().exec("COMMIT");

    // The same connection comes back from the pool with its normal settings.
    auto again = db->conn();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->sql().getHandle(), handle);
    // The lease under the deadline must not leave a shortened busy timeout on the connection.
    EXPECT_EQ(again->sql().execAndGet("PRAGMA busy_timeout").getInt(), 30000);
    auto r = store::sqlGuard("", [&] { again->sql().exec("INSERT INTO t (v) VALUES ('after')"); });
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    // Two rows: the writer's committed row and 'after'. The 'x' insert that ran under the deadline
    // left nothing.
    EXPECT_EQ(again->sql().execAndGet("SELECT COUNT(*) FROM t").getInt(), 2);
}

TEST(DbPool, CancelInterruptsARunningStatementWithCanceledText) {
    TempDir dir;
    auto db = openPlain(dir);
    auto [ctx, cancel] = Context::withCancel(Context::background());
    auto c = db->conn(ctx);
    ASSERT_TRUE(c);
    // cancel is copied into the thread. After 50 ms the thread fires it while the recursive query
    // is still stepping.
    std::thread t([cancel = cancel] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        cancel();
    });
    // Endless recursive query: only the interrupt ends it.
    auto r = store::sqlGuard("long query", [&] {
        c->sql().execAndGet("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n) SELECT MAX(i) FROM n");
    });
    // The thread is joined before any ASSERT can return early, so it never outlives the test.
    t.join();
    ASSERT_FALSE(r);
    // The message is the sqlGuard label, then ": ", then the context's reason.
    EXPECT_EQ(r.error().message(), "long query: context canceled");
    EXPECT_TRUE(r.error().is(kErrCanceled));

    // A lease under an ended context is refused at once.
    auto late = db->conn(ctx);
    ASSERT_FALSE(late);
    EXPECT_TRUE(late.error().is(kErrCanceled));
}

TEST(DbPool, CloseRefusesLeasesAndStragglersStaySafe) {
    TempDir dir;
    auto db = openPlain(dir);
    auto straggler = db->conn();
    ASSERT_TRUE(straggler);
    // The weak pointer watches when the pool object is actually destroyed, independent of the
    // test's own reference.
    std::weak_ptr<store::Db> weak = db;
    db->close();
    auto refused = db->conn();
    ASSERT_FALSE(refused);
    // After close, a new lease fails at once with this exact message, even though one lease is
    // still out.
    EXPECT_EQ(refused.error().message(), "sql: database is closed");
    // Drops the test's last shared reference. From here on only the straggler lease can keep the
    // pool alive.
    db.reset();
    // The lease keeps its pool alive and still works; returning it closes it.
    EXPECT_FALSE(weak.expired());
    straggler->sql().exec("INSERT INTO t (v) VALUES ('late')");
    { auto gone = std::move(*straggler); }
    EXPECT_TRUE(weak.expired());
}

TEST(DbPool, LeaseReturnsWithoutOpenTransaction) {
    TempDir dir;
    auto db = openPlain(dir);
    {
        auto c = db->conn();
        c->sql().exec("BEGIN");
        c->sql().exec("INSERT INTO t (v) VALUES ('dropped')");
    }
    auto c = db->conn();
    // A count of 0 shows the open transaction was rolled back when the lease came back, not
    // committed.
    EXPECT_EQ(c->sql().execAndGet("SELECT COUNT(*) FROM t").getInt(), 0);
}

TEST(DbPool, BusyOrLockedClassification) {
    struct Case {
        const char* name;
        Error err;
        bool want;
    };
    // Builds an error that carries a SQLite result code, the same form sqlGuard produces from a
    // failed statement.
    auto coded = [](int code, const char* msg) { return Error(msg).setSqliteCode(code); };
    // The extended codes 517 and 262 must count because their low byte (517 & 0xff = 5, 262 & 0xff
    // = 6) is the busy or locked primary code. The text cases carry no code and differ in letter
    // case and prefix. 2067 is the unique-constraint code and must not count.
    Case cases[] = {
        {"busy", coded(5, "x"), true},
        {"locked", coded(6, "x"), true},
        {"busy snapshot 517", coded(517, "x"), true},
        {"locked sharedcache 262", coded(262, "x"), true},
        {"wrapped busy", wrap("save", coded(5, "database is busy")), true},
        {"text database", Error("Database is locked"), true},
        {"text table", Error("update: database table is locked"), true},
        {"text schema", Error("database schema is locked: main"), true},
        {"constraint", coded(2067, "UNIQUE constraint failed: t.v"), false},
        {"plain", Error("disk I/O error"), false},
    };
    // The case name is printed on failure so the failing row of the table can be identified.
    for (const auto& c : cases) EXPECT_EQ(store::isSQLiteBusyOrLockedError(c.err), c.want) << c.name;

    // A real constraint failure through sqlGuard keeps its extended code.
    TempDir dir;
    auto db = openPlain(dir);
    auto conn = db->conn();
    // The unique index plus a first 'a' row make the next insert of 'a' fail with a
    // unique-constraint error.
    conn->sql().exec("CREATE UNIQUE INDEX u ON t(v); INSERT INTO t (v) VALUES ('a')");
    auto r = store::sqlGuard("insert", [&] { conn->sql().exec("INSERT INTO t (v) VALUES ('a')"); });
    ASSERT_FALSE(r);
    // The error keeps the full extended code, SQLITE_CONSTRAINT_UNIQUE, rather than only its
    // primary constraint code.
    EXPECT_EQ(r.error().sqliteCode(), SQLITE_CONSTRAINT_UNIQUE);
    EXPECT_FALSE(store::isSQLiteBusyOrLockedError(r.error()));
}

TEST(DbPool, BurstOfLeasesLeavesAtMostTheIdleCap) {
    TempDir dir;
    auto db = openPlain(dir);
    // 40 concurrent leases is more than the idle cap, so some connections must be closed when they
    // are returned.
    constexpr int kBurst = 40;
    std::vector<std::thread> threads;
    std::mutex mu;
    std::condition_variable cv;
    int leased = 0;
    bool release = false;
    for (int i = 0; i < kBurst; ++i) {
        threads.emplace_back([&] {
            auto c = db->conn();
            EXPECT_TRUE(c);
            if (c) c->sql().execAndGet("SELECT COUNT(*) FROM t");
            // Each thread counts itself under the mutex and wakes the main thread, then blocks
            // until release is set.
            std::unique_lock lk(mu);
            ++leased;
            cv.notify_all();
            // Every lease is held at once, so the pool has opened kBurst connections.
            cv.wait(lk, [&] { return release; });
        });
    }
    {
        std::unique_lock lk(mu);
        // With all 40 leases held at once, none is idle.
        cv.wait(lk, [&] { return leased == kBurst; });
        EXPECT_EQ(db->idleCount(), 0u);
        // Setting release under the lock before notify_all means no waiting thread can miss the
        // wake-up.
        release = true;
        cv.notify_all();
    }
    for (auto& t : threads) t.join();
    // Once all 40 leases are back, only kMaxIdleConnections stay idle and the rest are closed.
    EXPECT_EQ(db->idleCount(), store::Db::kMaxIdleConnections);

    // The kept connections serve the next leases.
    {
        auto a = db->conn();
        auto b = db->conn();
        ASSERT_TRUE(a && b);
        // Two leases are served from the idle set, which drops by 2, and both return to it at the
        // end of the block.
        EXPECT_EQ(db->idleCount(), store::Db::kMaxIdleConnections - 2);
    }
    EXPECT_EQ(db->idleCount(), store::Db::kMaxIdleConnections);
    db->close();
    // close empties the idle set.
    EXPECT_EQ(db->idleCount(), 0u);
}

TEST(DbPool, NewDatabaseFilesAreTheOwnersAloneWhateverTheUmask) {
    TempDir dir;
    std::string path = dir.file("library.db");
    // The guard sets umask 0 only while the pool opens and restores the previous mask on scope
    // exit. Under umask 0, nothing but the pool's own settings limits the file modes.
    struct UmaskGuard {
        mode_t before = ::umask(0);
        ~UmaskGuard() { ::umask(before); }
    } openUmask;
    auto db = store::Db::openPool(path);
    ASSERT_TRUE(db) << db.error().message();
    {
        auto c = (*db)->conn();
        c->sql().exec("CREATE TABLE t (id INTEGER PRIMARY KEY); INSERT INTO t DEFAULT VALUES");
        // Held open so the -wal and -shm files exist while they are checked.
        for (const char* suffix : {"", "-wal", "-shm"}) {
            struct stat st{};
            ASSERT_EQ(::stat((path + suffix).c_str(), &st), 0) << suffix;
            // Only the owner's read and write bits may be set on the database and on its -wal and
            // -shm files.
            EXPECT_EQ(st.st_mode & 0777, 0600u) << "library.db" << suffix;
        }
    }
    (*db)->close();
}

TEST(DbPool, ExistingDatabaseFileKeepsItsContent) {
    TempDir dir;
    std::string path = dir.file("kept.db");
    // The file is created and filled over a raw connection before any pool opens it.
    rawExec(path, "CREATE TABLE k (v TEXT); INSERT INTO k VALUES ('x')");
    auto db = store::Db::openPool(path);
    ASSERT_TRUE(db) << db.error().message();
    // Opening the pool must leave the existing table and its row intact.
    EXPECT_EQ(one(**db, "SELECT v FROM k"), "x");
}
