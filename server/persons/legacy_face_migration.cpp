// The legacy face artifact migration; see legacy_face_migration.hpp.
#include "persons/legacy_face_migration.hpp"

#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "core/fs_paths.hpp"
#include "core/text.hpp"
#include "store/row_reader.hpp"

namespace selvane::persons {

namespace fs = std::filesystem;

namespace {

// Builds an Error whose text is "path: system message" and carries the error code's numeric value
// as its errno.
Error fsErr(const std::error_code& ec, const std::string& path) {
    Error e(fmt::format("{}: {}", path, ec.message()));
    e.setErrno(ec.value());
    return e;
}

}  // namespace

Result<bool> tableColumnExists(store::Conn& c, std::string_view table, std::string_view column) {
    bool found = false;
    std::string t(table);
    // Table names come only from the fixed list below.
    auto s = store::eachRow(c, fmt::format("PRAGMA table_info(\"{}\")", replaceAll(t, "\"", "\"\"")), {},
                            {fmt::format("inspect {} columns", t), fmt::format("scan {} column info", t),
                             fmt::format("iterate {} column info", t)},
                            [&](SQLite::Statement& st) -> Status {
                                // Column 1 of a table_info row is the column name.
                                if (equalFold(trim(store::colText(st, 1)), trim(column))) found = true;
                                return ok();
                            });
    if (!s) return fail(s.error());
    return found;
}

// Rewrites one path column from the old prefix to the new one, doing nothing when the column is
// absent from this database's schema.
Status migrateLegacyFacePathColumn(store::Conn& c, std::string_view table, std::string_view column) {
    auto exists = tableColumnExists(c, table, column);
    if (!exists) return fail(exists.error());
    if (!*exists) return ok();
    // Only the exact value 'faces2' or values starting with 'faces2/' match, so 'faces20/x' is
    // left alone. substr(...,7) keeps everything from the slash on: 'faces2/a/b.jpg' becomes
    // 'faces' || '/a/b.jpg' = 'faces/a/b.jpg'.
    auto n = store::execChanges(
        c,
        fmt::format("UPDATE {0} SET {1} = CASE WHEN {1} = 'faces2' THEN 'faces' ELSE 'faces' || substr({1}, 7) END "
                    "WHERE {1} = 'faces2' OR {1} LIKE 'faces2/%'",
                    table, column),
        {}, fmt::format("rewrite {}.{} legacy face paths", table, column));
    if (!n) return fail(n.error());
    return ok();
}

// Every rewrite runs inside one transaction, and the first failing step returns before the commit.
// Rows without the old prefix are untouched, so a rerun changes nothing.
Status migrateLegacyFacePathsInDatabase(store::Db& db) {
    return store::withTx(
        db,
        [&](store::Conn& c) -> Status {
            for (auto [table, column] : {std::pair{"persons", "cover_face_path"},
                                         std::pair{"persons", "manual_cover_face_path"},
                                         std::pair{"faces", "crop_path"},
                                         std::pair{"persons_job_checkpoints", "work_relative_dir"}}) {
                // These columns are checked for existence first. The JSON tables below are updated
                // without that check.
                if (auto s = migrateLegacyFacePathColumn(c, table, column); !s) return s;
            }
            // Plain text REPLACE changes every occurrence of 'faces2/' anywhere in the JSON text,
            // not just at the start of a path value.
            auto a = store::execChanges(c,
                                        "UPDATE persons_job_checkpoints SET persons_state_json = "
                                        "REPLACE(persons_state_json, 'faces2/', 'faces/') WHERE "
                                        "instr(persons_state_json, 'faces2/') > 0",
                                        {}, "rewrite persons checkpoint crop paths");
            if (!a) return fail(a.error());
            auto kept = store::execChanges(c,
                                           "UPDATE persons_job_checkpoint_persons SET person_json = "
                                           "REPLACE(person_json, 'faces2/', 'faces/') WHERE "
                                           "instr(person_json, 'faces2/') > 0",
                                           {}, "rewrite persons checkpoint crop paths");
            if (!kept) return fail(kept.error());
            auto b = store::execChanges(c,
                                        "UPDATE persons_video_cache SET faces_json = REPLACE(faces_json, 'faces2/', "
                                        "'faces/') WHERE instr(faces_json, 'faces2/') > 0",
                                        {}, "rewrite persons video cache crop paths");
            if (!b) return fail(b.error());
            return ok();
        },
        "begin face path migration", "commit face path migration");
}

// symlink_status does not follow links, so a symlinked source counts as "not a directory".
// Symlinks inside the tree are moved or deleted like files, not followed. A missing source is a
// no-op.
Status mergeDirectoryTree(const std::string& source, const std::string& target) {
    std::error_code ec;
    auto st = fs::symlink_status(source, ec);
    if (ec) {
        if (ec == std::errc::no_such_file_or_directory) return ok();
        return fail(fsErr(ec, source));
    }
    if (!fs::is_directory(st)) return fail(fmt::format("source is not a directory: {}", source));
    auto tst = fs::symlink_status(target, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) return fail(fsErr(ec, target));
    // When the target does not exist yet, one rename moves the whole tree at once.
    if (!fs::exists(tst)) {
        ec.clear();
        fs::rename(source, target, ec);
        if (ec) return fail(fsErr(ec, source));
        return ok();
    }
    auto names = readDirNames(source);
    if (!names) return fail(names.error());
    // The target exists, so each entry is merged one at a time.
    if (auto s = mkdirAll(target, 0755); !s) return s;
    for (const auto& name : *names) {
        std::string from = joinPath(source, name), to = joinPath(target, name);
        ec.clear();
        auto est = fs::symlink_status(from, ec);
        if (ec) return fail(fsErr(ec, from));
        // Subdirectories recurse, and each one removes its own source directory when it finishes.
        if (fs::is_directory(est)) {
            if (auto s = mergeDirectoryTree(from, to); !s) return s;
            continue;
        }
        auto tt = fs::symlink_status(to, ec);
        if (ec && ec != std::errc::no_such_file_or_directory) return fail(fsErr(ec, to));
        ec.clear();
        // A file the target lacks is moved in. When the target already has that name, the target
        // copy wins and the source copy is deleted.
        if (!fs::exists(tt)) {
            fs::rename(from, to, ec);
            if (ec) return fail(fsErr(ec, from));
        } else {
            fs::remove(from, ec);
            if (ec && ec != std::errc::no_such_file_or_directory) return fail(fsErr(ec, from));
        }
    }
    // The emptied source is removed last. "Not empty" is tolerated, which leaves behind any
    // entries that remain.
    ec.clear();
    fs::remove(source, ec);
    if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::directory_not_empty)
        return fail(fsErr(ec, source));
    return ok();
}

// Merges thumbsDir/faces2 into thumbsDir/faces. When no legacy directory exists, this succeeds
// without doing anything.
Status migrateLegacyFaceDirectories(const std::string& thumbsDir) {
    std::string source = joinPath(thumbsDir, "faces2"), target = joinPath(thumbsDir, "faces");
    std::error_code ec;
    auto st = fs::symlink_status(source, ec);
    if (ec) {
        if (ec == std::errc::no_such_file_or_directory) return ok();
        return fail(wrap("inspect legacy face dir", fsErr(ec, source)));
    }
    if (!fs::exists(st)) return ok();
    if (auto s = mergeDirectoryTree(source, target); !s) return fail(wrap("migrate legacy face dir", s.error()));
    return ok();
}

// The database runs first, so a failed transaction leaves the folders untouched. If the folder
// merge then fails, a rerun finds no old paths in the database and resumes the merge from whatever
// is left in faces2.
Status migrateLegacyFaceArtifacts(store::Db& db, const std::string& thumbsDir) {
    if (auto s = migrateLegacyFacePathsInDatabase(db); !s) return s;
    return migrateLegacyFaceDirectories(thumbsDir);
}

}  // namespace selvane::persons
