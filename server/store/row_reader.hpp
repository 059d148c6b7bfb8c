// The row readers every store uses: run a statement, read its rows, and turn
// SQLiteCpp exceptions into Error values wrapped with the caller's words.
// A failure of prepare or first step is wrapped with the query context, of
// reading a row with the scan context, of a later step with the iterate
// context. Under a context lease, a statement cut short reports the
// context's error (statementError).
#pragma once

#include <SQLiteCpp/SQLiteCpp.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "store/db.hpp"
#include "store/video_query.hpp"

namespace selvane::store {

struct RowContexts {
    std::string query;
    std::string scan;
    std::string iterate;

    // One text for all three.
    static RowContexts same(std::string_view context) {
        return {std::string(context), std::string(context), std::string(context)};
    }
};

// Runs sql (a statement the connection keeps prepared) with args bound and
// calls onRow(stmt) -> Status for every row; a failing Status from onRow
// ends the loop and is returned as it is. The statement is reset on every
// way out.
template <class F>
Status eachRow(Conn& c, const std::string& sql, const SqlArgs& args, const RowContexts& ctx, F&& onRow) {
    std::optional<PreparedStatement> st;
    try {
        st.emplace(c.statement(sql));
        bindSqlArgs(**st, args);
    } catch (const SQLite::Exception& e) {
        return fail(wrap(ctx.query, statementError(c, e)));
    }
    bool first = true;
    for (;;) {
        bool has = false;
        try {
            has = (*st)->executeStep();
        } catch (const SQLite::Exception& e) {
            return fail(wrap(first ? ctx.query : ctx.iterate, statementError(c, e)));
        }
        first = false;
        if (!has) return ok();
        Status s;
        try {
            s = onRow(**st);
        } catch (const SQLite::Exception& e) {
            return fail(wrap(ctx.scan, statementError(c, e)));
        } catch (const std::exception& e) {
            return fail(wrap(ctx.scan, Error(e.what())));
        }
        if (!s) return s;
    }
}

// Calls onRow(stmt) (returning nothing) for the first row only; true when
// there was one.
template <class F>
Result<bool> oneRow(Conn& c, const std::string& sql, const SqlArgs& args, std::string_view context, F&& onRow) {
    bool found = false;
    auto s = eachRow(c, sql, args, RowContexts::same(context), [&](SQLite::Statement& st) -> Status {
        if (!found) onRow(st);
        found = true;
        return ok();
    });
    if (!s) return fail(s.error());
    return found;
}

// The first column of the first row; nullopt when there is no row. A NULL
// text reads as "".
template <class T>
Result<std::optional<T>> oneValue(Conn& c, const std::string& sql, const SqlArgs& args, std::string_view context) {
    std::optional<T> out;
    auto s = oneRow(c, sql, args, context, [&](SQLite::Statement& st) {
        if constexpr (std::is_same_v<T, std::string>) {
            auto col = st.getColumn(0);
            out = col.isNull() ? std::string() : col.getString();
        } else {
            out = static_cast<T>(st.getColumn(0));
        }
    });
    if (!s) return fail(s.error());
    return out;
}

// The single integer of a one-row query (a count or a sum); 0 for no row.
inline Result<int64_t> oneInt64(Conn& c, const std::string& sql, const SqlArgs& args, std::string_view context) {
    auto v = oneValue<int64_t>(c, sql, args, context);
    if (!v) return fail(v.error());
    return v->value_or(0);
}

// Executes a statement; returns the number of changed rows.
inline Result<int64_t> execChanges(Conn& c, const std::string& sql, const SqlArgs& args, std::string_view context) {
    try {
        auto st = c.statement(sql);
        bindSqlArgs(*st, args);
        return static_cast<int64_t>(st->exec());
    } catch (const SQLite::Exception& e) {
        return fail(wrap(context, statementError(c, e)));
    }
}

// A text column; NULL reads as "".
inline std::string colText(SQLite::Statement& st, int i) {
    auto col = st.getColumn(i);
    return col.isNull() ? std::string() : col.getString();
}

// A text column; NULL reads as nullopt.
inline std::optional<std::string> colOptionalText(SQLite::Statement& st, int i) {
    auto col = st.getColumn(i);
    if (col.isNull()) return std::nullopt;
    return col.getString();
}

}  // namespace selvane::store
