// The kept wall's change log; see wall_changes.hpp.
#include "store/wall_changes.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include <string>

#include "store/row_reader.hpp"
#include "store/schema_bootstrap.hpp"

namespace selvane::store {

namespace {

constexpr int64_t kQuarantineEntry = 1;

constexpr const char* kLogTable = R"(CREATE TABLE IF NOT EXISTS wall_changes (
  seq INTEGER PRIMARY KEY,
  kind INTEGER NOT NULL,
  row_id
))";

struct Trigger {
    const char* name;
    const char* sql;  // as SQLite stores it, so a start can tell whether it is today's
};

// The update triggers fire only when a column the wall reads changed (a
// rescan rewrites every video's last_seen_at); the columns are those of the
// wall's filter (missing, library, the quarantine match on the path) and of
// its orders. IS NOT compares as the orders do: values it calls equal sort
// alike.
const Trigger kTriggers[] = {
    {"wall_changes_trim",
     "CREATE TRIGGER wall_changes_trim AFTER INSERT ON wall_changes WHEN new.seq % 4096 = 0 BEGIN"
     " DELETE FROM wall_changes WHERE seq <= new.seq - 65536; END"},
    {"wall_changes_video_replacing",
     "CREATE TRIGGER wall_changes_video_replacing BEFORE INSERT ON videos BEGIN"
     " INSERT INTO wall_changes (kind, row_id) SELECT 0, id FROM videos WHERE id = new.id OR stable_id ="
     " new.stable_id OR unique_code = new.unique_code; END"},
    {"wall_changes_video_key_replacing",
     "CREATE TRIGGER wall_changes_video_key_replacing BEFORE UPDATE OF id, stable_id, unique_code ON videos BEGIN"
     " INSERT INTO wall_changes (kind, row_id) SELECT 0, id FROM videos WHERE (id = new.id OR stable_id ="
     " new.stable_id OR unique_code = new.unique_code) AND id IS NOT old.id; END"},
    {"wall_changes_video_added",
     "CREATE TRIGGER wall_changes_video_added AFTER INSERT ON videos BEGIN"
     " INSERT INTO wall_changes (kind, row_id) VALUES (0, new.id); END"},
    {"wall_changes_video_changed",
     "CREATE TRIGGER wall_changes_video_changed AFTER UPDATE ON videos WHEN new.id IS NOT old.id OR"
     " new.library_path IS NOT old.library_path OR new.missing IS NOT old.missing OR new.current_path IS NOT"
     " old.current_path OR new.file_created_at IS NOT old.file_created_at OR new.mod_time IS NOT old.mod_time OR"
     " new.created_at IS NOT old.created_at OR new.file_name IS NOT old.file_name OR new.file_size IS NOT"
     " old.file_size OR new.bit_rate IS NOT old.bit_rate OR new.duration_seconds IS NOT old.duration_seconds BEGIN"
     " INSERT INTO wall_changes (kind, row_id) SELECT 0, new.id UNION ALL SELECT 0, old.id WHERE old.id IS NOT"
     " new.id; END"},
    {"wall_changes_video_removed",
     "CREATE TRIGGER wall_changes_video_removed AFTER DELETE ON videos BEGIN"
     " INSERT INTO wall_changes (kind, row_id) VALUES (0, old.id); END"},
    // A thumbnail that REPLACE removes for its (video, slot) belongs to the
    // video the new row names; only one removed for its id may be another's.
    {"wall_changes_thumbnail_replacing",
     "CREATE TRIGGER wall_changes_thumbnail_replacing BEFORE INSERT ON thumbnails BEGIN"
     " INSERT INTO wall_changes (kind, row_id) SELECT 0, video_id FROM thumbnails WHERE id = new.id; END"},
    {"wall_changes_thumbnail_key_replacing",
     "CREATE TRIGGER wall_changes_thumbnail_key_replacing BEFORE UPDATE OF id ON thumbnails BEGIN"
     " INSERT INTO wall_changes (kind, row_id) SELECT 0, video_id FROM thumbnails WHERE id = new.id AND id IS NOT"
     " old.id; END"},
    {"wall_changes_thumbnail_added",
     "CREATE TRIGGER wall_changes_thumbnail_added AFTER INSERT ON thumbnails BEGIN"
     " INSERT INTO wall_changes (kind, row_id) VALUES (0, new.video_id); END"},
    {"wall_changes_thumbnail_changed",
     "CREATE TRIGGER wall_changes_thumbnail_changed AFTER UPDATE ON thumbnails WHEN new.id IS NOT old.id OR"
     " new.video_id IS NOT old.video_id OR new.slot IS NOT old.slot BEGIN"
     " INSERT INTO wall_changes (kind, row_id) SELECT 0, new.video_id UNION ALL SELECT 0, old.video_id WHERE"
     " old.video_id IS NOT new.video_id; END"},
    {"wall_changes_thumbnail_removed",
     "CREATE TRIGGER wall_changes_thumbnail_removed AFTER DELETE ON thumbnails BEGIN"
     " INSERT INTO wall_changes (kind, row_id) VALUES (0, old.video_id); END"},
    // Any quarantine change makes a reader read its library's quarantine
    // rows again, so one a REPLACE removes needs no entry of its own.
    {"wall_changes_quarantine_added",
     "CREATE TRIGGER wall_changes_quarantine_added AFTER INSERT ON video_quarantines BEGIN"
     " INSERT INTO wall_changes (kind, row_id) VALUES (1, new.id); END"},
    {"wall_changes_quarantine_changed",
     "CREATE TRIGGER wall_changes_quarantine_changed AFTER UPDATE ON video_quarantines WHEN new.id IS NOT old.id OR"
     " new.library_path IS NOT old.library_path OR new.current_path IS NOT old.current_path BEGIN"
     " INSERT INTO wall_changes (kind, row_id) VALUES (1, new.id); END"},
    {"wall_changes_quarantine_removed",
     "CREATE TRIGGER wall_changes_quarantine_removed AFTER DELETE ON video_quarantines BEGIN"
     " INSERT INTO wall_changes (kind, row_id) VALUES (1, old.id); END"},
};

const std::string kStoredTriggerSQL = "SELECT sql FROM sqlite_master WHERE type = 'trigger' AND name = ?";

Result<bool> triggerInPlace(Conn& c, const Trigger& t, std::string_view context) {
    auto stored = oneValue<std::string>(c, kStoredTriggerSQL, {std::string(t.name)}, context);
    if (!stored) return fail(stored.error());
    return *stored && **stored == t.sql;
}

// Whether the log table and every trigger are today's.
Result<bool> logInPlace(Conn& c) {
    auto table = oneValue<int64_t>(c, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'wall_changes'",
                                   {}, "find wall change log");
    if (!table) return fail(table.error());
    if (!*table) return false;
    for (const auto& t : kTriggers) {
        auto in = triggerInPlace(c, t, "find wall change trigger");
        if (!in) return fail(in.error());
        if (!*in) return false;
    }
    return true;
}

}  // namespace

Status applyWallChangeLog(Db& db) {
    return withTx(db, [&](Conn& c) -> Status {
        if (auto r = execWrapped(c, kLogTable, "create wall change log"); !r) return r;
        for (const auto& t : kTriggers) {
            auto in = triggerInPlace(c, t, "create wall change trigger");
            if (!in) return fail(in.error());
            if (*in) continue;
            std::string context = fmt::format("create wall change trigger {}", t.name);
            if (auto r = execWrapped(c, fmt::format("DROP TRIGGER IF EXISTS {}", t.name), context); !r) return r;
            if (auto r = execWrapped(c, t.sql, context); !r) return r;
        }
        return ok();
    });
}

Result<WallChanges> wallChangesSince(Conn& c, const WallLogPosition& from, size_t limit) {
    WallChanges out;
    auto schema = oneInt64(c, "PRAGMA schema_version", {}, "read schema version");
    if (!schema) return fail(schema.error());
    out.position.schema = *schema;
    bool sameSchema = *schema == from.schema;
    if (!sameSchema) {
        auto in = logInPlace(c);
        if (!in) return fail(in.error());
        if (!*in) return out;
    }
    out.usable = true;
    out.complete = sameSchema;
    out.position.seq = from.seq;
    // A reader that has read entries finds the last one first: its presence
    // shows that nothing after it was trimmed away. Entries after it follow
    // one another without a gap.
    bool lastSeen = from.seq == 0;
    size_t read = 0;
    auto s = eachRow(c, "SELECT seq, kind, row_id FROM wall_changes WHERE seq >= ? ORDER BY seq LIMIT ?",
                     {from.seq, static_cast<int64_t>(limit) + 2}, RowContexts::same("read wall change log"),
                     [&](SQLite::Statement& st) -> Status {
                         int64_t seq = st.getColumn(0).getInt64();
                         if (!lastSeen) {
                             lastSeen = true;
                             if (seq != from.seq) out.complete = false;
                             return ok();
                         }
                         if (seq != out.position.seq + 1 || ++read > limit) out.complete = false;
                         out.position.seq = seq;
                         if (!out.complete) return ok();
                         if (st.getColumn(1).getInt64() == kQuarantineEntry) {
                             out.quarantines = true;
                         } else if (st.getColumn(2).getType() == SQLITE_INTEGER) {
                             // A row id that is not an integer names no video.
                             out.videos.push_back(st.getColumn(2).getInt64());
                         }
                         return ok();
                     });
    if (!s) return fail(s.error());
    if (!lastSeen) out.complete = false;  // emptied by hand
    if (!out.complete) {
        auto end = oneInt64(c, "SELECT COALESCE(MAX(seq), 0) FROM wall_changes", {}, "read wall change log end");
        if (!end) return fail(end.error());
        out.position.seq = *end;
        out.videos.clear();
        out.quarantines = false;
    }
    return out;
}

}  // namespace selvane::store
