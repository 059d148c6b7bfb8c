/*
 * Renumbers sort_index to 1, 2, 3 ... for tags within each group and for tag groups within each
 * library. Both public calls hand renumber a select, an update and their error texts. renumber
 * reads every row into memory first, then opens a transaction and rewrites only the rows whose
 * index differs from their place in the select's order. The select must return id, partition key
 * and sort_index, with the rows of one partition next to each other.
 */
#include "store/tag_order.hpp"

#include <fmt/format.h>

#include <string>
#include <vector>

#include "store/row_reader.hpp"

namespace selvane::store {
namespace {

// The error contexts of one renumbering: one for each read step, one for the transaction begin and
// one for the commit, plus a per-row update text whose {} is filled with the row id.
struct Texts {
    const char* query;
    const char* scan;
    const char* iterate;
    const char* begin;
    const char* update;  // format with the row id
    const char* commit;
};

// Numbers rows 1, 2, 3 ... within each partition; `select` returns id, the
// partition key and sort_index in the wanted order.
Status renumber(Db& db, const char* select, const char* updateSQL, const Texts& t) {
    struct Row {
        int64_t id;
        std::string key;
        int64_t sortIndex;
    };
    auto c = db.conn();
    if (!c) return fail(wrap(t.query, c.error()));

    std::vector<Row> rows;
    auto read = eachRow(*c, select, {}, {t.query, t.scan, t.iterate}, [&](SQLite::Statement& q) -> Status {
        rows.push_back({q.getColumn(0).getInt64(), q.getColumn(1).getString(), q.getColumn(2).getInt64()});
        return ok();
    });
    if (!read) return read;
    // With no rows, no transaction is opened at all.
    if (rows.empty()) return ok();

    return withTx(
        *c,
        [&](Conn& tx) -> Status {
            std::optional<SQLite::Statement> upd;
            int64_t position = 0;
            const std::string* currentKey = nullptr;
            for (const auto& row : rows) {
                // A new key restarts the count. The pointer into rows stays valid because the
                // vector is not changed during the loop. Keys 7, 7, 9 with indexes 1, 5, 0 get
                // positions 1, 2, 1, so only the second and third rows are written.
                if (!currentKey || *currentKey != row.key) {
                    position = 0;
                    currentKey = &row.key;
                }
                ++position;
                if (row.sortIndex == position) continue;
                auto r = sqlGuard(fmt::format(fmt::runtime(t.update), row.id), [&] {
                    // The update is prepared once, on the first row that needs it, and reset
                    // before each reuse; if no row differs, it is never prepared.
                    if (!upd) upd.emplace(tx.sql(), updateSQL);
                    upd->reset();
                    upd->bind(1, position);
                    upd->bind(2, row.id);
                    upd->exec();
                });
                if (!r) return r;
            }
            return ok();
        },
        t.begin, t.commit);
}

}  // namespace

Status normalizeTagSortOrder(Db& db) {
    static const Texts texts{"query tags for sort normalization",
                             "scan tags for sort normalization",
                             "iterate tags for sort normalization",
                             "begin normalize tag sort order transaction",
                             "normalize sort index for tag {}",
                             "commit normalized tag sort order"};
    // group_id is cast to text so that the tag key has the same string type as library_path.
    // Indexes 3, 0, 1 in one group sort as 1, 3, 0, because non-positive indexes go last, and they
    // become 1, 2, 3.
    return renumber(db,
                    "SELECT id, CAST(group_id AS TEXT), sort_index FROM tags "
                    "ORDER BY group_id ASC, CASE WHEN sort_index > 0 THEN 0 ELSE 1 END ASC, sort_index ASC, "
                    "name COLLATE NOCASE ASC, id ASC",
                    "UPDATE tags SET sort_index = ? WHERE id = ?", texts);
}

Status normalizeTagGroupSortOrder(Db& db) {
    static const Texts texts{"query tag groups for sort normalization",
                             "scan tag groups for sort normalization",
                             "iterate tag groups for sort normalization",
                             "begin normalize tag group sort order transaction",
                             "normalize sort index for tag group {}",
                             "commit normalized tag group sort order"};
    return renumber(db,
                    "SELECT id, library_path, sort_index FROM tag_groups "
                    "ORDER BY library_path ASC, CASE WHEN sort_index > 0 THEN 0 ELSE 1 END ASC, sort_index ASC, "
                    "name COLLATE NOCASE ASC, id ASC",
                    "UPDATE tag_groups SET sort_index = ? WHERE id = ?", texts);
}

}  // namespace selvane::store
