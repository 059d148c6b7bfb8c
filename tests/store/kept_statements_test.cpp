// The statements a pooled connection keeps prepared between uses: a kept
// statement holds no snapshot or value once its use ends, a use nested in
// its own row loop gets a statement of its own, and a connection keeps no
// more than the cap.
#include <sqlite3.h>

#include <thread>

#include "store/database_fixture.hpp"
#include "store/row_reader.hpp"

using namespace selvane;
using namespace selvane::store::testing;

namespace {

const std::string kAll = "SELECT v FROM t ORDER BY id";
const std::string kCount = "SELECT COUNT(*) FROM t";

store::DbPtr openWithRows(const TempDir& dir, int rows) {
    auto db = store::Db::openPool(dir.file("kept.db"));
    EXPECT_TRUE(db);
    auto c = (*db)->conn();
    c->sql().exec("CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT)");
    for (int i = 0; i < rows; ++i) c->sql().exec(fmt::format("INSERT INTO t (v) VALUES ('r{}')", i));
    return *db;
}

int preparedOn(store::Conn& c) {
    int n = 0;
    for (sqlite3_stmt* s = sqlite3_next_stmt(c.sql().getHandle(), nullptr); s; s = sqlite3_next_stmt(c.sql().getHandle(), s)) {
        ++n;
    }
    return n;
}

int64_t count(store::Conn& c) {
    auto n = store::oneInt64(c, kCount, {}, "count");
    EXPECT_TRUE(n) << n.error().message();
    return n ? *n : -1;
}

}  // namespace

TEST(KeptStatements, ARowLoopLeftEarlyHoldsNoSnapshot) {
    TempDir dir;
    auto db = openWithRows(dir, 3);
    auto reader = db->conn();
    ASSERT_TRUE(reader);
    // Each way out of a row loop: a stop by the row callback, and a count
    // read to its end.
    auto stopped = store::eachRow(*reader, kAll, {}, store::RowContexts::same("read"),
                                  [](SQLite::Statement&) -> Status { return fail("enough"); });
    ASSERT_FALSE(stopped);
    EXPECT_EQ(count(*reader), 3);

    auto writer = db->conn();
    ASSERT_TRUE(writer);
    writer->sql().exec("INSERT INTO t (v) VALUES ('late')");
    // A statement left stepping would keep the reader on its old snapshot,
    // and its frames would hold back a checkpoint.
    EXPECT_EQ(count(*reader), 4);
    SQLite::Statement ck(writer->sql(), "PRAGMA wal_checkpoint(PASSIVE)");
    ASSERT_TRUE(ck.executeStep());
    EXPECT_EQ(ck.getColumn(0).getInt(), 0);
    EXPECT_EQ(ck.getColumn(1).getInt(), ck.getColumn(2).getInt());
    std::vector<std::string> seen;
    auto again = store::eachRow(*reader, kAll, {}, store::RowContexts::same("read"), [&](SQLite::Statement& st) -> Status {
        seen.push_back(st.getColumn(0).getString());
        return ok();
    });
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(seen, (std::vector<std::string>{"r0", "r1", "r2", "late"}));
}

TEST(KeptStatements, BoundValuesDoNotCarryOverToTheNextUse) {
    TempDir dir;
    auto db = openWithRows(dir, 0);
    auto c = db->conn();
    ASSERT_TRUE(c);
    const std::string sql = "SELECT ?1 IS NULL, ?1";
    struct Case {
        const char* name;
        store::SqlArgs args;
        int64_t wantNull;
    };
    Case cases[] = {
        {"bound text", {store::SqlArg(std::string("kept?"))}, 0},
        {"nothing bound after text", {}, 1},
        {"bound number", {store::SqlArg(int64_t(7))}, 0},
        {"nothing bound after number", {}, 1},
    };
    for (const auto& k : cases) {
        auto isNull = store::oneInt64(*c, sql, k.args, "read");
        ASSERT_TRUE(isNull) << k.name << ": " << isNull.error().message();
        EXPECT_EQ(*isNull, k.wantNull) << k.name;
    }
}

TEST(KeptStatements, SameTextInsideItsOwnRowLoopRunsApart) {
    TempDir dir;
    auto db = openWithRows(dir, 3);
    auto c = db->conn();
    ASSERT_TRUE(c);
    std::vector<std::string> outer;
    auto s = store::eachRow(*c, kAll, {}, store::RowContexts::same("outer"), [&](SQLite::Statement& st) -> Status {
        outer.push_back(st.getColumn(0).getString());
        int inner = 0;
        auto in = store::eachRow(*c, kAll, {}, store::RowContexts::same("inner"), [&](SQLite::Statement&) -> Status {
            ++inner;
            return ok();
        });
        if (!in) return in;
        EXPECT_EQ(inner, 3);
        return ok();
    });
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_EQ(outer, (std::vector<std::string>{"r0", "r1", "r2"}));
    // Once both loops are over nothing is left stepping.
    for (sqlite3_stmt* st = sqlite3_next_stmt(c->sql().getHandle(), nullptr); st;
         st = sqlite3_next_stmt(c->sql().getHandle(), st)) {
        EXPECT_FALSE(sqlite3_stmt_busy(st)) << sqlite3_sql(st);
    }
}

TEST(KeptStatements, AConnectionKeepsAtMostTheCapAndReusesAcrossThreads) {
    TempDir dir;
    auto db = openWithRows(dir, 2);
    sqlite3* handle = nullptr;
    {
        auto c = db->conn();
        ASSERT_TRUE(c);
        handle = c->sql().getHandle();
        int before = preparedOn(*c);
        EXPECT_EQ(count(*c), 2);
        EXPECT_EQ(count(*c), 2);
        EXPECT_EQ(preparedOn(*c), before + 1);  // one statement for both uses
        for (size_t i = 0; i < store::Conn::kMaxKeptStatements + 20; ++i) {
            auto v = store::oneInt64(*c, fmt::format("SELECT {}", i), {}, "select");
            ASSERT_TRUE(v);
            EXPECT_EQ(*v, int64_t(i));
        }
        EXPECT_LE(preparedOn(*c), int(store::Conn::kMaxKeptStatements));
    }
    // The connection comes back on another thread with its statements still
    // usable.
    std::thread([&] {
        auto c = db->conn();
        ASSERT_TRUE(c);
        EXPECT_EQ(c->sql().getHandle(), handle);
        auto w = store::execChanges(*c, "INSERT INTO t (v) VALUES (?)", {store::SqlArg(std::string("t2"))}, "insert");
        ASSERT_TRUE(w) << w.error().message();
        EXPECT_EQ(count(*c), 3);
    }).join();
}
