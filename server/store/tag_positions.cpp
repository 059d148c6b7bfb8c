/*
 * Helpers that the tag writers call inside their own transactions. nextSortIndex finds the slot
 * after a list's end, and readIDs loads a list's ids in the caller's order. writePositions
 * rewrites that order as 1..n with a fresh updated_at, and touchGroup stamps the owning group.
 */
#include "store/tag_positions.hpp"

#include <fmt/format.h>

namespace selvane::store {

Result<int64_t> nextSortIndex(store::Conn& c, std::string_view table, std::string_view column, store::SqlArg key,
                              std::string_view context) {
    // An empty list gives a NULL MAX, which COALESCE turns into 0, so the first row gets 1; a
    // highest index of 4 gives 5.
    auto highest = store::oneInt64(
        c, fmt::format("SELECT COALESCE(MAX(sort_index), 0) FROM {} WHERE {} = ?", table, column), {std::move(key)},
        context);
    if (!highest) return fail(highest.error());
    return *highest + 1;
}

Result<std::vector<int64_t>> readIDs(store::Conn& c, const std::string& sql, store::SqlArg key,
                                     const store::RowContexts& contexts) {
    std::vector<int64_t> ids;
    auto s = store::eachRow(c, sql, {std::move(key)}, contexts, [&](SQLite::Statement& st) -> Status {
        ids.push_back(st.getColumn(0).getInt64());
        return ok();
    });
    if (!s) return fail(s.error());
    return ids;
}

Status writePositions(store::Conn& c, std::string_view table, const std::vector<int64_t>& ids,
                      const std::string& stamp, std::string_view contextFormat) {
    // Prepared on the first id and then reused. Every id is written, changed or not, and the first
    // failure stops the loop with the earlier rows already written.
    std::optional<SQLite::Statement> update;
    int64_t position = 0;
    for (int64_t id : ids) {
        ++position;
        auto s = store::sqlGuard(fmt::format(fmt::runtime(contextFormat), id), [&] {
            if (!update) update.emplace(c.sql(), fmt::format("UPDATE {} SET sort_index = ?, updated_at = ? WHERE id = ?", table));
            update->reset();
            update->bind(1, position);
            update->bind(2, stamp);
            update->bind(3, id);
            update->exec();
        });
        if (!s) return fail(s.error());
    }
    return ok();
}

Status touchGroup(store::Conn& c, int64_t groupID, const std::string& stamp, std::string_view context) {
    // A group id that matches no row changes nothing and still returns ok.
    auto s = store::execChanges(c, "UPDATE tag_groups SET updated_at = ? WHERE id = ?", {stamp, groupID}, context);
    if (!s) return fail(s.error());
    return ok();
}

}  // namespace selvane::store
