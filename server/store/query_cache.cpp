// Commit counting and the result cache; see query_cache.hpp.
#include "store/query_cache.hpp"

#include <fmt/format.h>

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

struct DatabaseState {
    std::atomic<uint64_t> changes{1};
    std::atomic<bool> usable{true};
    std::mutex mu;
    std::unordered_map<sqlite3*, int64_t> seenVersions;  // PRAGMA data_version per connection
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

int afterCommit(void* arg, sqlite3* db, const char* name, int frames) {
    static_cast<DatabaseState*>(arg)->changes.fetch_add(1);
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
    sqlite3_wal_hook(db.getHandle(), afterCommit, &s);
}

void forgetConnection(SQLite::Database& db, const std::string& path) {
    DatabaseState& s = stateFor(path);
    std::lock_guard g(s.mu);
    s.seenVersions.erase(db.getHandle());
}

std::optional<uint64_t> databaseChangeCount(Conn& c) {
    DatabaseState& s = stateFor(c.pool().path());
    // Inside a transaction a result may hold writes that are never committed.
    if (!s.usable || !sqlite3_get_autocommit(c.sql().getHandle())) return std::nullopt;
    int64_t version = 0;
    try {
        version = c.sql().execAndGet("PRAGMA data_version").getInt64();
    } catch (const SQLite::Exception&) {
        return std::nullopt;
    }
    std::lock_guard g(s.mu);
    auto [it, first] = s.seenVersions.try_emplace(c.sql().getHandle(), version);
    // A connection seen for the first time may have missed anything before.
    if (first || it->second != version) {
        it->second = version;
        s.changes.fetch_add(1);
    }
    return s.changes.load();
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
