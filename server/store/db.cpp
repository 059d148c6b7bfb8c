#include "store/db.hpp"

#include <sqlite3.h>

#include <chrono>
#include <thread>

#include "core/text.hpp"

namespace selvane::store {
namespace {

constexpr int kBusyTimeoutMs = 30000;

// Progress handler: interrupts a statement once the lease's context has ended.
int progressCheck(void* arg) {
    auto* ctx = static_cast<Context*>(arg);
    return ctx->done() ? 1 : 0;
}

// Busy handler under a context: retries until the context ends, then gives up.
int busyUnderContext(void* arg, int count) {
    auto* ctx = static_cast<Context*>(arg);
    if (ctx->done()) return 0;
    auto dl = ctx->deadline();
    auto pause = std::chrono::milliseconds(count < 10 ? 1 : 5);
    if (dl && std::chrono::steady_clock::now() + pause > *dl) {
        std::this_thread::sleep_until(*dl);
        return 0;
    }
    ctx->waitFor(pause);
    return ctx->done() ? 0 : 1;
}

}  // namespace

Conn::Conn(std::shared_ptr<Db> pool, std::unique_ptr<SQLite::Database> db, Context ctx)
    : pool_(std::move(pool)), db_(std::move(db)), ctx_(std::make_unique<Context>(std::move(ctx))) {}

Conn::Conn(Conn&& o) noexcept
    : pool_(std::move(o.pool_)), db_(std::move(o.db_)), ctx_(std::move(o.ctx_)), guarded_(o.guarded_) {
    o.guarded_ = false;
}

Conn::~Conn() {
    if (!db_) return;
    sqlite3* h = db_->getHandle();
    if (guarded_) {
        sqlite3_progress_handler(h, 0, nullptr, nullptr);
        sqlite3_busy_timeout(h, kBusyTimeoutMs);
    }
    // A lease must never return with an open transaction.
    if (!sqlite3_get_autocommit(h)) {
        sqlite3_exec(h, "ROLLBACK", nullptr, nullptr, nullptr);
    }
    pool_->giveBack(std::move(db_));
}

Db::~Db() = default;

Result<std::shared_ptr<Db>> Db::openPool(const std::string& path) {
    std::shared_ptr<Db> db(new Db(path));
    auto first = db->openConnection();
    if (!first) return fail(first.error());
    db->giveBack(std::move(*first));
    return db;
}

Result<std::unique_ptr<SQLite::Database>> Db::openConnection() {
    return sqlGuard("", [&] {
        auto c = std::make_unique<SQLite::Database>(path_, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE |
                                                               SQLite::OPEN_FULLMUTEX);
        c->exec("PRAGMA busy_timeout = 30000");
        c->exec("PRAGMA journal_mode = WAL");
        c->exec("PRAGMA foreign_keys = ON");
        return c;
    });
}

Result<Conn> Db::conn() { return conn(Context::background()); }

Result<Conn> Db::conn(const Context& ctx) {
    std::unique_ptr<SQLite::Database> db;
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
    Conn c(shared_from_this(), std::move(db), ctx);
    if (ctx.deadline() || ctx.done()) {
        // Conn owns ctx_, so its address stays valid for the handlers while the lease lives.
        sqlite3* h = c.db_->getHandle();
        sqlite3_progress_handler(h, 100, progressCheck, c.ctx_.get());
        sqlite3_busy_handler(h, busyUnderContext, c.ctx_.get());
        c.guarded_ = true;
    }
    return c;
}

void Db::giveBack(std::unique_ptr<SQLite::Database> db) {
    std::lock_guard lk(mu_);
    if (closed_) return;  // dropped: closes the connection
    idle_.push_back(std::move(db));
}

void Db::close() {
    std::vector<std::unique_ptr<SQLite::Database>> drop;
    {
        std::lock_guard lk(mu_);
        closed_ = true;
        drop.swap(idle_);
    }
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
    std::string msg = e.what();
    // An interrupt caused by a context carries the context's text.
    Error err(msg);
    if (code == SQLITE_INTERRUPT) err = Error(msg + ": context deadline exceeded");
    err.setSqliteCode(code > 0 ? code : 0);
    return err;
}

Error sqliteError(std::string_view context, const SQLite::Exception& e) { return wrap(context, sqliteError(e)); }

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
