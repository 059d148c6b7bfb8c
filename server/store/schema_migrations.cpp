// Conversions of databases written by earlier versions: older face and person
// tables, retired tables and settings, and global tag groups. Each step
// inspects the file and does nothing on a current database.
#include <fmt/format.h>

#include <map>
#include <optional>
#include <set>
#include <utility>

#include "core/text.hpp"
#include "store/schema.hpp"
#include "store/schema_bootstrap.hpp"
#include "store/video_query.hpp"

namespace selvane::store {
namespace {

// Runs every column test before deciding, as a failing test must fail the step.
Result<bool> hasAllColumns(Db& db, std::string_view table, std::initializer_list<std::string_view> columns) {
    // Keeps testing after a false result: with columns {a, b, c} and b absent, c is still checked,
    // so a lookup error on c fails the step instead of being hidden by the early false.
    bool all = true;
    for (auto col : columns) {
        auto has = tableHasColumn(db, table, col);
        if (!has) return fail(has.error());
        all = all && *has;
    }
    return all;
}

// Returns the first failing Status unchanged; the macro is undefined at the end of the file.
#define TRY(expr)                                \
    do {                                         \
        if (auto r_ = (expr); !r_) return r_;    \
    } while (0)

}  // namespace

// Rebuilds faces only when it has the thumbnail-based shape. It returns early when there is no
// faces table, when sample_time_seconds already exists, or when any of thumbnail_id,
// video_unique_code and crop_path is absent.
Status upgradeLegacyThumbnailFacesTable(Db& db) {
    auto exists = tableExists(db, "faces");
    if (!exists) return fail(exists.error());
    if (!*exists) return ok();
    auto hasSample = tableHasColumn(db, "faces", "sample_time_seconds");
    if (!hasSample) return fail(hasSample.error());
    if (*hasSample) return ok();
    auto legacy = hasAllColumns(db, "faces", {"thumbnail_id", "video_unique_code", "crop_path"});
    if (!legacy) return fail(legacy.error());
    if (!*legacy) return ok();

    // The rename, create, copy and drop run inside a single withTx call, which has its own begin
    // and commit contexts.
    return withTx(
        db,
        [](Conn& c) -> Status {
            TRY(execWrapped(c, "ALTER TABLE faces RENAME TO faces_legacy_thumbnail", "rename legacy faces table"));
            TRY(execWrapped(c, facesTableCreateSQL(), "create upgraded faces table"));
            // Each face takes the capture second of its thumbnail, and the LEFT JOIN gives a
            // sample time of 0 to faces whose thumbnail row is gone. Embeddings start empty, and
            // INSERT OR REPLACE lets a later row replace an earlier one that collides with the new
            // table's unique constraint.
            TRY(execWrapped(c, R"(INSERT OR REPLACE INTO faces (
  id, person_id, library_path, video_unique_code, sample_time_seconds, face_index, crop_path,
  detection_score, quality_score, embedding_json, bbox_x, bbox_y, bbox_size, created_at, updated_at
)
SELECT f.id, f.person_id, f.library_path, f.video_unique_code, COALESCE(t.capture_second, 0), f.face_index,
  f.crop_path, f.detection_score, f.quality_score, '', f.bbox_x, f.bbox_y, f.bbox_size, f.created_at, f.updated_at
FROM faces_legacy_thumbnail f
LEFT JOIN thumbnails t ON t.id = f.thumbnail_id)",
                            "copy legacy faces rows"));
            TRY(execWrapped(c, "DROP TABLE faces_legacy_thumbnail", "drop legacy faces table"));
            return ok();
        },
        "begin legacy faces upgrade", "commit legacy faces upgrade");
}

// A persons table lacking embedding_center_json or center_weight, or a faces table lacking
// video_unique_code or crop_path, is dropped with all its rows. An absent table is skipped, and a
// table with both columns is kept.
Status cleanupLegacyFaceClassification1Tables(Db& db) {
    struct Check {
        const char* table;
        const char* a;
        const char* b;
    };
    for (auto check : {Check{"persons", "embedding_center_json", "center_weight"},
                       Check{"faces", "video_unique_code", "crop_path"}}) {
        auto exists = tableExists(db, check.table);
        if (!exists) return fail(exists.error());
        if (!*exists) continue;
        auto keep = hasAllColumns(db, check.table, {check.a, check.b});
        if (!keep) return fail(keep.error());
        if (*keep) continue;
        TRY(execWrapped(db, fmt::format("DROP TABLE IF EXISTS {}", check.table),
                        fmt::format("drop legacy {} table", check.table)));
    }
    return ok();
}

// Detection is a plain substring test on the stored CREATE text, so the rebuild runs unless the
// constraint appears in exactly that spelling.
Status upgradeFacesUniqueConstraintForLibraryScope(Db& db) {
    auto exists = tableExists(db, "faces");
    if (!exists) return fail(exists.error());
    if (!*exists) return ok();
    std::string definition;
    {
        // This connection lives only in the enclosing block, so it is released before withTx runs.
        auto c = db.conn();
        if (!c) return fail(wrap("query faces table schema", c.error()));
        auto r = sqlGuard("query faces table schema", [&] {
            SQLite::Statement q(c->sql(), "SELECT COALESCE(sql, '') FROM sqlite_master WHERE type = 'table' AND name = 'faces'");
            if (q.executeStep()) definition = q.getColumn(0).getString();
        });
        if (!r) return r;
    }
    if (contains(definition, "UNIQUE(library_path, video_unique_code, sample_time_seconds, face_index)")) return ok();
    auto hasSample = tableHasColumn(db, "faces", "sample_time_seconds");
    if (!hasSample) return fail(hasSample.error());
    // A faces table without sample_time_seconds is left alone, because the copy below reads that
    // column.
    if (!*hasSample) return ok();

    return withTx(
        db,
        [](Conn& c) -> Status {
            TRY(execWrapped(c, "ALTER TABLE faces RENAME TO faces_library_scope_legacy",
                            "rename faces table for unique constraint upgrade"));
            TRY(execWrapped(c, facesTableCreateSQL(), "create faces table with library-scoped unique constraint"));
            // Plain INSERT: a row that collides under the library-scoped constraint fails the
            // copy, and with it the whole step.
            TRY(execWrapped(c, R"(INSERT INTO faces (
  id, person_id, library_path, video_unique_code, sample_time_seconds, face_index, crop_path,
  detection_score, quality_score, embedding_json, bbox_x, bbox_y, bbox_size, created_at, updated_at
)
SELECT id, person_id, library_path, video_unique_code, sample_time_seconds, face_index, crop_path,
  detection_score, quality_score, COALESCE(embedding_json, ''), bbox_x, bbox_y, bbox_size, created_at, updated_at
FROM faces_library_scope_legacy)",
                            "copy faces rows during unique constraint upgrade"));
            TRY(execWrapped(c, "DROP TABLE faces_library_scope_legacy",
                            "drop faces legacy table after unique constraint upgrade"));
            return ok();
        },
        "begin faces unique constraint upgrade", "commit faces unique constraint upgrade");
}

// Handles persons before faces. When the current table exists, the older rows are copied in with
// INSERT OR REPLACE, so an id present in both tables ends with the older table's values, and the
// older table is then dropped. When it does not exist, the older table is renamed into place. The
// copy and the drop are separate autocommit statements.
Status migrateLegacyPersonsArtifacts(Db& db) {
    struct Pair {
        const char* older;
        const char* current;
        const char* copy;
    };
    // The faces copy writes an empty embedding_json for every row.
    const Pair pairs[] = {
        {"persons_v2", "persons", R"(INSERT OR REPLACE INTO persons (
  id, library_path, display_name, auto_label, cover_face_path, embedding_center_json, center_weight,
  face_count, video_count, avg_quality, created_at, updated_at
)
SELECT id, library_path, display_name, auto_label, cover_face_path, embedding_center_json, center_weight,
  face_count, video_count, avg_quality, created_at, updated_at
FROM persons_v2)"},
        {"faces_v2", "faces", R"(INSERT OR REPLACE INTO faces (
  id, person_id, library_path, video_unique_code, sample_time_seconds, face_index, crop_path,
  detection_score, quality_score, embedding_json, bbox_x, bbox_y, bbox_size, created_at, updated_at
)
SELECT id, person_id, library_path, video_unique_code, sample_time_seconds, face_index, crop_path,
  detection_score, quality_score, '', bbox_x, bbox_y, bbox_size, created_at, updated_at
FROM faces_v2)"},
    };
    for (const auto& p : pairs) {
        auto older = tableExists(db, p.older);
        if (!older) return fail(older.error());
        if (!*older) continue;
        auto current = tableExists(db, p.current);
        if (!current) return fail(current.error());
        if (*current) {
            TRY(execWrapped(db, p.copy, fmt::format("copy {} to {}", p.older, p.current)));
            TRY(execWrapped(db, fmt::format("DROP TABLE IF EXISTS {}", p.older), fmt::format("drop legacy {}", p.older)));
        } else {
            TRY(execWrapped(db, fmt::format("ALTER TABLE {} RENAME TO {}", p.older, p.current),
                            fmt::format("rename {} to {}", p.older, p.current)));
        }
    }
    return ok();
}

// Indexes are dropped before their tables; IF EXISTS makes each statement do nothing on a current
// database.
Status cleanupLegacyVisualCollections(Db& db) {
    return withTx(
        db,
        [](Conn& c) -> Status {
            for (const char* stmt : {"DROP INDEX IF EXISTS idx_visual_collection_video_states_scope",
                                     "DROP INDEX IF EXISTS idx_video_collection_members_video_code",
                                     "DROP INDEX IF EXISTS idx_video_collections_library_type",
                                     "DROP TABLE IF EXISTS visual_collection_video_states",
                                     "DROP TABLE IF EXISTS video_collection_members",
                                     "DROP TABLE IF EXISTS video_collections"}) {
                TRY(execWrapped(c, stmt, "apply legacy visual collections cleanup"));
            }
            return ok();
        },
        "begin legacy visual collections cleanup", "commit legacy visual collections cleanup");
}

// The statements run one at a time on one connection with no transaction, and the first failure
// stops the rest. The deletes on scan_jobs, persons_job_checkpoints and persons_video_cache keep
// only rows whose task_mode is video; a NULL mode counts as blank.
Status cleanupLegacyFaceClassification1Artifacts(Db& db) {
    auto c = db.conn();
    constexpr const char* context = "cleanup legacy face classification1 artifacts";
    if (!c) return fail(wrap(context, c.error()));
    for (const char* stmt : {"DROP TABLE IF EXISTS face_analysis_runs",
                             "DROP TABLE IF EXISTS face_video_cache",
                             "DELETE FROM app_settings WHERE key = 'face_backend_mode'",
                             "DELETE FROM app_settings WHERE key = 'temporary_login_credential_v1'",
                             "DELETE FROM scan_jobs WHERE task_kind = 'persons' AND COALESCE(task_mode, '') <> 'video'",
                             "DELETE FROM persons_job_checkpoints WHERE COALESCE(task_mode, '') <> 'video'",
                             "DELETE FROM persons_video_cache WHERE COALESCE(task_mode, '') <> 'video'"}) {
        TRY(execWrapped(*c, stmt, context));
    }
    return ok();
}

// ---- library-scoped tag groups ----

namespace {

// One libraries row's old tag-group visibility: the listed group ids count only when
// VisibilityCustomized is set.
struct legacyLibrary {
    std::string RootPath;
    std::vector<int64_t> VisibleTagGroupIDs;
    bool VisibilityCustomized = false;
};

struct legacyTag {
    int64_t ID = 0;
    std::string Name;
    int64_t SortIndex = 0;
    std::string CreatedAt;
    std::string UpdatedAt;
};

// A global tag group with its tags in sort order, as read for the per-library copy.
struct legacyGroup {
    int64_t ID = 0;
    std::string Name;
    int64_t SortIndex = 0;
    std::string CreatedAt;
    std::string UpdatedAt;
    std::vector<legacyTag> Tags;
};

using groupLibraryKey = std::pair<int64_t, std::string>;  // old group id, library path
using tagLibraryKey = std::pair<int64_t, std::string>;    // old tag id, library path

// Collapses each run of whitespace to one space, drops leading and trailing whitespace and
// lowercases the result, so a stored definition can be searched for a fixed text:
// UNIQUE(library_path, followed by a line break and indented name) becomes unique(library_path,
// name).
std::string normalizeDefinition(std::string_view sql) {
    std::string out;
    bool pendingBlank = false;
    for (char ch : sql) {
        if (ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r' || ch == '\f' || ch == '\v') {
            pendingBlank = !out.empty();
            continue;
        }
        if (pendingBlank) out += ' ';
        pendingBlank = false;
        out += ch;
    }
    return toLower(out);
}

// Iterates a query: prepare, step and scan failures get their own texts.
template <class ScanFn>
Status eachRow(Conn& c, const std::string& sql, std::string_view queryCtx, std::string_view scanCtx,
               std::string_view iterCtx, ScanFn&& scan) {
    std::optional<SQLite::Statement> q;
    TRY(sqlGuard(queryCtx, [&] { q.emplace(c.sql(), sql); }));
    for (;;) {
        bool more = false;
        TRY(sqlGuard(iterCtx, [&] { more = q->executeStep(); }));
        if (!more) return ok();
        Status scanned = ok();
        auto r = sqlGuard(scanCtx, [&] { scanned = scan(*q); });
        if (!r) return r;
        if (!scanned) return scanned;
    }
}

std::string textOrEmpty(const SQLite::Column& col) { return col.isNull() ? std::string() : col.getString(); }

// A NOT NULL text read from an old table: a NULL fails the scan.
std::string requiredText(const SQLite::Column& col) {
    // Throws so that the surrounding sqlGuard reports the row under the scan context.
    if (col.isNull()) throw std::runtime_error(fmt::format("converting NULL to string is unsupported"));
    return col.getString();
}

// The visibility flag must be an INTEGER 0 or 1, with NULL counting as 0 through COALESCE; a
// stored text '1' or a value of 2 fails the whole migration.
Result<std::vector<legacyLibrary>> readLegacyLibraries(Conn& c) {
    std::vector<legacyLibrary> libs;
    auto r = eachRow(c,
                     "SELECT root_path, COALESCE(visible_tag_group_ids, ''), COALESCE(tag_group_visibility_customized, 0) "
                     "FROM libraries ORDER BY id ASC",
                     "query libraries for tag migration", "scan library for tag migration",
                     "iterate libraries for tag migration", [&](SQLite::Statement& q) -> Status {
                         legacyLibrary lib;
                         lib.RootPath = requiredText(q.getColumn(0));
                         lib.VisibleTagGroupIDs = parseInt64IDs(q.getColumn(1).getString());
                         auto flag = q.getColumn(2);
                         if (flag.getType() != SQLite::INTEGER || (flag.getInt64() != 0 && flag.getInt64() != 1)) {
                             throw std::runtime_error(
                                 fmt::format("invalid visibility flag {}", flag.getString()));
                         }
                         lib.VisibilityCustomized = flag.getInt64() == 1;
                         libs.push_back(std::move(lib));
                         return ok();
                     });
    if (!r) return fail(r.error());
    return libs;
}

// The LEFT JOIN gives one row per tag, or one row with NULL tag columns for a group with no tags.
// Ordering by group id keeps each group's rows together, so a new group starts exactly when the id
// changes and later rows add their tag to groups.back().
Result<std::vector<legacyGroup>> readLegacyGroups(Conn& c) {
    std::vector<legacyGroup> groups;
    auto r = eachRow(c,
                     "SELECT g.id, g.name, COALESCE(g.sort_index, 0), g.created_at, g.updated_at, "
                     "t.id, t.name, t.sort_index, t.created_at, t.updated_at "
                     "FROM tag_groups g LEFT JOIN tags t ON t.group_id = g.id "
                     "ORDER BY g.id ASC, t.sort_index ASC, t.id ASC",
                     "query legacy tag groups", "scan legacy tag group row", "iterate legacy tag groups",
                     [&](SQLite::Statement& q) -> Status {
                         int64_t gid = q.getColumn(0).getInt64();
                         if (groups.empty() || groups.back().ID != gid) {
                             legacyGroup g;
                             g.ID = gid;
                             g.Name = requiredText(q.getColumn(1));
                             g.SortIndex = q.getColumn(2).getInt64();
                             g.CreatedAt = requiredText(q.getColumn(3));
                             g.UpdatedAt = requiredText(q.getColumn(4));
                             groups.push_back(std::move(g));
                         }
                         // A tag's NULL text columns are read as empty, whereas a NULL in one of
                         // the group's required texts fails the scan.
                         if (!q.getColumn(5).isNull()) {
                             legacyTag t;
                             t.ID = q.getColumn(5).getInt64();
                             t.Name = textOrEmpty(q.getColumn(6));
                             t.SortIndex = q.getColumn(7).getInt64();
                             t.CreatedAt = textOrEmpty(q.getColumn(8));
                             t.UpdatedAt = textOrEmpty(q.getColumn(9));
                             groups.back().Tags.push_back(std::move(t));
                         }
                         return ok();
                     });
    if (!r) return fail(r.error());
    return groups;
}

// The id comes from the connection's last insert rowid, read right after the exec; zero or a
// negative value counts as a failed insert.
Result<int64_t> insertReturningID(Conn& c, const char* sql, std::string_view insertCtx, std::string_view idCtx,
                                  const std::function<void(SQLite::Statement&)>& bind) {
    auto inserted = sqlGuard(insertCtx, [&] {
        SQLite::Statement q(c.sql(), sql);
        bind(q);
        q.exec();
    });
    if (!inserted) return fail(inserted.error());
    int64_t id = c.sql().getLastInsertRowid();
    if (id <= 0) return fail(wrap(idCtx, Error("no row id")));
    return id;
}

// Each library receives either its visible list (when customized) or every group, plus every group
// already used by a tag on one of its videos. Example: with groups 1 and 2, library B, customized
// with visible ids {2} and holding a video tagged from group 1, receives {1, 2}. Each received
// group is inserted anew for that library with all its tags, and every old assignment is then
// pointed at its library's copies.
Status fanOutGlobalGroups(Conn& c, const std::vector<legacyLibrary>& libs, const std::vector<legacyGroup>& groups) {
    std::map<std::string, std::set<int64_t>> receives;
    for (const auto& lib : libs) {
        auto& set = receives[lib.RootPath];
        if (lib.VisibilityCustomized) {
            set.insert(lib.VisibleTagGroupIDs.begin(), lib.VisibleTagGroupIDs.end());
        } else {
            for (const auto& g : groups) set.insert(g.ID);
        }
    }
    TRY(eachRow(c,
                "SELECT v.library_path, vt.group_id FROM video_tags vt JOIN videos v ON v.unique_code = vt.video_unique_code",
                "query assigned tag groups for migration", "scan assigned tag group for migration",
                "iterate assigned tag groups for migration", [&](SQLite::Statement& q) -> Status {
                    // These paths come from videos, not from libraries. A path with no libraries
                    // row gets a set that the copy loop never visits, so its assignments later
                    // find no copied group and fail the migration.
                    receives[requiredText(q.getColumn(0))].insert(q.getColumn(1).getInt64());
                    return ok();
                }));

    std::map<groupLibraryKey, int64_t> newGroupIDs;
    std::map<tagLibraryKey, int64_t> newTagIDs;
    for (const auto& lib : libs) {
        const auto& set = receives[lib.RootPath];
        for (const auto& g : groups) {
            // A received group brings all its tags, whether used or not.
            if (!set.contains(g.ID)) continue;
            auto gid = insertReturningID(
                c, "INSERT INTO tag_groups_v2 (library_path, name, sort_index, created_at, updated_at) VALUES (?, ?, ?, ?, ?)",
                fmt::format("insert migrated tag group {} for {}", g.Name, lib.RootPath),
                fmt::format("read migrated tag group id for {} in {}", g.Name, lib.RootPath), [&](SQLite::Statement& q) {
                    q.bind(1, lib.RootPath);
                    q.bind(2, g.Name);
                    q.bind(3, g.SortIndex);
                    q.bind(4, g.CreatedAt);
                    q.bind(5, g.UpdatedAt);
                });
            if (!gid) return fail(gid.error());
            // Keyed by old id and library, because the same old group now has one copy per
            // library.
            newGroupIDs[{g.ID, lib.RootPath}] = *gid;
            for (const auto& t : g.Tags) {
                auto tid = insertReturningID(
                    c, "INSERT INTO tags_v2 (group_id, name, sort_index, created_at, updated_at) VALUES (?, ?, ?, ?, ?)",
                    fmt::format("insert migrated tag {} for {}", t.Name, lib.RootPath),
                    fmt::format("read migrated tag id for {} in {}", t.Name, lib.RootPath), [&](SQLite::Statement& q) {
                        q.bind(1, *gid);
                        q.bind(2, t.Name);
                        q.bind(3, t.SortIndex);
                        q.bind(4, t.CreatedAt);
                        q.bind(5, t.UpdatedAt);
                    });
                if (!tid) return fail(tid.error());
                newTagIDs[{t.ID, lib.RootPath}] = *tid;
            }
        }
    }

    // The fields are filled from query columns 0, 1, 4, 5, 2 and 3, in that order.
    struct Assignment {
        std::string code, libraryPath, createdAt, updatedAt;
        int64_t groupID, tagID;
    };
    std::vector<Assignment> assignments;
    // All assignments are read before any insert into video_tags_v2 begins.
    TRY(eachRow(c,
                "SELECT vt.video_unique_code, v.library_path, vt.group_id, vt.tag_id, vt.created_at, vt.updated_at "
                "FROM video_tags vt JOIN videos v ON v.unique_code = vt.video_unique_code",
                "query legacy video tags", "scan legacy video tag row", "iterate legacy video tag rows",
                [&](SQLite::Statement& q) -> Status {
                    assignments.push_back(Assignment{requiredText(q.getColumn(0)), requiredText(q.getColumn(1)),
                                                     requiredText(q.getColumn(4)), requiredText(q.getColumn(5)),
                                                     q.getColumn(2).getInt64(), q.getColumn(3).getInt64()});
                    return ok();
                }));
    for (const auto& a : assignments) {
        auto g = newGroupIDs.find({a.groupID, a.libraryPath});
        // An assignment with no copied group or tag fails the whole migration instead of being
        // dropped.
        if (g == newGroupIDs.end()) {
            return fail(fmt::format("missing migrated tag group {} for library {}", a.groupID, a.libraryPath));
        }
        auto t = newTagIDs.find({a.tagID, a.libraryPath});
        if (t == newTagIDs.end()) {
            return fail(fmt::format("missing migrated tag {} for library {}", a.tagID, a.libraryPath));
        }
        // The new rows get fresh ids; the video code and both timestamps are kept.
        TRY(sqlGuard(fmt::format("insert migrated video tag for {}", a.code), [&] {
            SQLite::Statement q(c.sql(),
                                "INSERT INTO video_tags_v2 (video_unique_code, group_id, tag_id, created_at, updated_at) "
                                "VALUES (?, ?, ?, ?, ?)");
            q.bind(1, a.code);
            q.bind(2, g->second);
            q.bind(3, t->second);
            q.bind(4, a.createdAt);
            q.bind(5, a.updatedAt);
            q.exec();
        }));
    }
    return ok();
}

}  // namespace

// library_path is ensured first so the blank-path count below works on a table that predates the
// column.
Status migrateLibraryScopedTagGroups(Db& db) {
    TRY(ensureColumn(db, "tag_groups", "library_path", "TEXT NOT NULL DEFAULT ''"));
    auto definition = tableSQL(db, "tag_groups");
    if (!definition) return fail(definition.error());
    std::string normalized = normalizeDefinition(*definition);

    auto c = db.conn();
    if (!c) return fail(wrap("count unmigrated tag groups", c.error()));
    auto unmigrated = sqlGuard("count unmigrated tag groups", [&] {
        // TRIM strips spaces, so a path made only of spaces counts as unmigrated, as does NULL.
        return c->sql().execAndGet("SELECT COUNT(*) FROM tag_groups WHERE TRIM(COALESCE(library_path, '')) = ''").getInt64();
    });
    if (!unmigrated) return fail(unmigrated.error());

    // The table counts as already migrated only when its definition carries the library-scoped
    // unique constraint and no group is unscoped; in that case only the name index is ensured.
    if (contains(normalized, "unique(library_path, name)") && *unmigrated == 0) {
        return execWrapped(*c, "CREATE INDEX IF NOT EXISTS idx_tag_groups_library_path ON tag_groups(library_path, name)",
                           "create idx_tag_groups_library_path");
    }

    // Libraries and groups are read before the transaction, on the same connection.
    auto libs = readLegacyLibraries(*c);
    if (!libs) return fail(libs.error());
    auto groups = readLegacyGroups(*c);
    if (!groups) return fail(groups.error());

    return withTx(
        *c,
        [&](Conn& tx) -> Status {
            // Indexes 0, 1 and 2 create tag_groups_v2, tags_v2 and video_tags_v2.
            for (int i = 0; i < 3; ++i) TRY(execWrapped(tx, scopedTagTablesV2SQL(i), "create migrated tag tables"));
            // A single unscoped group sends every group through the fan-out. The read of old
            // groups ignores library_path, so groups that are already scoped are also copied once
            // per receiving library.
            if (*unmigrated > 0) {
                TRY(fanOutGlobalGroups(tx, *libs, *groups));
            } else {
                // Every group is scoped but the table lacks the new constraint. The rows are
                // copied with their ids, so existing references keep pointing at the same rows.
                TRY(execWrapped(tx,
                                "INSERT INTO tag_groups_v2 (id, library_path, name, sort_index, created_at, updated_at) "
                                "SELECT id, library_path, name, sort_index, created_at, updated_at FROM tag_groups",
                                "copy scoped tag groups"));
                TRY(execWrapped(tx,
                                "INSERT INTO tags_v2 (id, group_id, name, sort_index, created_at, updated_at) "
                                "SELECT id, group_id, name, sort_index, created_at, updated_at FROM tags",
                                "copy scoped tags"));
                TRY(execWrapped(tx,
                                "INSERT INTO video_tags_v2 (id, video_unique_code, group_id, tag_id, created_at, updated_at) "
                                "SELECT id, video_unique_code, group_id, tag_id, created_at, updated_at FROM video_tags",
                                "copy scoped video tags"));
            }
            // The old tables are dropped first to free their names for the renames. Dropping a
            // table drops its indexes, so all five indexes are created again on the renamed
            // tables.
            for (const char* stmt : {
                     "DROP TABLE video_tags;",
                     "DROP TABLE tags;",
                     "DROP TABLE tag_groups;",
                     "ALTER TABLE tag_groups_v2 RENAME TO tag_groups;",
                     "ALTER TABLE tags_v2 RENAME TO tags;",
                     "ALTER TABLE video_tags_v2 RENAME TO video_tags;",
                     "CREATE INDEX IF NOT EXISTS idx_tag_groups_library_path ON tag_groups(library_path, name);",
                     "CREATE INDEX IF NOT EXISTS idx_tag_groups_library_sort ON tag_groups(library_path, sort_index, id);",
                     "CREATE INDEX IF NOT EXISTS idx_tags_group_id ON tags(group_id, name);",
                     "CREATE INDEX IF NOT EXISTS idx_tags_group_sort ON tags(group_id, sort_index, id);",
                     "CREATE INDEX IF NOT EXISTS idx_video_tags_video_code ON video_tags(video_unique_code, group_id);",
                 }) {
                TRY(execWrapped(tx, stmt, "finalize library-scoped tag migration"));
            }
            return ok();
        },
        "begin library-scoped tag migration", "commit library-scoped tag migration");
}

#undef TRY

}  // namespace selvane::store
