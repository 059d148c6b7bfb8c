// Change counting and the result cache; see query_cache.hpp.
#include "store/query_cache.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <unordered_map>

namespace selvane::store {

namespace {

// SQLite's own automatic checkpoint threshold, which a commit callback
// replaces and so has to keep.
constexpr int kCheckpointFrames = 1000;
// Few keys are live at once (a library and a search each); when more pile
// up the oldest results are of no use, so all are dropped.
constexpr size_t kMaxEntries = 16;

struct DatabaseState;

// One pooled connection: the tables its open transaction has written.
struct ConnectionWatch {
    DatabaseState* state = nullptr;
    std::vector<std::string> touched;
};

struct DatabaseState {
    std::atomic<bool> usable{true};
    std::mutex mu;
    uint64_t everything = 1;                              // changes of unknown extent
    std::unordered_map<std::string, uint64_t> tables;     // committed changes per table
    std::unordered_map<sqlite3*, int64_t> seenVersions;  // PRAGMA data_version per connection
    std::unordered_map<sqlite3*, std::unique_ptr<ConnectionWatch>> watches;
    struct Entry {
        uint64_t changes;
        std::shared_ptr<const void> value;
    };
    std::unordered_map<std::string, Entry> entries;
};

std::mutex registryMu;

DatabaseState& stateFor(const std::string& path) {
    static auto* registry = new std::unordered_map<std::string, std::unique_ptr<DatabaseState>>();
    std::lock_guard g(registryMu);
    auto& s = (*registry)[path];
    if (!s) s = std::make_unique<DatabaseState>();
    return *s;
}

void onRowChange(void* arg, int, const char*, const char* table, sqlite3_int64) {
    auto* w = static_cast<ConnectionWatch*>(arg);
    if (std::find(w->touched.begin(), w->touched.end(), table) == w->touched.end()) w->touched.emplace_back(table);
}

void onRollback(void* arg) { static_cast<ConnectionWatch*>(arg)->touched.clear(); }

// Runs after a commit that wrote pages. A commit that changed no row the row
// callback sees (a schema change, a DELETE of a whole table by SQLite's
// truncation) counts as a change of everything.
int afterCommit(void* arg, sqlite3* db, const char* name, int frames) {
    auto* w = static_cast<ConnectionWatch*>(arg);
    {
        std::lock_guard g(w->state->mu);
        if (w->touched.empty()) {
            ++w->state->everything;
        } else {
            for (const auto& t : w->touched) ++w->state->tables[t];
        }
    }
    w->touched.clear();
    if (frames >= kCheckpointFrames) sqlite3_wal_checkpoint(db, name);
    return SQLITE_OK;
}

}  // namespace

void watchCommits(SQLite::Database& db, const std::string& path) {
    DatabaseState& s = stateFor(path);
    std::string mode;
    try {
        mode = db.execAndGet("PRAGMA journal_mode").getString();
    } catch (const SQLite::Exception&) {
    }
    if (mode != "wal") s.usable = false;
    auto watch = std::make_unique<ConnectionWatch>();
    watch->state = &s;
    sqlite3* h = db.getHandle();
    sqlite3_update_hook(h, onRowChange, watch.get());
    sqlite3_rollback_hook(h, onRollback, watch.get());
    sqlite3_wal_hook(h, afterCommit, watch.get());
    std::lock_guard g(s.mu);
    s.watches[h] = std::move(watch);
}

void forgetConnection(SQLite::Database& db, const std::string& path) {
    DatabaseState& s = stateFor(path);
    sqlite3* h = db.getHandle();
    sqlite3_update_hook(h, nullptr, nullptr);
    sqlite3_rollback_hook(h, nullptr, nullptr);
    sqlite3_wal_hook(h, nullptr, nullptr);
    std::lock_guard g(s.mu);
    s.seenVersions.erase(h);
    s.watches.erase(h);
}

std::optional<uint64_t> databaseChangeCount(Conn& c, const std::vector<std::string_view>& tables) {
    DatabaseState& s = stateFor(c.pool().path());
    // Inside a transaction a result may hold writes that are never committed.
    if (!s.usable || !sqlite3_get_autocommit(c.sql().getHandle())) return std::nullopt;
    int64_t version = 0;
    try {
        static const std::string kDataVersionSQL = "PRAGMA data_version";
        auto st = c.statement(kDataVersionSQL);
        if (!st->executeStep()) return std::nullopt;
        version = st->getColumn(0).getInt64();
    } catch (const SQLite::Exception&) {
        return std::nullopt;
    }
    std::lock_guard g(s.mu);
    auto [it, first] = s.seenVersions.try_emplace(c.sql().getHandle(), version);
    // Another writer committed (or, for a connection seen for the first
    // time, may have): which tables it wrote is unknown.
    if (first || it->second != version) {
        it->second = version;
        ++s.everything;
    }
    // Every count only grows, so the sum changes whenever one of them does.
    uint64_t sum = s.everything;
    for (auto t : tables) {
        auto found = s.tables.find(std::string(t));
        if (found != s.tables.end()) sum += found->second;
    }
    return sum;
}

std::string queryCacheKey(std::string_view kind, std::string_view sql, const SqlArgs& args) {
    std::string key(kind);
    key += '\n';
    key += sql;
    for (const auto& a : args) {
        key += '\n';
        std::visit([&](const auto& v) { key += fmt::format("{}:{}", a.index(), v); }, a);
    }
    return key;
}

std::shared_ptr<const void> findCachedResult(Conn& c, const std::string& key, uint64_t changes) {
    DatabaseState& s = stateFor(c.pool().path());
    std::lock_guard g(s.mu);
    auto it = s.entries.find(key);
    if (it == s.entries.end() || it->second.changes != changes) return nullptr;
    return it->second.value;
}

void keepCachedResult(Conn& c, const std::string& key, uint64_t changes, std::shared_ptr<const void> value) {
    DatabaseState& s = stateFor(c.pool().path());
    std::lock_guard g(s.mu);
    if (s.entries.size() >= kMaxEntries && !s.entries.count(key)) s.entries.clear();
    s.entries[key] = {changes, std::move(value)};
}

}  // namespace selvane::store
