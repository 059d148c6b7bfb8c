// Tag rows on top of the database fixture: groups and tags with the id and
// sort index a case names, assignments of videos, and read-backs as text.
#pragma once

#include <string>
#include <vector>

#include "core/time.hpp"
#include "store/database_fixture.hpp"

namespace selvane::tags::testing {

using store::testing::q;

class TagDatabaseTest : public store::testing::DatabaseTest {
protected:
    int64_t group(const std::string& library, const std::string& name, int64_t sortIndex, int64_t id = 0) {
        store::testing::Values v{{"library_path", q(library)}, {"name", q(name)},
                                 {"sort_index", std::to_string(sortIndex)}};
        if (id > 0) v["id"] = std::to_string(id);
        return insert("tag_groups", v);
    }
    int64_t tag(int64_t groupID, const std::string& name, int64_t sortIndex, int64_t id = 0) {
        store::testing::Values v{{"group_id", std::to_string(groupID)}, {"name", q(name)},
                                 {"sort_index", std::to_string(sortIndex)}};
        if (id > 0) v["id"] = std::to_string(id);
        return insert("tags", v);
    }
    void assign(const std::string& code, int64_t groupID, int64_t tagID) {
        insert("video_tags", {{"video_unique_code", q(code)},
                              {"group_id", std::to_string(groupID)},
                              {"tag_id", std::to_string(tagID)}});
    }
    // "id:sort_index" of the rows, in id order.
    std::vector<std::string> indexes(const std::string& table, const std::string& where) {
        return store::testing::column(
            *db, "SELECT id || ':' || sort_index FROM " + table + " WHERE " + where + " ORDER BY id");
    }
    std::string count(const std::string& table, const std::string& where = "1") {
        return one("SELECT COUNT(*) FROM " + table + " WHERE " + where);
    }
};

inline Time at(int64_t unixSeconds) { return Time::fromUnix(unixSeconds); }

}  // namespace selvane::tags::testing
