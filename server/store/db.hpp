// The one SQLite connection pool of the process. Each new connection runs
// busy_timeout=30000, journal_mode=WAL, foreign_keys=ON in that order. Leases
// are not limited, but at most kMaxIdleConnections stay open between them: a
// burst of requests must not leave hundreds of connections (memory and
// descriptors) behind. A database file the pool creates is the owner's alone
// (0600), whatever the process umask, and SQLite gives its -wal and -shm
// files the same mode.
//
// A connection keeps the statements it ran prepared for its next leases
// (Conn::statement), at most kMaxKeptStatements, the least recently used
// finalized first; a handed-out statement is reset and its values cleared
// when its handle goes, so a kept statement never holds a lock or a read
// transaction between uses.
//
// Stores take a Conn& (a leased connection, or the connection a transaction
// runs on) and plain values; a store function takes Db& only when it owns
// the lease itself (its own transaction, retry or deadline), and never a
// pointer. SQLiteCpp exceptions never leave this layer: sqlGuard and the row
// readers (store/row_reader.hpp) turn them into Error values that keep the
// SQLite codes.
#pragma once

#include <SQLiteCpp/SQLiteCpp.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/context.hpp"
#include "core/error.hpp"

namespace selvane::store {

class Db;
struct LeaseGuard;

// One pooled connection and the statements it keeps prepared. The kept
// statements are members of the derived class, so they are finalized before
// the base class closes the connection.
class PooledConnection : public SQLite::Database {
public:
    using SQLite::Database::Database;

    struct Kept {
        std::unique_ptr<SQLite::Statement> statement;
        bool leased = false;
        uint64_t lastUse = 0;
    };
    std::unordered_map<std::string, Kept> kept;  // by SQL text
    uint64_t uses = 0;
};

// A statement handed out by Conn::statement. When it goes it is reset (its
// read transaction, if any, ends) and its values are cleared; a kept one
// returns to its connection's cache.
class PreparedStatement {
public:
    PreparedStatement(PreparedStatement&& o) noexcept;
    PreparedStatement& operator=(PreparedStatement&&) = delete;
    ~PreparedStatement();

    SQLite::Statement& operator*() const { return *st_; }
    SQLite::Statement* operator->() const { return st_; }

private:
    friend class Conn;
    PreparedStatement(SQLite::Statement* kept, bool* leased) : st_(kept), leased_(leased) {}
    explicit PreparedStatement(std::unique_ptr<SQLite::Statement> own) : st_(own.get()), own_(std::move(own)) {}
    SQLite::Statement* st_ = nullptr;
    bool* leased_ = nullptr;                  // the kept statement's flag
    std::unique_ptr<SQLite::Statement> own_;  // a one-off while the kept one is in use
};

// A leased connection; returns to the pool when destroyed, with its normal
// settings (handlers of a context lease removed, open transaction rolled back).
class Conn {
public:
    Conn(Conn&&) noexcept;
    Conn& operator=(Conn&&) = delete;
    ~Conn();

    SQLite::Database& sql() { return *db_; }
    Db& pool() { return *pool_; }
    // The statement of sql text on this connection, prepared on its first
    // use and kept for later leases; a second use of the same text while the
    // first is still out gets a one-off statement. Throws SQLite::Exception
    // as preparing does (callers in this layer turn it into an Error).
    PreparedStatement statement(const std::string& sql);

    static constexpr size_t kMaxKeptStatements = 64;

private:
    friend class Db;
    friend Error statementError(Conn& c, const SQLite::Exception& e);
    Conn(std::shared_ptr<Db> pool, std::unique_ptr<PooledConnection> db);
    std::shared_ptr<Db> pool_;
    std::unique_ptr<PooledConnection> db_;
    std::unique_ptr<LeaseGuard> guard_;  // heap-held: SQLite handlers keep its address across moves
};

class Db : public std::enable_shared_from_this<Db> {
public:
    // Connections kept open for the next lease; one returned beyond this is closed.
    static constexpr size_t kMaxIdleConnections = 4;

    // Opens the pool and one first connection (connection settings only; the
    // schema is openDatabase's job).
    static Result<std::shared_ptr<Db>> openPool(const std::string& path);

    // Leases a connection (the pool has no limit). Under a context, every
    // statement on it is interrupted once the context ends and fails with the
    // context's error ("context deadline exceeded" or "context canceled",
    // matchable with is(); SQLite code 9); waits for a lock end with the
    // context too, and never last longer than the normal 30 s.
    // A lease after close() fails with "sql: database is closed".
    Result<Conn> conn();
    Result<Conn> conn(const Context& ctx);

    // Closes idle connections and refuses new leases ("sql: database is closed").
    void close();
    bool closed() const;
    const std::string& path() const { return path_; }
    // Connections open and waiting for a lease.
    size_t idleCount() const;
    // Frees the page caches of the connections waiting for a lease (a lease
    // reads its pages from the file again): for after a burst of requests,
    // which leaves each connection's cache full.
    void releaseIdleMemory();

    ~Db();

private:
    friend class Conn;
    explicit Db(std::string path) : path_(std::move(path)) {}
    Result<std::unique_ptr<PooledConnection>> openConnection();
    void giveBack(std::unique_ptr<PooledConnection> db);

    std::string path_;
    mutable std::mutex mu_;
    bool closed_ = false;
    std::vector<std::unique_ptr<PooledConnection>> idle_;
};

using DbPtr = std::shared_ptr<Db>;

// "sql: no rows in result set": a lookup found nothing (match with is()).
extern const ErrorKind kErrNoRows;
Error errNoRows();

// Error from a SQLite exception, keeping the extended code for matching. A
// statement stopped by its lease's context gives that context's error.
Error sqliteError(const SQLite::Exception& e);
Error sqliteError(std::string_view context, const SQLite::Exception& e);

// Runs fn, turning SQLite (and std) exceptions into an Error wrapped with
// `context` (no wrap when context is empty).
template <class F>
auto sqlGuard(std::string_view context, F&& fn) -> Result<std::invoke_result_t<F>> {
    try {
        if constexpr (std::is_void_v<std::invoke_result_t<F>>) {
            fn();
            return {};
        } else {
            return fn();
        }
    } catch (const SQLite::Exception& e) {
        return fail(context.empty() ? sqliteError(e) : sqliteError(context, e));
    } catch (const std::exception& e) {
        return fail(context.empty() ? Error(e.what()) : wrap(context, Error(e.what())));
    }
}

// How a transaction takes its locks. Deferred reads first and asks for the
// write lock at its first write; a deferred transaction that has read cannot
// wait for that lock (SQLite answers busy at once), so a read-then-write that
// must wait for other writers begins immediate and waits at BEGIN instead.
enum class TxMode { deferred, immediate };

// The error of a statement on c: once the lease's context has ended, the
// context's error ("context deadline exceeded", "context canceled") rather
// than what SQLite reported about being cut short.
Error statementError(Conn& c, const SQLite::Exception& e);

// The statements of a transaction's edges, kept on every connection.
inline const std::string kBeginSQL = "BEGIN";
inline const std::string kBeginImmediateSQL = "BEGIN IMMEDIATE";
inline const std::string kCommitSQL = "COMMIT";
inline const std::string kRollbackSQL = "ROLLBACK";
inline const std::string kSavepointSQL = "SAVEPOINT nested";
inline const std::string kReleaseSQL = "RELEASE nested";
inline const std::string kRollbackToSQL = "ROLLBACK TO nested";
// Runs one kept statement that returns no rows; throws as SQLiteCpp does.
void runKeptStatement(Conn& c, const std::string& sql);
// Whether c is inside a transaction.
bool inTransaction(Conn& c);

// Runs fn(conn) inside a transaction on one connection: commit when fn
// succeeds, roll back when it fails. fn returns Status or Result<T>.
// beginContext/commitContext word the wrap of a failed BEGIN or COMMIT.
// On a connection already inside a transaction (a batch of the caller's),
// fn runs in a savepoint instead: its writes are committed with that
// transaction, and a failure undoes only them.
template <class F>
auto withTx(Conn& c, TxMode mode, F&& fn, std::string_view beginContext = "begin transaction",
            std::string_view commitContext = "commit transaction") -> std::invoke_result_t<F, Conn&> {
    using R = std::invoke_result_t<F, Conn&>;
    bool nested = inTransaction(c);
    try {
        runKeptStatement(c, nested ? kSavepointSQL : mode == TxMode::immediate ? kBeginImmediateSQL : kBeginSQL);
    } catch (const SQLite::Exception& e) {
        return R(fail(wrap(beginContext, statementError(c, e))));
    }
    R r = fn(c);
    auto undo = [&] {
        if (nested) runKeptStatement(c, kRollbackToSQL);
        runKeptStatement(c, nested ? kReleaseSQL : kRollbackSQL);
    };
    try {
        if (r) {
            runKeptStatement(c, nested ? kReleaseSQL : kCommitSQL);
        } else {
            undo();
        }
    } catch (const SQLite::Exception& e) {
        if (r) {
            Error err = statementError(c, e);
            try {
                undo();
            } catch (...) {}
            return R(fail(wrap(commitContext, std::move(err))));
        }
    }
    return r;
}

template <class F>
auto withTx(Conn& c, F&& fn, std::string_view beginContext = "begin transaction",
            std::string_view commitContext = "commit transaction") -> std::invoke_result_t<F, Conn&> {
    return withTx(c, TxMode::deferred, std::forward<F>(fn), beginContext, commitContext);
}

// The same on a connection leased for the transaction (under ctx when
// given); a failed lease is wrapped with beginContext.
template <class F>
auto withTx(Db& db, const Context& ctx, TxMode mode, F&& fn, std::string_view beginContext = "begin transaction",
            std::string_view commitContext = "commit transaction") -> std::invoke_result_t<F, Conn&> {
    using R = std::invoke_result_t<F, Conn&>;
    auto c = db.conn(ctx);
    if (!c) return R(fail(wrap(beginContext, c.error())));
    return withTx(*c, mode, std::forward<F>(fn), beginContext, commitContext);
}

template <class F>
auto withTx(Db& db, F&& fn, std::string_view beginContext = "begin transaction",
            std::string_view commitContext = "commit transaction") -> std::invoke_result_t<F, Conn&> {
    using R = std::invoke_result_t<F, Conn&>;
    auto c = db.conn();
    if (!c) return R(fail(wrap(beginContext, c.error())));
    return withTx(*c, TxMode::deferred, std::forward<F>(fn), beginContext, commitContext);
}

// Busy or locked: primary codes 5 and 6 (also inside extended codes) or the
// three "... is locked" texts of SQLite.
bool isSQLiteBusyOrLockedError(const Error& e);

}  // namespace selvane::store
