// The kept library wall; see library_wall.hpp.
#include "store/library_wall.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "core/text.hpp"
#include "store/video_query.hpp"
#include "store/video_rows.hpp"
#include "store/wall_changes.hpp"

namespace selvane::store {

namespace {

// Walls of more libraries than this are not kept at once (memory: about
// 350 bytes a video of ten thumbnails); the one used longest ago goes.
constexpr size_t kMaxWalls = 4;
// Log entries a use applies one by one; more (a scan's burst) read the
// whole wall again, which then costs less.
constexpr size_t kMaxChangesApplied = 16384;
// A write of more videos than this drops the kept orders, which are sorted
// again when next asked for, rather than moving each video in each order.
constexpr size_t kMaxVideosMovedInPlace = 512;

int sign(auto d) { return d < 0 ? -1 : d > 0 ? 1 : 0; }

int storageRank(int type) {
    switch (type) {
        case SQLITE_NULL: return 0;
        case SQLITE_INTEGER:
        case SQLITE_FLOAT: return 1;
        case SQLITE_TEXT: return 2;
        default: return 3;
    }
}

// One sort key as SQLite holds it: a number, or text or a blob kept in its
// video's text (16 bytes a key: a wall holds five for every video).
struct KeyValue {
    union {
        int64_t i;
        double r;
        struct {
            uint32_t from;
            uint32_t size;
        } text;
    };
    uint8_t type = SQLITE_NULL;
};

// SQLite compares an integer with a real exactly; a long double holds every
// 64-bit integer on this platform, as it does in SQLite's own comparison.
int compareNumbers(const KeyValue& a, const KeyValue& b) {
    if (a.type == SQLITE_INTEGER && b.type == SQLITE_INTEGER) return sign((a.i > b.i) - (a.i < b.i));
    long double x = a.type == SQLITE_INTEGER ? static_cast<long double>(a.i) : a.r;
    long double y = b.type == SQLITE_INTEGER ? static_cast<long double>(b.i) : b.r;
    return sign((x > y) - (x < y));
}

unsigned char asciiLower(unsigned char ch) { return ch >= 'A' && ch <= 'Z' ? ch + ('a' - 'A') : ch; }

// SQLite's NOCASE: ASCII letters folded, the comparison stopping at a NUL of
// the left text, then the shorter text first.
int compareNoCase(std::string_view x, std::string_view y) {
    const auto* a = reinterpret_cast<const unsigned char*>(x.data());
    const auto* b = reinterpret_cast<const unsigned char*>(y.data());
    std::ptrdiff_t n = static_cast<std::ptrdiff_t>(std::min(x.size(), y.size()));
    while (n-- > 0 && *a != 0 && asciiLower(*a) == asciiLower(*b)) {
        ++a;
        ++b;
    }
    int r = n < 0 ? 0 : asciiLower(*a) - asciiLower(*b);
    if (r == 0) return sign(static_cast<std::ptrdiff_t>(x.size()) - static_cast<std::ptrdiff_t>(y.size()));
    return sign(r);
}

int compareBinary(std::string_view x, std::string_view y) {
    int r = std::memcmp(x.data(), y.data(), std::min(x.size(), y.size()));
    if (r == 0) return sign(static_cast<std::ptrdiff_t>(x.size()) - static_cast<std::ptrdiff_t>(y.size()));
    return sign(r);
}

// aText and bText are the texts the keys' bytes are kept in.
int compareValues(const KeyValue& a, std::string_view aText, const KeyValue& b, std::string_view bText, bool nocase) {
    int ra = storageRank(a.type), rb = storageRank(b.type);
    if (ra != rb) return ra < rb ? -1 : 1;
    if (ra == 0) return 0;
    if (ra == 1) return compareNumbers(a, b);
    std::string_view x = aText.substr(a.text.from, a.text.size);
    std::string_view y = bText.substr(b.text.from, b.text.size);
    return ra == 2 && nocase ? compareNoCase(x, y) : compareBinary(x, y);
}

// The order's keys, in the columns of kKeyColumns.
enum SortKey { kAdded, kName, kSize, kBitRate, kDuration, kKeyCount };

// The expressions of libraryThumbnailOrderClause, read as SQLite computes them.
constexpr const char* kKeyColumns =
    "COALESCE(NULLIF(TRIM(v.file_created_at), ''), v.mod_time, v.created_at), v.file_name, v.file_size, v.bit_rate, "
    "v.duration_seconds";

SortKey sortKeyOf(const std::string& normalized) {
    if (normalized == "name") return kName;
    if (normalized == "size") return kSize;
    if (normalized == "bitrate") return kBitRate;
    if (normalized == "duration") return kDuration;
    return kAdded;
}

// The slot of a thumbnail whose stored slot is not an integer: its place is
// left to SQLite (the wall runs the statement while one is shown).
constexpr int64_t kOddSlot = std::numeric_limits<int64_t>::min();

struct WallVideo {
    int64_t id = 0;
    bool present = false;  // missing = 0
    bool quarantined = false;
    KeyValue keys[kKeyCount];
    std::string text;                                     // the text keys' bytes
    std::vector<std::pair<int64_t, int64_t>> thumbnails;  // (slot, id), slot then id ascending

    bool shown() const { return present && !quarantined; }
    bool hasOddSlot() const { return !thumbnails.empty() && thumbnails.front().first == kOddSlot; }
    int compareKey(const WallVideo& o, SortKey k, bool nocase) const {
        return compareValues(keys[k], text, o.keys[k], o.text, nocase);
    }
};

KeyValue readKey(SQLite::Statement& st, int col, std::string& text) {
    SQLite::Column v = st.getColumn(col);
    KeyValue out;
    out.i = 0;
    out.type = static_cast<uint8_t>(v.getType());
    if (out.type == SQLITE_INTEGER) {
        out.i = v.getInt64();
    } else if (out.type == SQLITE_FLOAT) {
        out.r = v.getDouble();
    } else if (out.type == SQLITE_TEXT || out.type == SQLITE_BLOB) {
        std::string bytes = v.getString();
        out.text.from = static_cast<uint32_t>(text.size());
        out.text.size = static_cast<uint32_t>(bytes.size());
        text += bytes;
    }
    return out;
}

// libraryThumbnailOrderClause over videos: a total order (the id decides last).
int compareVideos(const WallVideo& a, const WallVideo& b, SortKey key, bool desc) {
    int c = a.compareKey(b, key, key == kName);
    if (c != 0) return desc ? -c : c;
    if (key != kAdded && key != kName) {
        c = a.compareKey(b, kName, true);
        if (c != 0) return c;
    }
    c = sign((a.id > b.id) - (a.id < b.id));
    return desc ? -c : c;
}

struct OrderKey {
    SortKey key;
    bool desc;
    auto operator<=>(const OrderKey&) const = default;
};

struct Wall {
    std::mutex mu;
    WallLogPosition position;
    bool loaded = false;
    // unordered_map keeps element addresses across rehashing, which the orders rely on.
    std::unordered_map<int64_t, WallVideo> videos;
    std::map<OrderKey, std::vector<const WallVideo*>> orders;  // shown videos only
    std::optional<int64_t> total;  // shown thumbnails; unset after a change
    bool exact = true;             // no shown video has an odd slot (valid with total)
    uint64_t lastUse = 0;          // under wallsMu

    void clear() {
        loaded = false;
        position = {};
        videos.clear();
        orders.clear();
        total.reset();
    }
};

std::mutex wallsMu;
uint64_t wallUses = 0;

std::shared_ptr<Wall> wallFor(const std::string& dbPath, const std::string& library) {
    static auto* walls = new std::map<std::pair<std::string, std::string>, std::shared_ptr<Wall>>();
    std::lock_guard g(wallsMu);
    auto key = std::make_pair(dbPath, library);
    auto found = walls->find(key);
    if (found == walls->end()) {
        if (walls->size() >= kMaxWalls) {
            walls->erase(std::min_element(walls->begin(), walls->end(), [](const auto& a, const auto& b) {
                return a.second->lastUse < b.second->lastUse;
            }));
        }
        found = walls->emplace(key, std::make_shared<Wall>()).first;
    }
    found->second->lastUse = ++wallUses;
    return found->second;
}

bool covers(const videoListFilter& f) {
    return !f.libraryPath.empty() && isBlank(f.searchQuery) && f.tagIDs.empty() && f.taggedGroupIDs.empty() &&
           f.untaggedGroupIDs.empty();
}

// The ids as arguments of " IN (?, ...)" for one chunk.
std::string inList(const std::vector<int64_t>& ids, size_t from, size_t to, SqlArgs& args) {
    std::string sql = " IN (";
    for (size_t i = from; i < to; ++i) {
        sql += i == from ? "?" : ", ?";
        args.emplace_back(ids[i]);
    }
    return sql + ")";
}

// (slot, id) of a thumbnail row; a slot that is not an integer is kOddSlot.
std::pair<int64_t, int64_t> thumbnailOf(SQLite::Statement& st, int slotCol, int idCol) {
    SQLite::Column slot = st.getColumn(slotCol);
    return {slot.getType() == SQLITE_INTEGER ? slot.getInt64() : kOddSlot, st.getColumn(idCol).getInt64()};
}

void placeThumbnail(WallVideo& v, SQLite::Statement& st, int slotCol, int idCol) {
    auto t = thumbnailOf(st, slotCol, idCol);
    v.thumbnails.insert(std::lower_bound(v.thumbnails.begin(), v.thumbnails.end(), t), t);
}

// Rows of videos: id, in the library, present, quarantined, then the keys.
WallVideo scanVideo(SQLite::Statement& st) {
    WallVideo v;
    v.id = st.getColumn(0).getInt64();
    v.present = st.getColumn(2).getInt() != 0;
    v.quarantined = st.getColumn(3).getInt() != 0;
    for (int k = 0; k < kKeyCount; ++k) v.keys[k] = readKey(st, 4 + k, v.text);
    v.text.shrink_to_fit();
    return v;
}

// The ids of the library's videos that a quarantine row hides; quarantine
// rows are few, so this starts from them.
Result<std::unordered_set<int64_t>> quarantinedIDs(Conn& c, const std::string& library, const RowContexts& ctx) {
    std::unordered_set<int64_t> out;
    auto s = eachRow(c,
                     "SELECT v.id FROM video_quarantines q CROSS JOIN videos v ON v.library_path = q.library_path"
                     " AND v.current_path = q.current_path WHERE v.library_path = ?",
                     {library}, ctx, [&](SQLite::Statement& st) -> Status {
                         out.insert(st.getColumn(0).getInt64());
                         return ok();
                     });
    if (!s) return fail(s.error());
    return out;
}

Status loadAll(Conn& c, Wall& w, const std::string& library, const RowContexts& ctx) {
    w.clear();
    auto s = eachRow(c, std::string("SELECT v.id, 1, v.missing = 0, 0, ") + kKeyColumns +
                            " FROM videos v WHERE v.library_path = ?",
                     {library}, ctx, [&](SQLite::Statement& st) -> Status {
                         WallVideo v = scanVideo(st);
                         w.videos.emplace(v.id, std::move(v));
                         return ok();
                     });
    if (!s) return s;
    auto hidden = quarantinedIDs(c, library, ctx);
    if (!hidden) return fail(hidden.error());
    for (int64_t id : *hidden) {
        auto it = w.videos.find(id);
        if (it != w.videos.end()) it->second.quarantined = true;
    }
    s = eachRow(c,
                "SELECT t.video_id, t.slot, t.id FROM thumbnails t JOIN videos v ON v.id = t.video_id"
                " WHERE v.library_path = ?",
                {library}, ctx, [&](SQLite::Statement& st) -> Status {
                    auto it = w.videos.find(st.getColumn(0).getInt64());
                    if (it == w.videos.end()) return ok();
                    it->second.thumbnails.push_back(thumbnailOf(st, 1, 2));
                    return ok();
                });
    if (!s) return s;
    for (auto& [id, v] : w.videos) std::sort(v.thumbnails.begin(), v.thumbnails.end());
    w.loaded = true;
    return ok();
}

void removeFromOrders(Wall& w, const WallVideo& v) {
    if (!v.shown()) return;
    for (auto& [key, order] : w.orders) {
        auto it = std::lower_bound(order.begin(), order.end(), &v, [&](const WallVideo* a, const WallVideo* b) {
            return compareVideos(*a, *b, key.key, key.desc) < 0;
        });
        if (it != order.end() && *it == &v) order.erase(it);
    }
}

void addToOrders(Wall& w, const WallVideo& v) {
    if (!v.shown()) return;
    for (auto& [key, order] : w.orders) {
        auto it = std::lower_bound(order.begin(), order.end(), &v, [&](const WallVideo* a, const WallVideo* b) {
            return compareVideos(*a, *b, key.key, key.desc) < 0;
        });
        order.insert(it, &v);
    }
}

// Replaces a kept video (or adds or removes it) and moves it in the orders.
void putVideo(Wall& w, int64_t id, std::optional<WallVideo> fresh) {
    auto it = w.videos.find(id);
    if (it != w.videos.end()) {
        removeFromOrders(w, it->second);
        if (!fresh) {
            w.videos.erase(it);
            return;
        }
        it->second = std::move(*fresh);
        addToOrders(w, it->second);
        return;
    }
    if (!fresh) return;
    auto [added, _] = w.videos.emplace(id, std::move(*fresh));
    addToOrders(w, added->second);
}

std::vector<int64_t> distinct(const std::vector<int64_t>& ids) {
    std::vector<int64_t> out(ids);
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

// Reads again the videos the log names, each with all its thumbnails.
Status applyChanges(Conn& c, Wall& w, const std::string& library, const WallChanges& changes,
                    const RowContexts& ctx) {
    std::vector<int64_t> videoIDs = distinct(changes.videos);
    if (videoIDs.empty() && !changes.quarantines) return ok();
    w.total.reset();
    if (videoIDs.size() > kMaxVideosMovedInPlace) w.orders.clear();

    for (size_t from = 0; from < videoIDs.size(); from += kInChunk) {
        size_t to = std::min(videoIDs.size(), from + kInChunk);
        std::unordered_map<int64_t, WallVideo> fresh;
        SqlArgs args{library};
        std::string sql = "SELECT v.id, v.library_path = ?, v.missing = 0, EXISTS (SELECT 1 FROM video_quarantines q"
                          " WHERE q.library_path = v.library_path AND q.current_path = v.current_path), " +
                          std::string(kKeyColumns) + " FROM videos v WHERE v.id" + inList(videoIDs, from, to, args);
        auto s = eachRow(c, sql, args, ctx, [&](SQLite::Statement& st) -> Status {
            if (st.getColumn(1).getInt() == 0) return ok();  // another library's
            WallVideo v = scanVideo(st);
            fresh.emplace(v.id, std::move(v));
            return ok();
        });
        if (!s) return s;
        std::vector<int64_t> kept;
        for (const auto& [id, v] : fresh) kept.push_back(id);
        if (!kept.empty()) {
            SqlArgs targs;
            std::string tsql = "SELECT t.video_id, t.slot, t.id FROM thumbnails t WHERE t.video_id" +
                               inList(kept, 0, kept.size(), targs);
            s = eachRow(c, tsql, targs, ctx, [&](SQLite::Statement& st) -> Status {
                auto it = fresh.find(st.getColumn(0).getInt64());
                if (it != fresh.end()) placeThumbnail(it->second, st, 1, 2);
                return ok();
            });
            if (!s) return s;
        }
        for (size_t i = from; i < to; ++i) {
            auto it = fresh.find(videoIDs[i]);
            putVideo(w, videoIDs[i], it == fresh.end() ? std::nullopt : std::optional<WallVideo>(std::move(it->second)));
        }
    }

    if (changes.quarantines) {
        auto hidden = quarantinedIDs(c, library, ctx);
        if (!hidden) return fail(hidden.error());
        for (auto& [id, v] : w.videos) {
            bool q = hidden->contains(id);
            if (q == v.quarantined) continue;
            removeFromOrders(w, v);
            v.quarantined = q;
            addToOrders(w, v);
        }
    }
    return ok();
}

// Brings the wall up to what c sees now, reading the log and the rows it
// names in one snapshot; false when it cannot be used.
Result<bool> refresh(Conn& c, Wall& w, const std::string& library, const RowContexts& ctx) {
    // Inside the caller's transaction the rows may hold writes never committed.
    if (!sqlite3_get_autocommit(c.sql().getHandle())) return false;
    return withTx(
        c, TxMode::deferred,
        [&](Conn& tx) -> Result<bool> {
            auto changes = wallChangesSince(tx, w.position, kMaxChangesApplied);
            if (!changes) return fail(changes.error());
            if (!changes->usable) {
                w.clear();
                return false;
            }
            Status s = w.loaded && changes->complete ? applyChanges(tx, w, library, *changes, ctx)
                                                     : loadAll(tx, w, library, ctx);
            if (!s) {
                w.clear();
                return fail(s.error());
            }
            w.position = changes->position;
            if (!w.total) {
                int64_t n = 0;
                bool exact = true;
                for (const auto& [id, v] : w.videos) {
                    if (!v.shown()) continue;
                    n += static_cast<int64_t>(v.thumbnails.size());
                    if (v.hasOddSlot()) exact = false;
                }
                w.total = n;
                w.exact = exact;
            }
            return w.exact;
        },
        "begin wall read", "end wall read");
}

const std::vector<const WallVideo*>& orderOf(Wall& w, OrderKey key) {
    auto [it, made] = w.orders.try_emplace(key);
    if (made) {
        auto& order = it->second;
        for (const auto& [id, v] : w.videos) {
            if (v.shown()) order.push_back(&v);
        }
        std::sort(order.begin(), order.end(), [&](const WallVideo* a, const WallVideo* b) {
            return compareVideos(*a, *b, key.key, key.desc) < 0;
        });
    }
    return it->second;
}

// Ids at or below this keep every step of the order's arithmetic within
// SQLite's 64-bit integers; beyond it SQLite would go over to floating point.
constexpr int64_t kExactOrderMaxID = (std::numeric_limits<int64_t>::max() - 2147483648LL) / 69621;

}  // namespace

Result<std::optional<int64_t>> keptWallCount(Conn& c, const videoListFilter& filter, const RowContexts& ctx) {
    if (!covers(filter)) return std::optional<int64_t>();
    auto w = wallFor(c.pool().path(), filter.libraryPath);
    std::lock_guard g(w->mu);
    auto usable = refresh(c, *w, filter.libraryPath, ctx);
    if (!usable) return fail(usable.error());
    if (!*usable) return std::optional<int64_t>();
    return std::optional<int64_t>(*w->total);
}

Result<std::optional<std::vector<int64_t>>> keptWallPage(Conn& c, const videoListFilter& filter, int64_t limit,
                                                         int64_t offset, const RowContexts& ctx) {
    using Page = std::optional<std::vector<int64_t>>;
    if (!covers(filter)) return Page();
    auto w = wallFor(c.pool().path(), filter.libraryPath);
    std::lock_guard g(w->mu);
    auto usable = refresh(c, *w, filter.libraryPath, ctx);
    if (!usable) return fail(usable.error());
    if (!*usable) return Page();
    std::string key = normalizeLibraryThumbnailSort(filter.sort);
    if (key == "random") {
        std::vector<int64_t> ids;
        ids.reserve(static_cast<size_t>(*w->total));
        for (const auto& [id, v] : w->videos) {
            if (!v.shown()) continue;
            for (const auto& t : v.thumbnails) ids.push_back(t.second);
        }
        return randomWallPage(ids, filter.randomSeed, limit, offset);
    }
    // Without a limit the statement has no OFFSET either; a negative one counts as none.
    int64_t skip = limit > 0 ? std::max<int64_t>(offset, 0) : 0;
    int64_t want = limit > 0 ? limit : std::numeric_limits<int64_t>::max();
    std::vector<int64_t> page;
    const auto& order = orderOf(*w, {sortKeyOf(key), normalizeVideoSortDirection(filter.sortDirection, key) == "desc"});
    for (const WallVideo* v : order) {
        auto n = static_cast<int64_t>(v->thumbnails.size());
        if (skip >= n) {
            skip -= n;
            continue;
        }
        for (auto it = v->thumbnails.begin() + skip; it != v->thumbnails.end(); ++it) {
            if (static_cast<int64_t>(page.size()) >= want) return Page(std::move(page));
            page.push_back(it->second);
        }
        skip = 0;
        if (static_cast<int64_t>(page.size()) >= want) break;
    }
    return Page(std::move(page));
}

std::optional<std::vector<int64_t>> randomWallPage(const std::vector<int64_t>& ids, int64_t seed, int64_t limit,
                                                   int64_t offset) {
    constexpr int64_t m = 2147483647;
    int64_t x = seed % m;
    if (x < 0) x += m;
    // Without a limit the statement has no OFFSET either.
    size_t from = limit > 0 ? static_cast<size_t>(std::max<int64_t>(offset, 0)) : 0;
    size_t to = limit > 0 ? static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(ids.size()),
                                                                   static_cast<int64_t>(from) + limit))
                          : ids.size();
    for (int64_t id : ids) {
        if (id < 0 || id > kExactOrderMaxID) return std::nullopt;
    }
    std::vector<int64_t> page;
    if (from >= to) return page;
    auto keyOf = [&](int64_t id) {
        int64_t a = (id * 48271 + x) % m;
        int64_t b = (id * 69621 + x + 1) % m;
        return std::pair((a * b) % m, id);
    };
    std::vector<std::pair<int64_t, int64_t>> keyed;
    if (to <= ids.size() / 8) {
        // An early page: the `to` smallest keys kept in a max-heap, so most
        // ids cost one comparison and nothing is stored for them.
        keyed.reserve(to);
        for (int64_t id : ids) {
            auto k = keyOf(id);
            if (keyed.size() < to) {
                keyed.push_back(k);
                std::push_heap(keyed.begin(), keyed.end());
            } else if (k < keyed.front()) {
                std::pop_heap(keyed.begin(), keyed.end());
                keyed.back() = k;
                std::push_heap(keyed.begin(), keyed.end());
            }
        }
        std::sort_heap(keyed.begin(), keyed.end());
    } else {
        keyed.reserve(ids.size());
        for (int64_t id : ids) keyed.push_back(keyOf(id));
        std::nth_element(keyed.begin(), keyed.begin() + static_cast<std::ptrdiff_t>(to - 1), keyed.end());
        std::sort(keyed.begin(), keyed.begin() + static_cast<std::ptrdiff_t>(to));
    }
    for (size_t i = from; i < to; ++i) page.push_back(keyed[i].second);
    return page;
}

}  // namespace selvane::store
