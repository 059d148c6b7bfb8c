#include "store/db.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "core/text.hpp"
#include "store/query_cache.hpp"

namespace selvane::store {

// What a context lease installs on its connection.
struct LeaseGuard {
    Context ctx;
    std::optional<Context::Clock::time_point> deadline;
    Context::Clock::time_point busySince{};
};

namespace {

constexpr int kBusyTimeoutMs = 30000;

// Why the last statement on this thread was stopped by a context. Handlers
// run on the thread that steps the statement, which is the thread that
// catches the resulting exception.
thread_local std::optional<Error> tlsStopCause;

std::optional<Error> contextEnded(const LeaseGuard& g) {
    if (auto e = g.ctx.err()) return e;
    // The deadline timer may lag behind the clock by a moment.
    if (g.deadline && Context::Clock::now() >= *g.deadline) return errDeadlineExceeded();
    return std::nullopt;
}

// Progress handler: interrupts a statement once the lease's context has ended.
int progressCheck(void* arg) {
    auto* g = static_cast<LeaseGuard*>(arg);
    if (auto e = contextEnded(*g)) {
        tlsStopCause = std::move(e);
        return 1;
    }
    return 0;
}

// Busy handler under a context: retries until the context ends or the normal
// busy timeout passes, whichever is first.
int busyUnderContext(void* arg, int count) {
    auto* g = static_cast<LeaseGuard*>(arg);
    auto now = Context::Clock::now();
    if (count == 0) g->busySince = now;
    if (auto e = contextEnded(*g)) {
        tlsStopCause = std::move(e);
        return 0;
    }
    auto limit = g->busySince + std::chrono::milliseconds(kBusyTimeoutMs);
    if (now >= limit) return 0;
    auto pause = std::chrono::milliseconds(count < 10 ? 1 : 5);
    auto until = std::min(now + pause, limit);
    if (g->deadline && until >= *g->deadline) {
        g->ctx.waitFor(*g->deadline - now);
        tlsStopCause = g->ctx.err().value_or(errDeadlineExceeded());
        return 0;
    }
    if (g->ctx.waitFor(until - now)) {
        tlsStopCause = contextEnded(*g);
        return 0;
    }
    return 1;
}

}  // namespace

Conn::Conn(std::shared_ptr<Db> pool, std::unique_ptr<PooledConnection> db)
    : pool_(std::move(pool)), db_(std::move(db)) {}

Conn::Conn(Conn&& o) noexcept : pool_(std::move(o.pool_)), db_(std::move(o.db_)), guard_(std::move(o.guard_)) {}

Conn::~Conn() {
    if (!db_) return;
    sqlite3* h = db_->getHandle();
    if (guard_) {
        sqlite3_progress_handler(h, 0, nullptr, nullptr);
        sqlite3_busy_timeout(h, kBusyTimeoutMs);  // also removes the context busy handler
        tlsStopCause.reset();
    }
    // A lease must never return with an open transaction.
    if (!sqlite3_get_autocommit(h)) {
        sqlite3_exec(h, "ROLLBACK", nullptr, nullptr, nullptr);
    }
    pool_->giveBack(std::move(db_));
}

PreparedStatement::PreparedStatement(PreparedStatement&& o) noexcept
    : st_(std::exchange(o.st_, nullptr)), leased_(std::exchange(o.leased_, nullptr)), own_(std::move(o.own_)) {}

PreparedStatement::~PreparedStatement() {
    if (!st_) return;
    // Reset ends the statement's read transaction; the cleared values free
    // the copies of bound text and blobs.
    st_->tryReset();
    try {
        st_->clearBindings();
    } catch (const SQLite::Exception&) {
    }
    if (leased_) *leased_ = false;
}

PreparedStatement Conn::statement(const std::string& sql) {
    PooledConnection& db = *db_;
    uint64_t use = ++db.uses;
    if (auto it = db.kept.find(sql); it != db.kept.end()) {
        if (it->second.leased) return PreparedStatement(std::make_unique<SQLite::Statement>(db, sql));
        it->second.leased = true;
        it->second.lastUse = use;
        return PreparedStatement(it->second.statement.get(), &it->second.leased);
    }
    auto fresh = std::make_unique<SQLite::Statement>(db, sql);
    if (db.kept.size() >= kMaxKeptStatements) {
        auto oldest = db.kept.end();
        for (auto it = db.kept.begin(); it != db.kept.end(); ++it) {
            if (!it->second.leased && (oldest == db.kept.end() || it->second.lastUse < oldest->second.lastUse)) {
                oldest = it;
            }
        }
        // Every kept statement out at once (deep nesting): this one stays a one-off.
        if (oldest == db.kept.end()) return PreparedStatement(std::move(fresh));
        db.kept.erase(oldest);
    }
    auto& kept = db.kept[sql];
    kept.statement = std::move(fresh);
    kept.leased = true;
    kept.lastUse = use;
    return PreparedStatement(kept.statement.get(), &kept.leased);
}

void runKeptStatement(Conn& c, const std::string& sql) { c.statement(sql)->exec(); }

bool inTransaction(Conn& c) { return sqlite3_get_autocommit(c.sql().getHandle()) == 0; }

Db::~Db() {
    for (auto& c : idle_) forgetConnection(*c, path_);
}

namespace {

// Creates a missing database file as an empty file with mode 0600: SQLite
// would create it with 0644 less the umask, and it gives the -wal and -shm
// files the main file's mode. An empty file is a new database to SQLite.
Status createOwnerOnlyFile(const std::string& path) {
    if (path.empty() || path == ":memory:" || path.starts_with("file:")) return ok();
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        if (errno == EEXIST) return ok();
        return fail(sysError(fmt::format("create database file {}", path), errno));
    }
    // The umask can only narrow the mode; fchmod makes it exact.
    if (::fchmod(fd, 0600) != 0) {
        int err = errno;
        ::close(fd);
        return fail(sysError(fmt::format("set mode of database file {}", path), err));
    }
    ::close(fd);
    return ok();
}

}  // namespace

Result<std::shared_ptr<Db>> Db::openPool(const std::string& path) {
    if (auto s = createOwnerOnlyFile(path); !s) return fail(s.error());
    std::shared_ptr<Db> db(new Db(path));
    auto first = db->openConnection();
    if (!first) return fail(first.error());
    db->giveBack(std::move(*first));
    return db;
}

Result<std::unique_ptr<PooledConnection>> Db::openConnection() {
    // SQLite's memory statistics take one process-wide lock on every
    // allocation, which requests on many threads then queue for; nothing
    // reads them. A statement that fires triggers (the wall's change log)
    // keeps the pages it changes in a statement journal, which past 64 KiB
    // goes to a file: one write of a video row and its indexes already
    // passes that, so the journal stays in memory up to 1 MiB. Only possible
    // before SQLite's first use, so a process that used it earlier keeps
    // SQLite's defaults.
    static std::once_flag processSettings;
    std::call_once(processSettings, [] {
        (void)sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
        (void)sqlite3_config(SQLITE_CONFIG_STMTJRNL_SPILL, 1 << 20);
    });
    return sqlGuard("", [&] {
        auto c = std::make_unique<PooledConnection>(path_, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE |
                                                               SQLite::OPEN_FULLMUTEX);
        c->exec("PRAGMA busy_timeout = 30000");
        c->exec("PRAGMA journal_mode = WAL");
        c->exec("PRAGMA foreign_keys = ON");
        c->exec("PRAGMA cache_size = -16384");
        watchCommits(*c, path_);
        return c;
    });
}

Result<Conn> Db::conn() {
    std::unique_ptr<PooledConnection> db;
    {
        std::lock_guard lk(mu_);
        if (closed_) return fail("sql: database is closed");
        if (!idle_.empty()) {
            db = std::move(idle_.back());
            idle_.pop_back();
        }
    }
    if (!db) {
        auto opened = openConnection();
        if (!opened) return fail(opened.error());
        db = std::move(*opened);
    }
    return Conn(shared_from_this(), std::move(db));
}

Result<Conn> Db::conn(const Context& ctx) {
    if (auto e = ctx.err()) return fail(*e);
    auto c = conn();
    if (!c) return c;
    c->guard_ = std::make_unique<LeaseGuard>(LeaseGuard{ctx, ctx.deadline(), {}});
    sqlite3* h = c->db_->getHandle();
    sqlite3_progress_handler(h, 100, progressCheck, c->guard_.get());
    sqlite3_busy_handler(h, busyUnderContext, c->guard_.get());
    tlsStopCause.reset();
    return c;
}

void Db::giveBack(std::unique_ptr<PooledConnection> db) {
    {
        std::lock_guard lk(mu_);
        if (!closed_ && idle_.size() < kMaxIdleConnections) {
            idle_.push_back(std::move(db));
            return;
        }
    }
    // Closed pool or enough idle connections: db closes here, outside the lock.
    forgetConnection(*db, path_);
}

void Db::close() {
    std::vector<std::unique_ptr<PooledConnection>> drop;
    {
        std::lock_guard lk(mu_);
        closed_ = true;
        drop.swap(idle_);
    }
    for (auto& c : drop) forgetConnection(*c, path_);
}

void Db::releaseIdleMemory() {
    std::lock_guard lk(mu_);
    for (auto& c : idle_) sqlite3_db_release_memory(c->getHandle());
}

size_t Db::idleCount() const {
    std::lock_guard lk(mu_);
    return idle_.size();
}

bool Db::closed() const {
    std::lock_guard lk(mu_);
    return closed_;
}

const ErrorKind kErrNoRows{"sql: no rows in result set"};
Error errNoRows() { return Error(kErrNoRows.name, &kErrNoRows); }

Error sqliteError(const SQLite::Exception& e) {
    int code = e.getExtendedErrorCode();
    if (code <= 0) code = e.getErrorCode();
    auto stop = std::move(tlsStopCause);
    tlsStopCause.reset();
    int primary = code & 0xFF;
    if (stop && (primary == SQLITE_INTERRUPT || primary == SQLITE_BUSY)) {
        // Stopped by the lease's context: the context's error, not a busy one.
        Error err = *stop;
        err.setSqliteCode(SQLITE_INTERRUPT);
        return err;
    }
    Error err(e.what());
    err.setSqliteCode(code > 0 ? code : 0);
    return err;
}

Error sqliteError(std::string_view context, const SQLite::Exception& e) { return wrap(context, sqliteError(e)); }

Error statementError(Conn& c, const SQLite::Exception& e) {
    Error err = sqliteError(e);
    if (c.guard_) {
        if (auto ended = contextEnded(*c.guard_)) return *ended;
    }
    return err;
}

bool isSQLiteBusyOrLockedError(const Error& e) {
    int code = e.sqliteCode();
    if (code != 0) {
        int primary = code & 0xFF;
        if (primary == SQLITE_BUSY || primary == SQLITE_LOCKED) return true;
    }
    std::string text = toLower(e.message());
    return contains(text, "database is locked") || contains(text, "database table is locked") ||
           contains(text, "database schema is locked");
}

}  // namespace selvane::store
