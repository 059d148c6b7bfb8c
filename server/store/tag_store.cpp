/*
 * Writes and reads the tags and tag groups of a library. Writers that depend on sort positions run
 * in an immediate transaction on one connection. They check that the rows exist, change them, then
 * use tag_positions to pick the next index or to renumber the remaining list to 1..n with a new
 * updated_at; deleting or reordering tags also stamps the owning group. Renames are single updates
 * on the caller's connection. listTagGroups reads a library's groups and their tags in one joined
 * query and folds the rows into nested records, which toJSON turns into the objects sent out.
 */
#include "store/tag_store.hpp"

#include <fmt/format.h>

#include <unordered_set>

#include "core/text.hpp"
#include "store/row_reader.hpp"
#include "store/task_job_store.hpp"
#include "store/tag_positions.hpp"

namespace selvane::store {

using store::Conn;
using store::Db;
using store::RowContexts;
using store::TxMode;

// Keys are camelCase, so groupID goes out as groupId.
json::object tagRecord::toJSON() const {
    json::object o;
    o["id"] = id;
    o["groupId"] = groupID;
    o["name"] = name;
    o["sortIndex"] = sortIndex;
    return o;
}

json::object tagGroupRecord::toJSON() const {
    json::object o;
    o["id"] = id;
    o["name"] = name;
    o["sortIndex"] = sortIndex;
    json::array list;
    // Tags keep their order in the vector, which listTagGroups fills by sort index.
    for (const auto& t : tags) list.push_back(t.toJSON());
    o["tags"] = std::move(list);
    return o;
}

Status createTagGroup(Db& db, std::string_view libraryPath, std::string_view name, const Time& now) {
    std::string path = trim(libraryPath);
    // The path is trimmed before both the check and the insert, so " /lib" and "/lib" name the
    // same library; the name is stored as given.
    if (path.empty()) return fail("library path is required");
    auto c = db.conn();
    if (!c) return fail(c.error());
    // The library check runs on the connection before the transaction opens.
    auto exists = store::libraryExists(*c, path);
    if (!exists) return fail(exists.error());
    if (!*exists) return fail(fmt::format("library not found: {}", path));

    std::string stamp = now.rfc3339Nano();
    std::string createContext = fmt::format("create tag group {} for {}", name, path);
    // The highest index is read and the group inserted inside the same immediate transaction; with
    // groups at 1 and 2, the new one gets 3.
    return store::withTx(
        *c, TxMode::immediate,
        [&](Conn& tx) -> Status {
            auto next = nextSortIndex(tx, "tag_groups", "library_path", path,
                                      fmt::format("next tag group sort index for {}", path));
            if (!next) return fail(next.error());
            auto inserted = store::execChanges(
                tx, "INSERT INTO tag_groups (library_path, name, sort_index, created_at, updated_at) VALUES (?, ?, ?, ?, ?)",
                {path, std::string(name), *next, stamp, stamp}, createContext);
            if (!inserted) return fail(inserted.error());
            return ok();
        },
        "begin create tag group transaction", createContext);
}

Status renameTagGroup(Conn& c, int64_t groupID, std::string_view name, const Time& now) {
    auto changed = store::execChanges(c, "UPDATE tag_groups SET name = ?, updated_at = ? WHERE id = ?",
                                      {std::string(name), now.rfc3339Nano(), groupID},
                                      fmt::format("rename tag group {}", groupID));
    if (!changed) return fail(changed.error());
    // Zero changed rows means no group has that id. Renaming to the same name still counts as a
    // change and refreshes updated_at.
    if (*changed == 0) return fail(fmt::format("tag group not found: {}", groupID));
    return ok();
}

Status renameTag(Conn& c, int64_t tagID, std::string_view name, const Time& now) {
    auto changed = store::execChanges(c, "UPDATE tags SET name = ?, updated_at = ? WHERE id = ?",
                                      {std::string(name), now.rfc3339Nano(), tagID},
                                      fmt::format("rename tag {}", tagID));
    if (!changed) return fail(changed.error());
    // As with groups, an id that matches no row is reported as not found.
    if (*changed == 0) return fail(fmt::format("tag not found: {}", tagID));
    return ok();
}

Result<std::string> deleteTagGroup(Db& db, int64_t groupID, const Time& now) {
    const std::string begin = "begin delete tag group transaction";
    auto c = db.conn();
    if (!c) return fail(wrap(begin, c.error()));
    std::string stamp = now.rfc3339Nano();
    return store::withTx(
        *c, TxMode::immediate,
        [&](Conn& tx) -> Result<std::string> {
            std::string library, name;
            // The library and name are read before the delete: the library picks the list to
            // renumber, and the name is the result.
            auto found = store::oneRow(tx, "SELECT library_path, name FROM tag_groups WHERE id = ?", {groupID},
                                       fmt::format("read tag group {}", groupID), [&](SQLite::Statement& st) {
                                           library = store::colText(st, 0);
                                           name = store::colText(st, 1);
                                       });
            if (!found) return fail(found.error());
            if (!*found) return fail(fmt::format("tag group not found: {}", groupID));
            auto deleted = store::execChanges(tx, "DELETE FROM tag_groups WHERE id = ?", {groupID},
                                              fmt::format("delete tag group {}", groupID));
            if (!deleted) return fail(deleted.error());
            // The library's remaining groups are renumbered in their old order. With groups at 1,
            // 2, 3, 4 and the second one deleted, the rest become 1, 2, 3, all with the same
            // updated_at stamp.
            auto remaining = readIDs(tx,
                                     "SELECT id FROM tag_groups WHERE library_path = ? ORDER BY sort_index ASC, id ASC",
                                     library,
                                     {fmt::format("query remaining tag groups for {}", library),
                                      fmt::format("scan remaining tag group for {}", library),
                                      fmt::format("iterate remaining tag groups for {}", library)});
            if (!remaining) return fail(remaining.error());
            if (auto s = writePositions(tx, "tag_groups", *remaining, stamp, "normalize sort order for tag group {}"); !s)
                return fail(s.error());
            return name;
        },
        begin, fmt::format("commit delete tag group {}", groupID));
}

Status reorderTagGroups(Db& db, std::string_view libraryPath, const std::vector<int64_t>& groupIDs, const Time& now) {
    std::string path = trim(libraryPath);
    if (path.empty()) return fail("library path is required");
    std::vector<int64_t> wanted;
    std::unordered_set<int64_t> seen;
    for (int64_t id : groupIDs) {
        // Non-positive ids are dropped and repeats keep their first place, so [3, 3, 5, 0] becomes
        // [3, 5].
        if (id > 0 && seen.insert(id).second) wanted.push_back(id);
    }

    const std::string begin = "begin reorder tag groups transaction";
    auto c = db.conn();
    if (!c) return fail(wrap(begin, c.error()));
    std::string stamp = now.rfc3339Nano();
    return store::withTx(
        *c, TxMode::immediate,
        [&](Conn& tx) -> Status {
            auto current = readIDs(tx, "SELECT id FROM tag_groups WHERE library_path = ?", path,
                                   {fmt::format("query tag groups for {}", path),
                                    fmt::format("scan tag group id for {}", path),
                                    fmt::format("iterate tag groups for {}", path)});
            if (!current) return fail(current.error());
            // A library without groups fails, even for an empty request.
            if (current->empty()) return fail(fmt::format("library {} has no tag groups", path));
            // After the filtering, a matching size plus every id belonging to the library means
            // wanted orders all of the library's groups. [3, 5] against three groups fails here.
            if (wanted.size() != current->size()) return fail(fmt::format("tag group reorder mismatch for {}", path));
            std::unordered_set<int64_t> own(current->begin(), current->end());
            for (int64_t id : wanted) {
                if (!own.count(id)) return fail(fmt::format("tag group {} does not belong to library {}", id, path));
            }
            return writePositions(tx, "tag_groups", wanted, stamp, "update sort order for tag group {}");
        },
        begin, fmt::format("commit reorder tag groups for {}", path));
}

Result<CreatedTag> createTag(Db& db, int64_t groupID, std::string_view name, const Time& now) {
    const std::string begin = "begin create tag transaction";
    auto c = db.conn();
    if (!c) return fail(wrap(begin, c.error()));
    std::string stamp = now.rfc3339Nano();
    return store::withTx(
        *c, TxMode::immediate,
        [&](Conn& tx) -> Result<CreatedTag> {
            // An empty callback is enough, because only whether a row was found is used.
            auto exists = store::oneRow(tx, "SELECT 1 FROM tag_groups WHERE id = ?", {groupID},
                                        fmt::format("check tag group {} exists", groupID), [](SQLite::Statement&) {});
            if (!exists) return fail(exists.error());
            if (!*exists) return fail(fmt::format("tag group not found: {}", groupID));
            auto next = nextSortIndex(tx, "tags", "group_id", groupID, fmt::format("next sort index for group {}", groupID));
            if (!next) return fail(next.error());
            auto inserted = store::execChanges(
                tx, "INSERT INTO tags (group_id, name, sort_index, created_at, updated_at) VALUES (?, ?, ?, ?, ?)",
                {groupID, std::string(name), *next, stamp, stamp},
                fmt::format("create tag {} in group {}", name, groupID));
            if (!inserted) return fail(inserted.error());
            // The new id is read on the same connection, inside the transaction, right after the
            // insert, so it is this tag's rowid.
            auto id = store::sqlGuard(fmt::format("last insert id for tag {} in group {}", name, groupID),
                                      [&] { return static_cast<int64_t>(tx.sql().getLastInsertRowid()); });
            if (!id) return fail(id.error());
            // Returns the new id and the index it was given, which is the group's highest plus
            // one.
            return CreatedTag{*id, *next};
        },
        begin, fmt::format("commit create tag {} in group {}", name, groupID));
}

Result<std::string> deleteTag(Db& db, int64_t tagID, const Time& now) {
    const std::string begin = "begin delete tag transaction";
    auto c = db.conn();
    if (!c) return fail(wrap(begin, c.error()));
    std::string stamp = now.rfc3339Nano();
    return store::withTx(
        *c, TxMode::immediate,
        [&](Conn& tx) -> Result<std::string> {
            // The group id is read before the delete, because afterwards the row is gone and the
            // group whose list needs renumbering could not be found.
            int64_t groupID = 0;
            std::string name;
            auto found = store::oneRow(tx, "SELECT group_id, name FROM tags WHERE id = ?", {tagID},
                                       fmt::format("read tag {}", tagID), [&](SQLite::Statement& st) {
                                           groupID = st.getColumn(0).getInt64();
                                           name = store::colText(st, 1);
                                       });
            if (!found) return fail(found.error());
            if (!*found) return fail(fmt::format("tag not found: {}", tagID));
            auto deleted = store::execChanges(tx, "DELETE FROM tags WHERE id = ?", {tagID},
                                              fmt::format("delete tag {}", tagID));
            if (!deleted) return fail(deleted.error());
            auto remaining = readIDs(tx, "SELECT id FROM tags WHERE group_id = ? ORDER BY sort_index ASC, id ASC",
                                     groupID,
                                     {fmt::format("query remaining tags for group {}", groupID),
                                      fmt::format("scan remaining tag for group {}", groupID),
                                      fmt::format("iterate remaining tags for group {}", groupID)});
            if (!remaining) return fail(remaining.error());
            // The group's remaining tags are closed up to 1..n in their old order, then the
            // group's updated_at gets the same stamp.
            if (auto s = writePositions(tx, "tags", *remaining, stamp, "normalize sort order for tag {}"); !s)
                return fail(s.error());
            if (auto s = touchGroup(tx, groupID, stamp, fmt::format("touch tag group {} after delete", groupID)); !s)
                return fail(s.error());
            return name;
        },
        begin, fmt::format("commit delete tag {}", tagID));
}

Status reorderTags(Db& db, int64_t groupID, const std::vector<int64_t>& tagIDs, const Time& now) {
    const std::string begin = "begin reorder tags transaction";
    auto c = db.conn();
    if (!c) return fail(wrap(begin, c.error()));
    std::string stamp = now.rfc3339Nano();
    return store::withTx(
        *c, TxMode::immediate,
        [&](Conn& tx) -> Status {
            auto current = readIDs(tx, "SELECT id FROM tags WHERE group_id = ? ORDER BY sort_index ASC, id ASC", groupID,
                                   {fmt::format("query tags for group {}", groupID),
                                    fmt::format("scan tag id for group {}", groupID),
                                    fmt::format("iterate tags for group {}", groupID)});
            if (!current) return fail(current.error());
            // An empty group fails, even for an empty request. Otherwise the request must name
            // every tag of the group exactly once.
            if (current->empty()) return fail(fmt::format("tag group {} has no tags", groupID));
            if (tagIDs.size() != current->size()) return fail(fmt::format("tag reorder mismatch for group {}", groupID));
            std::unordered_set<int64_t> own(current->begin(), current->end());
            std::unordered_set<int64_t> seen;
            // Unlike reorderTagGroups, ids are not filtered: a foreign id or a repeat fails the
            // whole call. The size check comes first, so for tags 4 and 6 the request [4, 4]
            // passes it and then fails as a duplicate.
            for (int64_t id : tagIDs) {
                if (!own.count(id)) return fail(fmt::format("tag {} does not belong to group {}", id, groupID));
                if (!seen.insert(id).second) return fail(fmt::format("duplicate tag id in reorder request: {}", id));
            }
            // Positions follow the request order, with tagIDs[0] getting 1.
            if (auto s = writePositions(tx, "tags", tagIDs, stamp, "update sort order for tag {}"); !s) return s;
            return touchGroup(tx, groupID, stamp, fmt::format("touch tag group {} after reorder", groupID));
        },
        begin, fmt::format("commit reorder tags for group {}", groupID));
}

Result<std::vector<tagGroupRecord>> listTagGroups(Conn& c, std::string_view libraryPath) {
    std::vector<tagGroupRecord> out;
    std::string path = trim(libraryPath);
    // A blank path returns an empty list without running a query.
    if (path.empty()) return out;
    // Rows of one group are adjacent: the order starts with the group's own keys.
    auto s = store::eachRow(
        c,
        "SELECT g.id, g.name, g.sort_index, t.id, t.name, t.sort_index FROM tag_groups g "
        "LEFT JOIN tags t ON t.group_id = g.id WHERE g.library_path = ? "
        "ORDER BY g.sort_index ASC, g.id ASC, t.sort_index ASC, t.id ASC",
        {path}, {fmt::format("query tag groups for {}", path), "scan tag group row", "iterate tag group rows"},
        [&](SQLite::Statement& st) -> Status {
            int64_t groupID = st.getColumn(0).getInt64();
            // A new group id starts a record. The LEFT JOIN gives a group without tags one row
            // whose tag columns are NULL, so it appears with an empty tag list.
            if (out.empty() || out.back().id != groupID) {
                out.push_back({groupID, store::colText(st, 1), st.getColumn(2).getInt64(), {}});
            }
            if (!st.getColumn(3).isNull()) {
                out.back().tags.push_back(
                    {st.getColumn(3).getInt64(), groupID, store::colText(st, 4), st.getColumn(5).getInt64()});
            }
            return ok();
        });
    if (!s) return fail(s.error());
    return out;
}

}  // namespace selvane::store
