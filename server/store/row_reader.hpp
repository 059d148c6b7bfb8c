// Row iteration helpers of the video stores: SQLiteCpp exceptions become
// Error values wrapped with the caller's query, scan or iterate context.
#pragma once

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>

#include <memory>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/text.hpp"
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

// The eight summary columns (unique code .. updated at, in the order of
// videoSummaryFields) starting at column first.
inline void scanVideoSummaryFields(SQLite::Statement& st, int first, videoSummaryFields& v) {
    v.uniqueCode = colText(st, first);
    v.fileName = colText(st, first + 1);
    v.currentPath = colText(st, first + 2);
    v.libraryPath = colText(st, first + 3);
    v.fileSize = st.getColumn(first + 4).getInt64();
    v.durationSeconds = st.getColumn(first + 5).getDouble();
    v.bitRate = st.getColumn(first + 6).getInt64();
    v.updatedAt = Time::parseOrZero(colText(st, first + 7));
}
constexpr const char* kVideoSummaryColumns =
    "v.unique_code, v.file_name, v.current_path, v.library_path, v.file_size, v.duration_seconds, v.bit_rate, "
    "v.updated_at";

// The single integer of a one-row query (a count or a sum); 0 for no row.
inline Result<int64_t> oneInt64(Conn& c, const std::string& sql, const SqlArgs& args, std::string_view context) {
    int64_t n = 0;
    auto s = oneRow(c, sql, args, context, [&](SQLite::Statement& st) { n = st.getColumn(0).getInt64(); });
    if (!s) return fail(s.error());
    return n;
}

// " FROM <table> <alias> JOIN videos v ... WHERE ..." of the per-video
// activity pages (playback history, multi-player history, likes): present
// videos only, of one library when libraryPath is not blank, with the slot 1
// thumbnail joined as t when asked.
inline std::string presentVideoActivityFrom(std::string_view table, std::string_view alias,
                                            std::string_view libraryPath, SqlArgs& args,
                                            bool withSlot1Thumbnail = false) {
    std::string sql = appendVideoQuarantineExclusion(
        fmt::format(" FROM {0} {1} JOIN videos v ON v.unique_code = {1}.video_unique_code{2} WHERE v.missing = 0",
                    table, alias,
                    withSlot1Thumbnail ? " LEFT JOIN thumbnails t ON t.video_id = v.id AND t.slot = 1" : ""),
        "v");
    std::string lib = trim(libraryPath);
    if (!lib.empty()) {
        sql += " AND v.library_path = ?";
        args.emplace_back(lib);
    }
    return sql;
}

// Row fields of a videoRecord from videoColumnsSelect().
void scanVideoRow(SQLite::Statement& st, videoRecord& v);
const char* videoColumnsSelect();
// Thumbnails, cover and tags of a page of records, one query each.
Status completeVideoPage(Conn& c, std::vector<videoRecord>& videos);

// Chunks of an IN list, small enough for SQLite's variable limit.
constexpr size_t kInChunk = 500;

}  // namespace selvane::store::videodetail
