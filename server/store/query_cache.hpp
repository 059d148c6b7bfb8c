// Results of expensive list queries kept between requests while the tables
// they read have not changed. A pool's connections note the tables each
// transaction writes and count them per table after its commit (after, so a
// result read before it can never be filed under a later count); each lookup
// also asks its connection whether any other writer, in this process or
// another, has committed since that connection last looked, which counts as a
// change of every table. A result is filed under the count read before its
// query ran, so a commit racing with the query only ever makes the entry
// unreachable, never stale. Without WAL (no commit callback) nothing is
// cached.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <vector>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "store/db.hpp"
#include "store/video_query.hpp"

namespace selvane::store {

// Called on every connection the pool opens, and before it closes one.
void watchCommits(SQLite::Database& db, const std::string& path);
void forgetConnection(SQLite::Database& db, const std::string& path);

// The change count of the given tables of c's database as c sees it now; a
// result must name every table its query reads. nullopt when results must not
// be cached.
std::optional<uint64_t> databaseChangeCount(Conn& c, const std::vector<std::string_view>& tables);

// The statement and its values, which together say what a result is of.
std::string queryCacheKey(std::string_view kind, std::string_view sql, const SqlArgs& args);

// A cached value of the given key filed under exactly that change count.
std::shared_ptr<const void> findCachedResult(Conn& c, const std::string& key, uint64_t changes);
void keepCachedResult(Conn& c, const std::string& key, uint64_t changes, std::shared_ptr<const void> value);

// load()'s result (a Result<T>) kept under key while the given tables are
// unchanged; read anew, and kept, once they have changed. The key names what
// was read and from where (queryCacheKey), the tables all that it reads.
template <class T, class Load>
Result<std::shared_ptr<const T>> keptResult(Conn& c, const std::vector<std::string_view>& tables,
                                            const std::string& key, Load&& load) {
    auto changes = databaseChangeCount(c, tables);
    if (changes) {
        if (auto hit = findCachedResult(c, key, *changes)) return std::static_pointer_cast<const T>(hit);
    }
    Result<T> fresh = load();
    if (!fresh) return fail(fresh.error());
    std::shared_ptr<const T> out = std::make_shared<const T>(std::move(*fresh));
    if (changes) keepCachedResult(c, key, *changes, out);
    return out;
}

}  // namespace selvane::store
