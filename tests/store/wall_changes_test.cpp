// The kept wall's change log: every writer's changes are in it, whichever
// connection or process wrote them, REPLACE included; a reader that fell
// behind the trimmed log, or one after a schema change, is told to read
// everything; a missing trigger makes the log unusable until a start puts it
// back.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "store/database_fixture.hpp"
#include "store/wall_changes.hpp"

using namespace selvane;
using namespace selvane::store;
using namespace selvane::store::testing;

namespace {

// The log may name a video more than once and in any order, so IDs are compared sorted and without
// repeats.
std::vector<int64_t> distinctIDs(std::vector<int64_t> ids) {
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    return ids;
}

// Three videos of /lib: 1 with thumbnails 11 and 12, 2 with thumbnail 21,
// 3 with none; a quarantine row.
const char* const kRows = R"(
INSERT INTO thumbnails (id, video_id, slot, capture_second, relative_path, created_at, updated_at) VALUES
  (11, 1, 1, 1, 'a', 'c', 'u'), (12, 1, 2, 2, 'b', 'c', 'u'), (21, 2, 1, 1, 'c', 'c', 'u');
INSERT INTO video_quarantines (library_path, current_path, created_at, updated_at, last_seen_at)
  VALUES ('/lib', '/lib/q.mp4', 'c', 'u', 's');
)";

// Turns an INSERT statement into INSERT OR REPLACE by swapping the leading keyword, so the input
// has to begin with INSERT.
std::string replacing(std::string insert) { return "INSERT OR REPLACE" + insert.substr(std::string("INSERT").size()); }

// Builds one template database per test and gives each case its own copy, so one case's writes
// never show in the next.
class WallChangesTest : public ::testing::Test {
public:  // the writers below are free lambdas
    TempDir dir;
    std::string path;
    // Either the file opened alone by open() or the pool opened on a copy by fresh().
    DbPtr db;

    // A start on the file: the bootstrap puts the log and its triggers in place.
    void open() {
        // Any earlier handle is closed before reopening, as the last test needs after dropping a
        // trigger.
        if (db) db->close();
        db = mustOpen(path);
        ASSERT_TRUE(db);
    }

    // A fresh copy of the file the fixture made once, opened as a pool.
    void fresh(int n) {
        if (db) db->close();
        // Each n names a new file, since copy_file fails when the target exists. SetUp uses 0 and
        // the cases count up from 1.
        path = dir.file(fmt::format("case-{}.db", n));
        fs::copy_file(dir.file("template.db"), path);
        auto pool = Db::openPool(path);
        ASSERT_TRUE(pool) << pool.error().message();
        db = *pool;
    }

    // The template is first opened through the bootstrap, so the log and its triggers exist before
    // the rows are written from outside. It is closed before SetUp copies it as case 0.
    void SetUp() override {
        path = dir.file("template.db");
        open();
        outside(videoRow(1, "VID-1", "/lib", "/lib/1.mp4") + videoRow(2, "VID-2", "/lib", "/lib/2.mp4") +
                videoRow(3, "VID-3", "/lib", "/lib/3.mp4") + kRows);
        db->close();
        fresh(0);
    }
    void TearDown() override {
        if (db) db->close();
    }

    // Reads the log from a position inside a transaction. A failure is reported and yields a
    // default result.
    WallChanges since(const WallLogPosition& from, size_t limit = 1000) {
        auto c = db->conn();
        EXPECT_TRUE(c);
        auto r = withTx(*c, [&](Conn& tx) { return wallChangesSince(tx, from, limit); });
        EXPECT_TRUE(r) << r.error().message();
        return r ? *r : WallChanges{};
    }

    // Where the log stands now.
    WallLogPosition now() {
        auto r = since({});
        EXPECT_TRUE(r.usable);
        return r.position;
    }

    // Writes with rawExec on the file path, outside this pool, and stands for another process.
    void outside(const std::string& sql) { rawExec(path, sql); }
};

// Each case runs once per writer on a fresh copy, reading from the position just before the write.
// Writes that change nothing the wall reads log no video. A thumbnail moved or replaced across
// videos names both videos, and a REPLACE of a video names both the removed and the inserted one.
// Quarantine is flagged only when a row appears or goes, not when its note changes. A rolled-back
// write logs nothing.
TEST_F(WallChangesTest, EveryWriterAndEveryKindOfWriteIsLogged) {
    struct Case {
        const char* what;
        std::string sql;
        std::vector<int64_t> videos;
        bool quarantines = false;
    };
    const Case cases[] = {
        {"a name changed", "UPDATE videos SET file_name = 'z.mp4' WHERE id = 1", {1}},
        {"a column the wall does not read", "UPDATE videos SET last_seen_at = 'x', updated_at = 'y' WHERE id = 1", {}},
        {"a value written again unchanged", "UPDATE videos SET file_size = file_size, missing = 0 WHERE id = 2", {}},
        {"a video added", videoRow(4, "VID-4", "/lib", "/lib/4.mp4"), {4}},
        {"a video deleted with its thumbnails", "DELETE FROM videos WHERE id = 1", {1}},
        {"a video moved to another library", "UPDATE videos SET library_path = '/other' WHERE id = 3", {3}},
        {"a thumbnail added", "INSERT INTO thumbnails (video_id, slot, capture_second, relative_path, created_at,"
                              " updated_at) VALUES (3, 1, 1, 'n', 'c', 'u')", {3}},
        {"a thumbnail's picture changed", "UPDATE thumbnails SET relative_path = 'x' WHERE id = 11", {}},
        {"a thumbnail moved to another video", "UPDATE thumbnails SET video_id = 2, slot = 5 WHERE id = 11", {1, 2}},
        {"a thumbnail deleted", "DELETE FROM thumbnails WHERE id = 21", {2}},
        {"a video without thumbnails replaced for its codes",
         replacing(videoRow(9, "VID-3", "/lib", "/lib/9.mp4")), {3, 9}},
        {"a thumbnail replaced for its id by one of another video",
         "INSERT OR REPLACE INTO thumbnails (id, video_id, slot, capture_second, relative_path, created_at, updated_at)"
         " VALUES (21, 3, 1, 1, 'r', 'c', 'u')", {2, 3}},
        {"a thumbnail's id moved onto another's", "UPDATE OR REPLACE thumbnails SET id = 21 WHERE id = 11", {1, 2}},
        // The moved video's wall columns stay as they were.
        {"a video's code moved onto another's", "UPDATE OR REPLACE videos SET unique_code = 'VID-3' WHERE id = 1",
         {3}},
        {"a quarantine row added",
         "INSERT INTO video_quarantines (library_path, current_path, created_at, updated_at, last_seen_at)"
         " VALUES ('/lib', '/lib/1.mp4', 'c', 'u', 's')", {}, true},
        {"a quarantine row's note changed", "UPDATE video_quarantines SET reason = 'r'", {}},
        {"a quarantine row deleted", "DELETE FROM video_quarantines", {}, true},
        {"a write rolled back", "BEGIN; UPDATE videos SET file_name = 'q' WHERE id = 2; ROLLBACK", {}},
    };
    struct Writer {
        const char* name;
        std::function<void(WallChangesTest&, const std::string&)> write;
    };
    const Writer writers[] = {
        {"the reading connection",
         [](WallChangesTest& t, const std::string& sql) {
             auto c = t.db->conn();
             ASSERT_TRUE(c);
             c->sql().exec(sql);
         }},
        {"another connection of the pool",
         [](WallChangesTest& t, const std::string& sql) {
             // The reader's connection stays leased, so the write takes another.
             auto reader = t.db->conn();
             auto writer = t.db->conn();
             ASSERT_TRUE(reader && writer);
             writer->sql().exec(sql);
         }},
        {"another process's connection", [](WallChangesTest& t, const std::string& sql) { t.outside(sql); }},
    };
    // Numbers the fresh copies so every writer and case pair gets its own file.
    int n = 0;
    for (const auto& w : writers) {
        for (const auto& cs : cases) {
            SCOPED_TRACE(fmt::format("{} by {}", cs.what, w.name));
            fresh(++n);
            // Taken on the fresh copy before the write, so only this write's entries follow it.
            WallLogPosition before = now();
            w.write(*this, cs.sql);
            WallChanges got = since(before);
            EXPECT_TRUE(got.usable);
            EXPECT_TRUE(got.complete);
            EXPECT_EQ(distinctIDs(got.videos), cs.videos);
            EXPECT_EQ(got.quarantines, cs.quarantines);
            // Read again from where it now stands: nothing new.
            WallChanges again = since(got.position);
            EXPECT_TRUE(again.complete);
            EXPECT_TRUE(again.videos.empty());
            EXPECT_EQ(again.position.seq, got.position.seq);
        }
    }
}

// Two updates log two entries. A limit of 2 returns both. A limit of 1 is overrun, so the result
// is incomplete with no IDs, yet its position still moves to the same end as the full read.
TEST_F(WallChangesTest, AReaderBehindTheTrimmedLogOrPastItsLimitIsToldToReadEverything) {
    WallLogPosition start = now();
    outside("UPDATE videos SET file_size = 5 WHERE id = 1; UPDATE videos SET file_size = 5 WHERE id = 2");
    WallChanges few = since(start, 2);
    EXPECT_TRUE(few.complete);
    EXPECT_EQ(distinctIDs(few.videos), (std::vector<int64_t>{1, 2}));
    WallChanges overLimit = since(start, 1);
    EXPECT_FALSE(overLimit.complete);
    EXPECT_TRUE(overLimit.videos.empty());
    EXPECT_EQ(overLimit.position.seq, few.position.seq);

    // 70,000 entries: the log keeps the newest 64 Ki, so the reader's last one is gone.
    outside("INSERT INTO thumbnails (video_id, slot, capture_second, relative_path, created_at, updated_at)"
            " WITH RECURSIVE n(i) AS (SELECT 100 UNION ALL SELECT i + 1 FROM n WHERE i < 70099)"
            " SELECT 3, n.i, 1, 'm', 'c', 'u' FROM n");
    // The bound allows up to 4096 entries beyond the 65536 kept.
    EXPECT_LE(std::stoll(one(*db, "SELECT COUNT(*) FROM wall_changes")), 65536 + 4096);
    // The reader's position is older than the oldest kept entry. It is told to read everything and
    // moved to the newest sequence number.
    WallChanges behind = since(few.position, 100000);
    EXPECT_TRUE(behind.usable);
    EXPECT_FALSE(behind.complete);
    EXPECT_EQ(behind.position.seq, std::stoll(one(*db, "SELECT MAX(seq) FROM wall_changes")));
    // From there on the reader follows row by row again.
    outside("DELETE FROM thumbnails WHERE id = 12");
    WallChanges next = since(behind.position);
    EXPECT_TRUE(next.complete);
    EXPECT_EQ(distinctIDs(next.videos), (std::vector<int64_t>{1}));
}

// Creating an index counts as a schema change, so the next read is incomplete once and then
// complete from its new position. After the trigger is dropped, open() reruns the bootstrap. The
// first read after that is incomplete, covering the unlogged write, and later writes are logged
// normally.
TEST_F(WallChangesTest, ASchemaChangeMeansReadingEverythingAndAMissingTriggerUntilAStartPutsItBack) {
    WallLogPosition start = now();
    outside("CREATE INDEX wall_test ON videos (bit_rate)");
    WallChanges changed = since(start);
    EXPECT_TRUE(changed.usable);
    EXPECT_FALSE(changed.complete);
    EXPECT_TRUE(since(changed.position).complete);

    outside("DROP TRIGGER wall_changes_video_changed; UPDATE videos SET file_name = 'unlogged' WHERE id = 2");
    EXPECT_FALSE(since(changed.position).usable);
    open();
    WallChanges back = since(changed.position);
    EXPECT_TRUE(back.usable);
    EXPECT_FALSE(back.complete);
    outside("UPDATE videos SET file_name = 'logged' WHERE id = 2");
    WallChanges logged = since(back.position);
    EXPECT_TRUE(logged.complete);
    EXPECT_EQ(distinctIDs(logged.videos), (std::vector<int64_t>{2}));
}

}  // namespace
