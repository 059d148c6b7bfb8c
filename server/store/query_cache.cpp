// Change counting, the row log and the result cache; see query_cache.hpp.
// The pre-update hook is built into the system SQLite but declared only
// under this switch.
#define SQLITE_ENABLE_PREUPDATE_HOOK 1
#include "store/query_cache.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <atomic>
#include <deque>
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
// A transaction that writes more rows of one logged table is logged as a
// change of the whole table: a reader reads everything again anyway.
constexpr size_t kMaxRowsPerCommit = 4096;
// Committed rows kept for readers that have not caught up; one further
// behind reads everything again.
constexpr size_t kMaxLoggedRows = 65536;
// The row id of a log entry that stands for every row of its table.
constexpr int64_t kWholeTable = std::numeric_limits<int64_t>::min();

const char* const kLoggedTableNames[kLoggedTableCount] = {"videos", "thumbnails", "video_quarantines"};

int loggedTableIndex(const char* table) {
    for (int i = 0; i < kLoggedTableCount; ++i) {
        if (std::strcmp(table, kLoggedTableNames[i]) == 0) return i;
    }
    return -1;
}

struct LoggedRow {
    int table;
    int64_t rowid;
};

struct DatabaseState;

// One pooled connection: the tables its open transaction has written, and
// the row ids it wrote in the logged tables.
struct ConnectionWatch {
    DatabaseState* state = nullptr;
    std::vector<std::string> touched;
    std::vector<int64_t> rows[kLoggedTableCount];
    bool wholeTable[kLoggedTableCount] = {};

    void clear() {
        touched.clear();
        for (int i = 0; i < kLoggedTableCount; ++i) {
            rows[i].clear();
            wholeTable[i] = false;
        }
    }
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
    // Rows of the logged tables written by committed transactions of this
    // process, oldest first; logStart is the sequence number of the first.
    std::deque<LoggedRow> log;
    uint64_t logStart = 0;
};

std::mutex registryMu;

DatabaseState& stateFor(const std::string& path) {
    static auto* registry = new std::unordered_map<std::string, std::unique_ptr<DatabaseState>>();
    std::lock_guard g(registryMu);
    auto& s = (*registry)[path];
    if (!s) s = std::make_unique<DatabaseState>();
    return *s;
}

// The pre-update hook, unlike the update hook, also sees the rows that a
// REPLACE removes, and its presence keeps SQLite from deleting a whole table
// by truncation without reporting the rows.
void onRowChange(void* arg, sqlite3*, int, const char*, const char* table, sqlite3_int64 oldRow,
                 sqlite3_int64 newRow) {
    auto* w = static_cast<ConnectionWatch*>(arg);
    if (std::find(w->touched.begin(), w->touched.end(), table) == w->touched.end()) w->touched.emplace_back(table);
    int i = loggedTableIndex(table);
    if (i < 0 || w->wholeTable[i]) return;
    auto& rows = w->rows[i];
    rows.push_back(oldRow);
    if (newRow != oldRow) rows.push_back(newRow);
    if (rows.size() > kMaxRowsPerCommit) {
        rows.clear();
        w->wholeTable[i] = true;
    }
}

void onRollback(void* arg) { static_cast<ConnectionWatch*>(arg)->clear(); }

// Runs after a commit that wrote pages. A commit that changed no row the row
// callback sees (a schema change) counts as a change of everything.
int afterCommit(void* arg, sqlite3* db, const char* name, int frames) {
    auto* w = static_cast<ConnectionWatch*>(arg);
    {
        DatabaseState& s = *w->state;
        std::lock_guard g(s.mu);
        if (w->touched.empty()) {
            ++s.everything;
        } else {
            for (const auto& t : w->touched) ++s.tables[t];
        }
        for (int i = 0; i < kLoggedTableCount; ++i) {
            if (w->wholeTable[i]) s.log.push_back({i, kWholeTable});
            for (int64_t row : w->rows[i]) s.log.push_back({i, row});
        }
        if (s.log.size() > kMaxLoggedRows) {
            size_t drop = s.log.size() - kMaxLoggedRows / 2;
            s.log.erase(s.log.begin(), s.log.begin() + static_cast<std::ptrdiff_t>(drop));
            s.logStart += drop;
        }
    }
    w->clear();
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
    sqlite3_preupdate_hook(h, onRowChange, watch.get());
    sqlite3_rollback_hook(h, onRollback, watch.get());
    sqlite3_wal_hook(h, afterCommit, watch.get());
    std::lock_guard g(s.mu);
    s.watches[h] = std::move(watch);
}

void forgetConnection(SQLite::Database& db, const std::string& path) {
    DatabaseState& s = stateFor(path);
    sqlite3* h = db.getHandle();
    sqlite3_preupdate_hook(h, nullptr, nullptr);
    sqlite3_rollback_hook(h, nullptr, nullptr);
    sqlite3_wal_hook(h, nullptr, nullptr);
    std::lock_guard g(s.mu);
    s.seenVersions.erase(h);
    s.watches.erase(h);
}

namespace {

// c's database state when results may be kept, after counting a commit of
// another writer that c sees for the first time (s.mu held on return).
DatabaseState* lookedAt(Conn& c, std::unique_lock<std::mutex>& lock) {
    DatabaseState& s = stateFor(c.pool().path());
    // Inside a transaction a result may hold writes that are never committed.
    if (!s.usable || !sqlite3_get_autocommit(c.sql().getHandle())) return nullptr;
    int64_t version = 0;
    try {
        static const std::string kDataVersionSQL = "PRAGMA data_version";
        auto st = c.statement(kDataVersionSQL);
        if (!st->executeStep()) return std::nullopt;
        version = st->getColumn(0).getInt64();
    } catch (const SQLite::Exception&) {
        return nullptr;
    }
    lock = std::unique_lock(s.mu);
    auto [it, first] = s.seenVersions.try_emplace(c.sql().getHandle(), version);
    // Another writer committed (or, for a connection seen for the first
    // time, may have): which tables it wrote is unknown.
    if (first || it->second != version) {
        it->second = version;
        ++s.everything;
    }
    return &s;
}

}  // namespace

std::optional<uint64_t> databaseChangeCount(Conn& c, const std::vector<std::string_view>& tables) {
    std::unique_lock<std::mutex> lock;
    DatabaseState* s = lookedAt(c, lock);
    if (!s) return std::nullopt;
    // Every count only grows, so the sum changes whenever one of them does.
    uint64_t sum = s->everything;
    for (auto t : tables) {
        auto found = s->tables.find(std::string(t));
        if (found != s->tables.end()) sum += found->second;
    }
    return sum;
}

std::optional<LoggedRowChanges> loggedRowChangesSince(Conn& c, const LogPosition& from) {
    std::unique_lock<std::mutex> lock;
    DatabaseState* s = lookedAt(c, lock);
    if (!s) return std::nullopt;
    LoggedRowChanges out;
    out.position = {s->everything, s->logStart + s->log.size()};
    out.complete = from.everything == s->everything && from.logged >= s->logStart && from.logged <= out.position.logged;
    if (!out.complete) return out;
    for (size_t i = static_cast<size_t>(from.logged - s->logStart); i < s->log.size(); ++i) {
        const LoggedRow& r = s->log[i];
        if (r.rowid == kWholeTable) {
            out.complete = false;
            return out;
        }
        out.rows[r.table].push_back(r.rowid);
    }
    return out;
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
