// Row iteration helpers of the video stores: SQLiteCpp exceptions become
// Error values wrapped with the caller's query, scan or iterate context.
#pragma once

#include <SQLiteCpp/SQLiteCpp.h>

#include <memory>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "store/db.hpp"
#include "store/video_query.hpp"
#include "store/video_records.hpp"

namespace selvane::store::videodetail {

struct RowContexts {
    std::string query;
    std::string scan;
    std::string iterate;
};

// Prepares sql, binds args and calls onRow(stmt) -> Status for every row.
// Failures of prepare and first step carry ctx.query, of row reading ctx.scan,
// of later steps ctx.iterate.
template <class F>
Status eachRow(Conn& c, const std::string& sql, const SqlArgs& args, const RowContexts& ctx, F&& onRow) {
    std::unique_ptr<SQLite::Statement> st;
    try {
        st = std::make_unique<SQLite::Statement>(c.sql(), sql);
        bindSqlArgs(*st, args);
    } catch (const SQLite::Exception& e) {
        return fail(sqliteError(ctx.query, e));
    }
    bool first = true;
    for (;;) {
        bool has = false;
        try {
            has = st->executeStep();
        } catch (const SQLite::Exception& e) {
            return fail(sqliteError(first ? ctx.query : ctx.iterate, e));
        }
        first = false;
        if (!has) return ok();
        Status s;
        try {
            s = onRow(*st);
        } catch (const SQLite::Exception& e) {
            return fail(sqliteError(ctx.scan, e));
        } catch (const std::exception& e) {
            return fail(wrap(ctx.scan, Error(e.what())));
        }
        if (!s) return s;
    }
}

// One value of the first row; nullopt-like "found" flag for no row.
template <class F>
Result<bool> oneRow(Conn& c, const std::string& sql, const SqlArgs& args, std::string_view context, F&& onRow) {
    bool found = false;
    RowContexts ctx{std::string(context), std::string(context), std::string(context)};
    auto s = eachRow(c, sql, args, ctx, [&](SQLite::Statement& st) -> Status {
        if (!found) onRow(st);
        found = true;
        return ok();
    });
    if (!s) return fail(s.error());
    return found;
}

// Executes a statement; returns the number of changed rows.
inline Result<int64_t> execChanges(Conn& c, const std::string& sql, const SqlArgs& args, std::string_view context) {
    try {
        SQLite::Statement st(c.sql(), sql);
        bindSqlArgs(st, args);
        return static_cast<int64_t>(st.exec());
    } catch (const SQLite::Exception& e) {
        return fail(sqliteError(context, e));
    }
}

inline std::string colText(SQLite::Statement& st, int i) {
    auto col = st.getColumn(i);
    return col.isNull() ? std::string() : col.getString();
}

// Row fields of a videoRecord from videoColumnsSelect().
void scanVideoRow(SQLite::Statement& st, videoRecord& v);
const char* videoColumnsSelect();
// Thumbnails, cover and tags of a page of records, one query each.
Status completeVideoPage(Conn& c, std::vector<videoRecord>& videos);

// Chunks of an IN list, small enough for SQLite's variable limit.
constexpr size_t kInChunk = 500;

}  // namespace selvane::store::videodetail
