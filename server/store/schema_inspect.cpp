#include <fmt/format.h>

#include "store/schema.hpp"
#include "store/schema_internal.hpp"

namespace selvane::store {

Status execWrapped(Conn& c, std::string_view sql, std::string_view context) {
    return sqlGuard(context, [&] { c.sql().exec(std::string(sql)); });
}

// Borrows a pool connection for this one statement; failing to get a connection produces the same
// context as a failed statement.
Status execWrapped(Db& db, std::string_view sql, std::string_view context) {
    auto c = db.conn();
    if (!c) return fail(wrap(context, c.error()));
    return execWrapped(*c, sql, context);
}

namespace {

// Whether the table has the column: true at the first exact name match.
Result<bool> hasColumn(Conn& c, std::string_view table, std::string_view column) {
    // Held in an optional so the prepare can run inside sqlGuard, where a bad table name fails. A
    // missing table yields no rows, so the loop returns false.
    std::optional<SQLite::Statement> q;
    auto prepared = sqlGuard(fmt::format("inspect {} columns", table),
                             [&] { q.emplace(c.sql(), fmt::format("PRAGMA table_info({})", table)); });
    if (!prepared) return fail(prepared.error());
    for (;;) {
        bool row = false;
        auto stepped = sqlGuard(fmt::format("iterate {} columns", table), [&] { row = q->executeStep(); });
        if (!stepped) return fail(stepped.error());
        if (!row) return false;
        std::string name;
        auto scanned = sqlGuard(fmt::format("scan {} column info", table), [&] {
            if (q->getColumnCount() < 6) throw std::runtime_error("unexpected column info shape");
            name = q->getColumn(1).getString();
        });
        if (!scanned) return fail(scanned.error());
        // The comparison is byte-exact: a column stored as Title does not match title.
        if (name == column) return true;
    }
}

}  // namespace

// The lookup and the ALTER use the same connection.
Status ensureColumn(Db& db, std::string_view table, std::string_view column, std::string_view declaration) {
    auto c = db.conn();
    if (!c) return fail(wrap(fmt::format("inspect {} columns", table), c.error()));
    auto has = hasColumn(*c, table, column);
    if (!has) return fail(has.error());
    if (*has) return ok();
    return execWrapped(*c, fmt::format("ALTER TABLE {} ADD COLUMN {} {}", table, column, declaration),
                       fmt::format("add {}.{} column", table, column));
}

Result<bool> tableHasColumn(Db& db, std::string_view table, std::string_view column) {
    auto c = db.conn();
    if (!c) return fail(wrap(fmt::format("inspect {} columns", table), c.error()));
    return hasColumn(*c, table, column);
}

Result<std::string> tableSQL(Db& db, std::string_view table) {
    std::string context = fmt::format("load {} schema", table);
    auto c = db.conn();
    if (!c) return fail(wrap(context, c.error()));
    std::optional<std::string> sql;
    auto r = sqlGuard(context, [&] {
        SQLite::Statement q(c->sql(), "SELECT sql FROM sqlite_master WHERE type = 'table' AND name = ?");
        q.bind(1, std::string(table));
        // A NULL sql text becomes an empty string; only a missing row is reported as an error.
        if (q.executeStep()) sql = q.getColumn(0).isNull() ? std::string() : q.getColumn(0).getString();
    });
    if (!r) return fail(r.error());
    if (!sql) return fail(wrap(context, errNoRows()));
    return *sql;
}

Result<bool> tableExists(Db& db, std::string_view table) {
    std::string context = fmt::format("check {} existence", table);
    auto c = db.conn();
    if (!c) return fail(wrap(context, c.error()));
    return sqlGuard(context, [&] {
        SQLite::Statement q(c->sql(), "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = ?");
        q.bind(1, std::string(table));
        q.executeStep();
        // COUNT(*) always yields exactly one row, so the result of the step needs no check.
        return q.getColumn(0).getInt64() > 0;
    });
}

}  // namespace selvane::store
