// The grid and wall queries against the plain statements they replace (every
// video checked against the quarantine rows, one sort over the whole
// library): same rows, same order, ties included, on a library made of ties.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <functional>
#include <limits>
#include <thread>

#include "store/database_fixture.hpp"
#include "store/video_store.hpp"

namespace selvane::store {
namespace {

using testing::q;

// {0} is the alias of the videos table, so the subquery matches quarantine rows on both library
// and path of the outer row.
constexpr const char* kExcludeQuarantined =
    " AND NOT EXISTS (SELECT 1 FROM video_quarantines q WHERE q.library_path = {0}.library_path"
    " AND q.current_path = {0}.current_path)";

// Builds one library full of sort ties and checks the store's grid and wall, page by page, against
// reference statements assembled here from the store's own order clauses.
class VideoListReferenceTest : public testing::DatabaseTest {
protected:
    // 90 videos of /lib whose sort keys repeat (three sizes, two durations,
    // two bit rates, names differing only in case, blank and padded creation
    // times), some missing, some quarantined (one quarantine row matching two
    // videos at the same path), 0 to 3 thumbnails each, a tag on every third,
    // and 10 videos of /other.
    void SetUp() override {
        // The base fixture's setup runs first, so the database and connection exist before rows
        // are inserted.
        DatabaseTest::SetUp();
        // Names cycle with i % 5 and differ only in case, so name sorts hit ties.
        const char* names[] = {"Alpha.mp4", "alpha.mp4", "beta.mp4", "Beta.mp4", "gamma.mp4"};
        // Creation times cycle with i % 4 through an empty string, a single space and two
        // timestamps.
        const char* created[] = {"", " ", "2024-01-02T00:00:00Z", "2024-01-01T00:00:00Z"};
        library("/lib", 1);
        int64_t group = insert("tag_groups", {{"library_path", q("/lib")}, {"name", q("g")}});
        int64_t tag = insert("tags", {{"group_id", std::to_string(group)}, {"name", q("t")}});
        // Kept in the fixture so the tag-filter cases can select it.
        tagID = tag;
        for (int i = 0; i < 90; ++i) {
            // Codes are zero-padded, e.g. i = 7 gives "VID-007".
            std::string code = fmt::format("VID-{:03}", i);
            std::string name = names[i % 5];
            // Paths repeat for i and i + 45 below 10, so one quarantine row covers two videos.
            std::string path = i % 45 < 10 ? fmt::format("/lib/d{}/{}", i % 45, name) : fmt::format("/lib/{}/{}", i, name);
            // Sizes cycle 100, 200, 300; durations 90.5 and 60; bit rates 0, 0, 1000, 1000;
            // heights 1080 on every third; i % 17 == 16 marks VID-016, 033, 050, 067 and 084
            // missing.
            int64_t id = insert("videos", {{"stable_id", q("s" + code)},
                                           {"unique_code", q(code)},
                                           {"file_name", q(name)},
                                           {"current_path", q(path)},
                                           {"library_path", q("/lib")},
                                           {"file_size", std::to_string(100 * (1 + i % 3))},
                                           {"file_created_at", q(created[i % 4])},
                                           {"mod_time", q(fmt::format("2024-03-{:02}T00:00:00Z", 1 + i % 7))},
                                           {"duration_seconds", i % 2 ? "60" : "90.5"},
                                           {"bit_rate", i % 4 < 2 ? "0" : "1000"},
                                           {"height", i % 3 ? "720" : "1080"},
                                           {"thumbnail_dir", q("d")},
                                           {"missing", i % 17 == 16 ? "1" : "0"},
                                           {"created_at", q(fmt::format("2024-02-{:02}T00:00:00Z", 1 + i % 5))},
                                           {"updated_at", q("2024-04-01T00:00:00Z")},
                                           {"last_seen_at", q("2024-04-01T00:00:00Z")}});
            // i % 4 thumbnails in slots 1 to i % 4, so VID-004 has none and VID-043 has slots 1 to
            // 3.
            for (int s = 1; s <= i % 4; ++s) addThumbnail(id, s, s, fmt::format("{}/{}.jpg", code, s));
            if (i % 3 == 0) {
                insert("video_tags", {{"video_unique_code", q(code)},
                                      {"group_id", std::to_string(group)},
                                      {"tag_id", std::to_string(tag)}});
            }
        }
        // VID-003 and VID-048 both sit at /lib/d3/Beta.mp4 (48 % 45 = 3, 48 % 5 = 3), so this
        // single row hides both.
        quarantine("/lib", "/lib/d3/Beta.mp4");
        // The path of VID-060 (60 % 5 = 0 picks Alpha.mp4).
        quarantine("/lib", "/lib/60/Alpha.mp4");
        // VID-061's path, but the row belongs to /other.
        quarantine("/other", "/lib/61/alpha.mp4");  // same path, other library: hides nothing
        // Ten videos of /other, each with no thumbnails, for the cross-library checks.
        for (int i = 0; i < 10; ++i) addVideo(fmt::format("OTH-{}", i), fmt::format("o{}.mp4", i), "/other");
    }

    // Writes the reference WHERE clause and pushes its bound values onto args in placeholder
    // order.
    std::string where(const videoListFilter& f, std::string_view alias, SqlArgs& args) {
        // The videos table is used unqualified; any other alias prefixes the columns, e.g.
        // "v.missing".
        std::string p = alias == "videos" ? "" : std::string(alias) + ".";
        // fmt::runtime is needed because the format string is not a literal; it fills the alias
        // into the quarantine subquery.
        std::string sql = " WHERE " + p + "missing = 0 AND " + p + "library_path = ?" +
                          fmt::format(fmt::runtime(kExcludeQuarantined), alias);
        args.emplace_back(f.libraryPath);
        if (!f.searchQuery.empty()) {
            sql += fmt::format(" AND ({0}file_name LIKE ? ESCAPE '\\' OR {0}current_path LIKE ? ESCAPE '\\' OR "
                               "{0}unique_code LIKE ? ESCAPE '\\')", p);
            // One identical pattern for each of the three LIKE placeholders.
            for (int i = 0; i < 3; ++i) args.emplace_back(buildVideoSearchPattern(f.searchQuery));
        }
        if (f.fileSizeFilter > 0) {
            // Always compared with >, which the cases pair with the "gt" compare.
            sql += " AND videos.file_size > ?";
            args.emplace_back(f.fileSizeFilter);
        }
        // One EXISTS per tag, so a video must carry every listed tag.
        for (int64_t id : f.tagIDs) {
            sql += fmt::format(" AND EXISTS (SELECT 1 FROM video_tags vt WHERE vt.video_unique_code = {}.unique_code"
                               " AND vt.tag_id = ?)", alias);
            args.emplace_back(id);
        }
        return sql;
    }

    // Reads the first column of every row, in the order the statement returns them.
    std::vector<std::string> column(const std::string& sql, const SqlArgs& args) {
        std::vector<std::string> out;
        SQLite::Statement st(c().sql(), sql);
        bindSqlArgs(st, args);
        while (st.executeStep()) out.push_back(st.getColumn(0).getString());
        return out;
    }

    std::vector<std::string> referenceGrid(const videoListFilter& f) {
        SqlArgs args;
        std::string sql = "SELECT unique_code FROM videos" + where(f, "videos", args);
        // Every sort but random is one ORDER BY over all matching rows.
        if (normalizeVideoSort(f.sort) != "random") {
            return column(sql + " ORDER BY " + videoOrderClause(f.sort, f.sortDirection), args);
        }
        // Random is the seeded shuffle applied to this fixed base order, newest first with the id
        // breaking ties.
        auto base = column(sql + " ORDER BY created_at DESC, id DESC", args);
        std::vector<std::string> out;
        // seededShuffleOrder gives indices into base, so the same seed and row count always give
        // the same permutation.
        for (size_t i : seededShuffleOrder(base.size(), f.randomSeed)) out.push_back(base[i]);
        return out;
    }

    std::vector<std::string> referenceWall(const videoListFilter& f) {
        SqlArgs args;
        // The slot as the store reads it (an integer whatever is stored).
        std::string sql = "SELECT v.unique_code || '#' || CAST(t.slot AS INTEGER) FROM thumbnails t JOIN videos v"
                          " ON v.id = t.video_id" +
                          where(f, "v", args);
        // Random uses the seed-dependent SQL order clause; other sorts use the wall's order
        // clause.
        std::string order = normalizeLibraryThumbnailSort(f.sort) == "random"
                                ? libraryThumbnailRandomOrderClause(f.randomSeed)
                                : libraryThumbnailOrderClause(f.sort, f.sortDirection);
        return column(sql + " ORDER BY " + order, args);
    }

    // Every page of 7 read through the store, joined.
    std::vector<std::string> storeGrid(const videoListFilter& f) {
        std::vector<std::string> out;
        // Offsets 0, 7, 14 and so on until a page fails, has no list, or comes back empty.
        for (int64_t offset = 0;; offset += 7) {
            auto page = listVideos(c(), f, 7, offset);
            EXPECT_TRUE(page) << page.error().message();
            if (!page || !*page || (*page)->empty()) break;
            for (const auto& v : **page) out.push_back(v.uniqueCode);
        }
        return out;
    }

    std::vector<std::string> storeWall(const videoListFilter& f) {
        std::vector<std::string> out;
        for (int64_t offset = 0;; offset += 7) {
            auto page = listLibraryThumbnails(c(), f, 7, offset);
            EXPECT_TRUE(page) << page.error().message();
            if (!page || page->empty()) break;
            // Same "code#slot" form as the reference, so the two lists compare as strings.
            for (const auto& t : *page) out.push_back(fmt::format("{}#{}", t.uniqueCode, t.thumbnailSlot));
        }
        return out;
    }

    // Set in SetUp; the id of the fixture's only tag.
    int64_t tagID = 0;
};

// Defaults make a case a plain sort: no search, no tag, no size threshold.
struct Case {
    const char* sort;
    const char* direction;
    const char* search = "";
    bool tagged = false;
    int64_t minSize = 0;
};

// Fifteen cases: each sort key in both directions, random, a search that must match names in any
// case, a tag filter, and a size threshold above 100.
const Case kCases[] = {
    {"added", "desc"},    {"added", "asc"},    {"name", "asc"},     {"name", "desc"},
    {"size", "desc"},     {"size", "asc"},     {"bitrate", "desc"}, {"bitrate", "asc"},
    {"duration", "desc"}, {"duration", "asc"}, {"random", ""},      {"name", "asc", "ALPHA"},
    {"size", "desc", "", true}, {"random", "", "", true}, {"duration", "asc", "", false, 100},
};

TEST_F(VideoListReferenceTest, GridCountAndPagesMatchThePlainStatement) {
    for (const auto& k : kCases) {
        videoListFilter f;
        f.libraryPath = "/lib";
        f.sort = k.sort;
        f.sortDirection = k.direction;
        f.searchQuery = k.search;
        f.randomSeed = 77;
        // Only every third video (i % 3 == 0) carries the tag.
        if (k.tagged) f.tagIDs = {tagID};
        if (k.minSize) {
            f.fileSizeFilter = k.minSize;
            f.fileSizeCompare = "gt";
        }
        SCOPED_TRACE(fmt::format("{} {} '{}' tagged={} size>{}", k.sort, k.direction, k.search, k.tagged, k.minSize));
        auto want = referenceGrid(f);
        // A non-empty reference keeps the comparison from passing on two empty lists.
        ASSERT_FALSE(want.empty());
        EXPECT_EQ(storeGrid(f), want);
        // The count must equal the number of rows the pages yielded, so paging neither skips nor
        // repeats rows.
        auto n = countVideos(c(), f);
        ASSERT_TRUE(n) << n.error().message();
        EXPECT_EQ(*n, static_cast<int64_t>(want.size()));
    }
}

TEST_F(VideoListReferenceTest, WallCountAndPagesMatchThePlainStatement) {
    for (const auto& k : kCases) {
        if (k.tagged || k.minSize) continue;  // the wall has no tag or threshold filters
        videoListFilter f;
        f.libraryPath = "/lib";
        f.sort = k.sort;
        f.sortDirection = k.direction;
        f.searchQuery = k.search;
        f.randomSeed = 77;
        SCOPED_TRACE(fmt::format("{} {} '{}'", k.sort, k.direction, k.search));
        auto want = referenceWall(f);
        ASSERT_FALSE(want.empty());
        EXPECT_EQ(storeWall(f), want);
        auto n = countLibraryThumbnails(c(), f);
        ASSERT_TRUE(n) << n.error().message();
        EXPECT_EQ(*n, static_cast<int64_t>(want.size()));
    }
}

// Seeds at the limits of the 32-bit range, the exact-double range and the 64-bit range, plus a
// negative one.
TEST_F(VideoListReferenceTest, TheWallsRandomOrderMatchesThePlainStatementForAnySeed) {
    for (int64_t seed : {int64_t{1}, int64_t{-5}, int64_t{2147483646}, int64_t{2147483647}, (int64_t{1} << 53) - 1,
                         std::numeric_limits<int64_t>::min()}) {
        videoListFilter f;
        f.libraryPath = "/lib";
        f.sort = "random";
        f.randomSeed = seed;
        SCOPED_TRACE(seed);
        auto want = referenceWall(f);
        EXPECT_EQ(storeWall(f), want);
        // No limit: every row, whatever the offset.
        auto all = listLibraryThumbnails(c(), f, 0, 5);
        ASSERT_TRUE(all) << all.error().message();
        // Offset 5 is ignored when the limit is 0, so the size must equal the reference length.
        EXPECT_EQ(all->size(), want.size());
    }
}

// Counts and random pages are kept between calls: every kind of write must
// show at once, through another connection of the pool or another writer.
TEST_F(VideoListReferenceTest, TheWallFollowsEveryWrite) {
    videoListFilter f;
    f.libraryPath = "/lib";
    f.sort = "random";
    f.randomSeed = 9;
    // Each step is checked twice, so a second read served from what was kept must also match.
    auto check = [&](const char* step) {
        SCOPED_TRACE(step);
        auto want = referenceWall(f);
        for (int i = 0; i < 2; ++i) {
            EXPECT_EQ(storeWall(f), want);
            auto n = countLibraryThumbnails(c(), f);
            ASSERT_TRUE(n);
            EXPECT_EQ(*n, static_cast<int64_t>(want.size()));
        }
    };
    check("first");
    // VID-004 has no thumbnails (4 % 4 = 0), so slot 9 gives it its first.
    int64_t id = std::stoll(one("SELECT id FROM videos WHERE unique_code = 'VID-004'"));
    addThumbnail(id, 9, 9, "VID-004/9.jpg");
    check("a thumbnail added");
    exec("UPDATE videos SET missing = 1 WHERE unique_code = 'VID-005'");
    check("a video missing");
    // VID-015's path (15 % 5 = 0 gives Alpha.mp4), in its own library.
    quarantine("/lib", "/lib/15/Alpha.mp4");
    check("a video quarantined");
    {
        // A connection outside the pool; the busy timeout lets it wait up to 5000 ms for locks,
        // and the scope closes it before the check.
        SQLite::Database outside(db->path(), SQLite::OPEN_READWRITE);
        outside.exec("PRAGMA busy_timeout = 5000");
        outside.exec("DELETE FROM thumbnails WHERE video_id = " + std::to_string(id));
    }
    check("thumbnails deleted by another writer");
    {
        // Inside its own open transaction a connection must see its uncommitted delete, so the
        // count is 0; after the rollback every thumbnail is back.
        auto tx = db->conn();
        ASSERT_TRUE(tx);
        tx->sql().exec("BEGIN");
        tx->sql().exec("DELETE FROM thumbnails");
        auto inside = countLibraryThumbnails(*tx, f);
        ASSERT_TRUE(inside);
        EXPECT_EQ(*inside, 0);
        tx->sql().exec("ROLLBACK");
    }
    check("a write rolled back");
    // From here on only tagged videos count.
    f.tagIDs = {tagID};
    check("tag filter");
    // VID-007 was untagged (7 % 3 = 1), so the tagged set grows by one.
    insert("video_tags", {{"video_unique_code", q("VID-007")}, {"group_id", one("SELECT id FROM tag_groups")},
                          {"tag_id", std::to_string(tagID)}});
    check("a tag added");
    exec("DELETE FROM video_tags");  // the whole table at once: no row is reported
    check("every tag removed");
}

// The wall is kept between calls and follows writes row by row through the
// change log. After each kind of write, through this connection, another
// connection of the pool or another process's connection (REPLACE and writes
// without foreign keys included), after a burst the wall reads again whole,
// and once a trigger is gone (the statement then), every sort of both walls
// must be the plain statement's, page by page, with its count.
TEST_F(VideoListReferenceTest, TheKeptWallMatchesThePlainStatementAfterEveryWriteInEverySort) {
    struct Sort {
        const char* key;
        const char* direction;
        int64_t seed = 0;
    };
    // Twelve sorts: each key in both directions and random with two seeds.
    const Sort sorts[] = {{"added", "desc"}, {"added", "asc"},    {"name", "asc"},     {"name", "desc"},
                          {"size", "desc"},  {"size", "asc"},     {"bitrate", "desc"}, {"bitrate", "asc"},
                          {"duration", "desc"}, {"duration", "asc"}, {"random", "", 77},  {"random", "", -5}};
    // For both libraries and every sort: pages, the count, and a limit-0 read from offset 3 must
    // all match the reference.
    auto check = [&](const std::string& step) {
        for (const char* library : {"/lib", "/other"}) {
            for (const auto& sort : sorts) {
                videoListFilter f;
                f.libraryPath = library;
                f.sort = sort.key;
                f.sortDirection = sort.direction;
                f.randomSeed = sort.seed;
                SCOPED_TRACE(fmt::format("after {}: {} {} {} {}", step, library, sort.key, sort.direction, sort.seed));
                auto want = referenceWall(f);
                EXPECT_EQ(storeWall(f), want);
                auto n = countLibraryThumbnails(c(), f);
                ASSERT_TRUE(n) << n.error().message();
                EXPECT_EQ(*n, static_cast<int64_t>(want.size()));
                auto all = listLibraryThumbnails(c(), f, 0, 3);
                ASSERT_TRUE(all) << all.error().message();
                EXPECT_EQ(all->size(), want.size());
            }
        }
    };
    // Returns the id as text so it can be spliced into SQL.
    auto id = [&](const std::string& code) { return one("SELECT id FROM videos WHERE unique_code = " + q(code)); };
    // Runs the statement in a transaction on another connection from the pool; sqlGuard turns an
    // exception into a failed Status.
    auto elsewhere = [&](const std::string& sql) {
        auto other = db->conn();
        ASSERT_TRUE(other);
        auto r = withTx(*other, [&](Conn& tx) -> Status { return sqlGuard("", [&] { tx.sql().exec(sql); }); });
        ASSERT_TRUE(r) << r.error().message();
    };
    auto outside = [&](const std::string& sql, bool foreignKeys = true) {
        SQLite::Database d(db->path(), SQLite::OPEN_READWRITE);
        d.exec("PRAGMA busy_timeout = 5000");
        // Off unless asked for, since a new SQLite connection starts with foreign keys off.
        if (foreignKeys) d.exec("PRAGMA foreign_keys = ON");
        d.exec(sql);
    };
    check("nothing");
    struct Write {
        const char* what;
        std::function<void()> run;
    };
    // Writes are cumulative, each checked on the state every earlier write left.
    const Write writes[] = {
        {"a video added with thumbnails",
         [&] {
             int64_t v = addVideo("NEW-1", "beta.mp4", "/lib", 200, 60, 720, "2024-01-02T00:00:00Z", 1000);
             // Slots inserted out of order: 2, 1, 3.
             for (int s : {2, 1, 3}) addThumbnail(v, s, s, fmt::format("NEW-1/{}.jpg", s));
         }},
        {"a name changed to a tie in another case", [&] { exec("UPDATE videos SET file_name = 'ALPHA.mp4' WHERE unique_code = 'VID-010'"); }},
        {"a size changed", [&] { exec("UPDATE videos SET file_size = 150 WHERE unique_code = 'VID-011'"); }},
        {"a bit rate changed", [&] { exec("UPDATE videos SET bit_rate = 5 WHERE unique_code = 'VID-014'"); }},
        {"a duration changed to a tie", [&] { exec("UPDATE videos SET duration_seconds = 60 WHERE unique_code = 'VID-022'"); }},
        {"a creation time blanked", [&] { exec("UPDATE videos SET file_created_at = '  ' WHERE unique_code = 'VID-023'"); }},
        {"a modification time changed", [&] { exec("UPDATE videos SET mod_time = '2023-01-01T00:00:00Z' WHERE unique_code = 'VID-024'"); }},
        {"a size stored as text and a duration as an integer",
         [&] { exec("UPDATE videos SET file_size = 'big', duration_seconds = 90 WHERE unique_code = 'VID-025'"); }},
        {"a video missing", [&] { exec("UPDATE videos SET missing = 1 WHERE unique_code = 'VID-026'"); }},
        {"a video back", [&] { exec("UPDATE videos SET missing = 0 WHERE unique_code = 'VID-033'"); }},
        {"a video quarantined", [&] { quarantine("/lib", "/lib/27/Alpha.mp4"); }},
        {"a quarantine row gone", [&] { exec("DELETE FROM video_quarantines WHERE current_path = '/lib/d3/Beta.mp4'"); }},
        {"a quarantine row moved", [&] { exec("UPDATE video_quarantines SET current_path = '/lib/29/gamma.mp4' WHERE current_path = '/lib/60/Alpha.mp4'"); }},
        {"a video moved onto a quarantined path", [&] { exec("UPDATE videos SET current_path = '/lib/27/Alpha.mp4' WHERE unique_code = 'VID-031'"); }},
        {"a video moved to the other library", [&] { exec("UPDATE videos SET library_path = '/other' WHERE unique_code = 'VID-035'"); }},
        {"a video moved in with thumbnails",
         [&] {
             // Every /other video first gets slot 1; then OTH-3 moves to /lib, taking its
             // thumbnail along and leaving nine in /other.
             exec("INSERT INTO thumbnails (video_id, slot, capture_second, relative_path, created_at, updated_at)"
                  " SELECT id, 1, 1, 'o/1.jpg', 'c', 'u' FROM videos WHERE unique_code LIKE 'OTH-%'");
             exec("UPDATE videos SET library_path = '/lib' WHERE unique_code = 'OTH-3'");
         }},
        {"a video deleted with its thumbnails", [&] { exec("DELETE FROM videos WHERE unique_code = 'VID-038'"); }},
        {"a thumbnail added", [&] { addThumbnail(std::stoll(id("VID-040")), 7, 7, "VID-040/7.jpg"); }},
        {"a thumbnail deleted", [&] { exec("DELETE FROM thumbnails WHERE relative_path = 'VID-043/2.jpg'"); }},
        {"a thumbnail's slot changed", [&] { exec("UPDATE thumbnails SET slot = 9 WHERE relative_path = 'VID-047/1.jpg'"); }},
        {"a thumbnail moved to another video",
         [&] { exec("UPDATE thumbnails SET video_id = " + id("VID-050") + ", slot = 8 WHERE relative_path = 'VID-051/3.jpg'"); }},
        {"a thumbnail replaced",
         [&] {
             // Targets slot 2 of VID-055, which already has slots 1 to 3.
             exec("INSERT OR REPLACE INTO thumbnails (video_id, slot, capture_second, relative_path, created_at, "
                  "updated_at) VALUES (" + id("VID-055") + ", 2, 2, 'VID-055/new.jpg', 'c', 'u')");
         }},
        {"a thumbnail's row id changed", [&] { exec("UPDATE thumbnails SET id = 100000 WHERE relative_path = 'VID-057/1.jpg'"); }},
        {"a thumbnail with a text slot", [&] { exec("UPDATE thumbnails SET slot = 'x' WHERE relative_path = 'VID-058/1.jpg'"); }},
        {"the text slot gone", [&] { exec("DELETE FROM thumbnails WHERE relative_path = 'VID-058/1.jpg'"); }},
        {"every thumbnail of a video deleted elsewhere in the pool",
         [&] { elsewhere("DELETE FROM thumbnails WHERE video_id = " + id("VID-062")); }},
        {"a size changed elsewhere in the pool", [&] { elsewhere("UPDATE videos SET file_size = 1 WHERE unique_code = 'VID-063'"); }},
        {"a name changed by another writer", [&] { outside("UPDATE videos SET file_name = 'zeta.mp4' WHERE unique_code = 'VID-066'"); }},
        {"a video deleted by another writer", [&] { outside("DELETE FROM videos WHERE unique_code = 'VID-067'"); }},
        {"a write rolled back",
         [&] {
             // All of this runs on the fixture's connection and is undone by the rollback, so the
             // walls must stay as before.
             exec("BEGIN");
             exec("UPDATE videos SET file_size = 7 WHERE unique_code = 'VID-070'");
             exec("DELETE FROM thumbnails WHERE relative_path = 'VID-071/1.jpg'");
             exec("ROLLBACK");
         }},
        {"many thumbnails in one transaction",
         [&] {
             // On a video of a third library: the walls checked are read again whole all the same.
             addVideo("THIRD-1", "t.mp4", "/third");
             // The recursive CTE counts i from 100 to 5099: 5000 thumbnails on THIRD-1 in one
             // statement.
             exec("INSERT INTO thumbnails (video_id, slot, capture_second, relative_path, created_at, updated_at)"
                  " WITH RECURSIVE n(i) AS (SELECT 100 UNION ALL SELECT i + 1 FROM n WHERE i < 5099)"
                  " SELECT v.id, n.i, 1, 'many.jpg', 'c', 'u' FROM n, videos v WHERE v.unique_code = 'THIRD-1'");
         }},
        {"many thumbnails deleted", [&] { exec("DELETE FROM thumbnails WHERE relative_path = 'many.jpg'"); }},
        {"a video with a thumbnail replaced for its codes by another writer without foreign keys",
         [&] {
             // REPLACE removes the VID-073 row that conflicts and inserts a new one; with foreign
             // keys off no action cascades from that removal.
             outside("INSERT OR REPLACE INTO videos (stable_id, unique_code, file_name, current_path, library_path,"
                     " file_size, mod_time, duration_seconds, thumbnail_dir, created_at, updated_at, last_seen_at)"
                     " VALUES ('sVID-073', 'VID-073', 'delta.mp4', '/lib/73/delta.mp4', '/lib', 5, 'm', 1, 'd', 'c',"
                     " 'u', 's')",
                     false);
         }},
        {"a thumbnail replaced for its id with one of another video by another writer",
         [&] {
             // Takes the id of VID-075's slot-1 thumbnail and reuses it for a slot-8 thumbnail of
             // VID-074.
             outside("INSERT OR REPLACE INTO thumbnails (id, video_id, slot, capture_second, relative_path, created_at,"
                     " updated_at) SELECT t.id, (SELECT id FROM videos WHERE unique_code = 'VID-074'), 8, 1, 'r.jpg',"
                     " 'c', 'u' FROM thumbnails t WHERE t.relative_path = 'VID-075/1.jpg'");
         }},
        {"a video quarantined by another writer",
         [&] {
             // Quarantines VID-077 at its own library and path.
             outside("INSERT INTO video_quarantines (library_path, current_path, created_at, updated_at, last_seen_at)"
                     " SELECT library_path, current_path, 'c', 'u', 's' FROM videos WHERE unique_code = 'VID-077'");
         }},
        {"a burst of writes longer than the wall applies one by one",
         [&] {
             // 20000 thumbnails, slots 100 to 20099, in one transaction, followed by a size change
             // to a /lib video.
             elsewhere("INSERT INTO thumbnails (video_id, slot, capture_second, relative_path, created_at, updated_at)"
                       " WITH RECURSIVE n(i) AS (SELECT 100 UNION ALL SELECT i + 1 FROM n WHERE i < 20099)"
                       " SELECT v.id, n.i, 1, 'burst.jpg', 'c', 'u' FROM n, videos v WHERE v.unique_code = 'THIRD-1'");
             elsewhere("UPDATE videos SET file_size = 3 WHERE unique_code = 'VID-078'");
         }},
        {"the burst deleted by another writer", [&] { outside("DELETE FROM thumbnails WHERE relative_path = 'burst.jpg'"); }},
        {"a schema change", [&] { exec("CREATE INDEX wall_test ON videos (bit_rate)"); }},
        {"every thumbnail deleted", [&] { exec("DELETE FROM thumbnails"); }},
        {"two videos added back with thumbnails",
         [&] {
             // After every thumbnail was deleted, these three are the only thumbnails left in
             // /lib.
             int64_t v = addVideo("NEW-2", "omega.mp4", "/lib", 300, 30, 720, "2024-01-03T00:00:00Z", 10);
             for (int s : {1, 2}) addThumbnail(v, s, s, fmt::format("NEW-2/{}.jpg", s));
             v = addVideo("NEW-3", "psi.mp4", "/lib", 200, 40, 720, "2024-01-04T00:00:00Z", 20);
             addThumbnail(v, 1, 1, "NEW-3/1.jpg");
         }},
        {"a trigger dropped by another writer and a write it no longer logs",
         [&] {
             // Both statements run in one exec call; the update comes after the trigger is gone.
             outside("DROP TRIGGER wall_changes_video_changed; UPDATE videos SET file_size = 1 WHERE unique_code ="
                     " 'NEW-2'");
         }},
    };
    for (const auto& w : writes) {
        w.run();
        check(w.what);
    }
}

// Writers on several connections and readers in every sort at once: the
// readers never fail, and the wall they leave behind is exact.
TEST_F(VideoListReferenceTest, TheKeptWallStaysExactUnderConcurrentWritesAndReads) {
    // Atomic because all five threads increment it.
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    // Two writers, 40 immediate transactions each, every one on a fresh pool connection.
    for (int w = 0; w < 2; ++w) {
        threads.emplace_back([&, w] {
            for (int i = 0; i < 40; ++i) {
                auto conn = db->conn();
                if (!conn) {
                    ++failures;
                    return;
                }
                // Spreads the writes over the videos: writer 0 starts at VID-000, writer 1 at
                // VID-040, stepping by 7 modulo 90.
                std::string code = fmt::format("VID-{:03}", (w * 40 + i * 7) % 90);
                // Immediate mode takes the write lock at BEGIN, so the two writers queue instead
                // of failing on upgrade.
                auto r = withTx(*conn, TxMode::immediate, [&](Conn& tx) -> Status {
                    return sqlGuard("", [&] {
                        // The bool is formatted as true or false, which SQLite reads as 1 or 0, so
                        // every ninth write marks the video missing.
                        tx.sql().exec(fmt::format("UPDATE videos SET file_size = {}, missing = {} WHERE unique_code = {}",
                                                  i % 5, i % 9 == 0, q(code)));
                        // Moves slot 1 to slot 11, so the wall's rows change as well as its sort
                        // keys.
                        tx.sql().exec(fmt::format(
                            "UPDATE thumbnails SET slot = slot + 10 WHERE video_id = (SELECT id FROM videos WHERE "
                            "unique_code = {}) AND slot = 1",
                            q(code)));
                    });
                });
                if (!r) ++failures;
            }
        });
    }
    // Three readers over four sorts, reading pages at offsets 0, 20 and 40 with a seed that
    // changes each pass.
    for (int reader = 0; reader < 3; ++reader) {
        threads.emplace_back([&, reader] {
            const char* keys[] = {"size", "name", "random", "added"};
            for (int i = 0; i < 40; ++i) {
                auto conn = db->conn();
                if (!conn) {
                    ++failures;
                    return;
                }
                videoListFilter f;
                f.libraryPath = "/lib";
                f.sort = keys[(reader + i) % 4];
                f.randomSeed = i;
                auto n = countLibraryThumbnails(*conn, f);
                auto page = listLibraryThumbnails(*conn, f, 20, i % 3 * 20);
                if (!n || !page) ++failures;
            }
        });
    }
    // All threads finish before anything is checked.
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
    // With the writers done, each of the four sorts must match the reference exactly.
    for (const char* key : {"size", "name", "random", "added"}) {
        videoListFilter f;
        f.libraryPath = "/lib";
        f.sort = key;
        f.randomSeed = 3;
        SCOPED_TRACE(key);
        auto want = referenceWall(f);
        EXPECT_EQ(storeWall(f), want);
        auto n = countLibraryThumbnails(c(), f);
        ASSERT_TRUE(n);
        EXPECT_EQ(*n, static_cast<int64_t>(want.size()));
    }
}

TEST_F(VideoListReferenceTest, QuarantineRowsHideEveryVideoAtTheirPathInTheirLibraryOnly) {
    videoListFilter f;
    f.libraryPath = "/lib";
    auto codes = storeGrid(f);
    // VID-003 and VID-048 share the quarantined path /lib/d3/Beta.mp4; VID-060 has its own.
    for (const char* hidden : {"VID-003", "VID-048", "VID-060"}) {
        EXPECT_EQ(std::count(codes.begin(), codes.end(), hidden), 0) << hidden;
    }
    // VID-061's path is quarantined only in /other, so it stays listed exactly once.
    EXPECT_EQ(std::count(codes.begin(), codes.end(), "VID-061"), 1);
    EXPECT_EQ(*countVideos(c(), f), static_cast<int64_t>(codes.size()));
}

}  // namespace
}  // namespace selvane::store
