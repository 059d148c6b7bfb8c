// Persons and faces row writers; see person_publish.hpp.
#include "persons/person_publish.hpp"

#include <algorithm>
#include <filesystem>
#include <set>

#include <fmt/format.h>

#include "core/fs_paths.hpp"
#include "core/text.hpp"
#include "persons/checkpoint_store.hpp"
#include "persons/face_dirs.hpp"
#include "persons/person_merge.hpp"
#include "store/row_reader.hpp"
#include "store/sqlite_retry.hpp"

namespace selvane::persons {

namespace {

// This is the number of keys per IN list, so each lookup binds at most 401 values: the library and
// 400 keys.
constexpr size_t kKeyChunk = 400;

template <class F>
Status retriedTx(store::Db& db, std::string beginContext, std::string commitContext, F&& fn) {
    // The whole transaction, callback included, runs again from the start on each busy or locked
    // failure, with a limit of 8 and 250 ms apart. The callbacks below therefore build all their
    // working state inside themselves.
    return store::retrySQLiteBusyOrLockedWithLimit(8, std::chrono::milliseconds(250), [&]() -> Status {
        return store::withTx(db, fn, beginContext, commitContext);
    });
}

Status exec(store::Conn& c, const std::string& sql, const store::SqlArgs& args, const std::string& context) {
    auto n = store::execChanges(c, sql, args, context);
    if (!n) return fail(n.error());
    return ok();
}

Result<std::map<std::string, int64_t>> loadPersonIDsByKeys(store::Conn& c, std::string_view lib,
                                                            const std::vector<std::string>& keys) {
    std::map<std::string, int64_t> out;
    std::string l(lib);
    std::set<std::string> wanted;
    // Keys are trimmed and deduplicated; when none are left, no query runs.
    for (const auto& k : keys)
        if (!isBlank(k)) wanted.insert(trim(k));
    if (wanted.empty()) return out;
    // Looked up by key (the library's key index), so a video's publish does
    // not read every person of the library.
    std::vector<std::string> list(wanted.begin(), wanted.end());
    for (size_t i = 0; i < list.size(); i += kKeyChunk) {
        std::vector<std::string> chunk(list.begin() + i, list.begin() + std::min(list.size(), i + kKeyChunk));
        auto [in, inArgs] = buildStringInClause(" AND person_key IN ", chunk);
        store::SqlArgs args{l};
        args.insert(args.end(), inArgs.begin(), inArgs.end());
        auto s = store::eachRow(c, "SELECT person_key, id FROM persons WHERE library_path = ? AND person_key <> ''" + in,
                                args,
                                {fmt::format("query progress person ids for {}", l),
                                 fmt::format("scan progress person id for {}", l),
                                 fmt::format("iterate progress person ids for {}", l)},
                                [&](SQLite::Statement& st) -> Status {
                                    std::string k = store::colText(st, 0);
                                    int64_t id = st.getColumn(1).getInt64();
                                    // Only positive ids for keys that were asked for are kept. A
                                    // key with no row is simply absent from the map, and the
                                    // publish callers treat that as an error.
                                    if (id > 0 && wanted.count(k)) out[k] = id;
                                    return ok();
                                });
        if (!s) return fail(s.error());
    }
    return out;
}

Status insertFace(store::Conn& c, std::string_view lib, const AnalyzedFace& f, int64_t personID, const Time& at,
                  const std::string& insertContext) {
    // created_at and updated_at both get the given time, and the embedding is stored as JSON text.
    std::string created = at.rfc3339Nano();
    return exec(c,
                "INSERT INTO faces (person_id, library_path, video_unique_code, sample_time_seconds, face_index, "
                "crop_path, detection_score, quality_score, embedding_json, bbox_x, bbox_y, bbox_size, created_at, "
                "updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                {personID, std::string(lib), f.videoCode, f.sampleTimeSeconds, f.faceIndex, f.cropPath,
                 f.detectionScore, f.qualityScore, jsonText(floatVectorJSON(f.embedding)), f.boundingBoxX,
                 f.boundingBoxY, f.boundingBoxSize, created, created},
                insertContext);
}

std::string labelOrRunning(const PersonClusterRecord& p) {
    std::string label = trim(p.autoLabel);
    // A blank label falls back to the one derived from the running key.
    return label.empty() ? runningPersonAutoLabel(p.personKey) : label;
}

}  // namespace

std::vector<int64_t> compactSortedInt64s(std::vector<int64_t> ids) {
    std::sort(ids.begin(), ids.end());
    std::vector<int64_t> out;
    // Drops ids of 0 or below and drops repeats: {5, 0, 3, 5, -1} gives {3, 5}.
    for (int64_t id : ids)
        if (id > 0 && (out.empty() || out.back() != id)) out.push_back(id);
    return out;
}

// Moves a crop path under the library's face base into its current folder by replacing the first
// folder after the base: <base>/w1/a/b.jpg becomes <base>/current/a/b.jpg. Paths outside the base,
// or with nothing after that first folder, come back only cleaned.
std::string normalizeFaceCropPathForCurrentLibrary(std::string_view libraryPath, std::string_view path) {
    if (isBlank(path)) return "";
    std::string cleaned = cleanSlashPath(trim(path));
    std::string base = faceLibraryBaseRelativeDir(libraryPath) + "/";
    if (!startsWith(cleaned, base)) return cleaned;
    std::string rest = cleaned.substr(base.size());
    auto slash = rest.find('/');
    if (slash == std::string::npos || slash + 1 >= rest.size()) return cleaned;
    return base + "current/" + rest.substr(slash + 1);
}

Status replaceTempStringSet(store::Conn* tx, std::string_view table, const std::vector<std::string>& strings) {
    if (!tx) return fail("missing transaction");
    std::string name = trim(table);
    if (name.empty()) return fail("missing temp table name");
    // Only our two fixed names reach here; quoting keeps any other harmless.
    std::string quoted = "\"" + replaceAll(name, "\"", "\"\"") + "\"";
    // Temp tables belong to the connection. The table is created once and emptied on every call,
    // so values from an earlier call on the same connection never leak in.
    if (auto s = exec(*tx, "CREATE TEMP TABLE IF NOT EXISTS " + quoted + " (value TEXT PRIMARY KEY)", {},
                      "create temp string set");
        !s)
        return s;
    if (auto s = exec(*tx, "DELETE FROM " + quoted, {}, "clear temp string set"); !s) return s;
    // An empty list still leaves the table cleared, so a NOT IN against it matches every row.
    if (strings.empty()) return ok();
    // One statement is prepared and reset after each row. Values are trimmed, blanks are skipped,
    // and repeats are dropped by the primary key with OR IGNORE.
    std::unique_ptr<SQLite::Statement> st;
    try {
        st = std::make_unique<SQLite::Statement>(tx->sql(), "INSERT OR IGNORE INTO " + quoted + " (value) VALUES (?)");
    } catch (const SQLite::Exception& e) {
        return fail(wrap("prepare temp string set insert", store::statementError(*tx, e)));
    }
    for (const auto& s : strings) {
        std::string v = trim(s);
        if (v.empty()) continue;
        try {
            st->bind(1, v);
            st->exec();
            st->reset();
        } catch (const SQLite::Exception& e) {
            return fail(wrap("insert temp string set value", store::statementError(*tx, e)));
        }
    }
    return ok();
}

// Returns the cover path and the manual path to store; a missing person row gives two empties.
Result<std::pair<std::string, std::string>> bestCoverFacePath(store::Conn& c, int64_t personID) {
    auto manual = store::oneValue<std::string>(c, "SELECT manual_cover_face_path FROM persons WHERE id = ?",
                                               {personID}, "query person manual cover face");
    if (!manual) return fail(manual.error());
    if (!*manual) return std::pair<std::string, std::string>();
    std::string m = trim(**manual);
    // A manual cover is kept only while one of the person's faces has exactly that crop path.
    // Otherwise the manual value comes back empty and the best face is used.
    if (!m.empty()) {
        auto match = store::oneInt64(c, "SELECT COUNT(1) FROM faces WHERE person_id = ? AND crop_path = ?",
                                     {personID, m}, "query person manual cover match");
        if (!match) return fail(match.error());
        if (*match > 0) return std::pair<std::string, std::string>(m, m);
    }
    // The best face has the highest quality, then the highest detection score, then the lowest id.
    // A person with no faces gets an empty cover.
    auto best = store::oneValue<std::string>(
        c,
        "SELECT crop_path FROM faces WHERE person_id = ? ORDER BY quality_score DESC, detection_score DESC, id ASC "
        "LIMIT 1",
        {personID}, "query person cover face");
    if (!best) return fail(best.error());
    return std::pair<std::string, std::string>(best->value_or(""), "");
}

Status refreshPersonStatsForPersonIDsWithOptions(store::Conn& c, std::string_view libraryPath,
                                                 std::vector<int64_t> ids, bool restrict, bool refreshCovers) {
    std::string lib(libraryPath);
    // The LEFT JOIN keeps persons with no faces, counted as 0 faces, 0 videos and an average of 0.
    std::string sql =
        "SELECT p.id, COUNT(f.id), COUNT(DISTINCT f.video_unique_code), COALESCE(AVG(f.quality_score), 0) "
        "FROM persons p LEFT JOIN faces f ON f.person_id = p.id WHERE p.library_path = ?";
    store::SqlArgs args{lib};
    // restrict limits the refresh to the given ids, compacted first, and an empty list then does
    // nothing. Without restrict, every person of the library is refreshed.
    if (restrict) {
        ids = compactSortedInt64s(std::move(ids));
        if (ids.empty()) return ok();
        std::vector<std::string> marks(ids.size(), "?");
        sql += " AND p.id IN (" + join(marks, ", ") + ")";
        for (int64_t id : ids) args.emplace_back(id);
    }
    sql += " GROUP BY p.id ORDER BY p.id";
    struct Stats {
        int64_t id, faces, videos;
        double avg;
    };
    // All rows are read before any update, so no update runs while the select is still stepping.
    std::vector<Stats> rows;
    auto s = store::eachRow(c, sql, args, {"query person stats", "scan person stats row", "iterate person stats rows"},
                            [&](SQLite::Statement& st) -> Status {
                                rows.push_back({st.getColumn(0).getInt64(), st.getColumn(1).getInt64(),
                                                st.getColumn(2).getInt64(), st.getColumn(3).getDouble()});
                                return ok();
                            });
    if (!s) return s;
    std::string now = Time::now().rfc3339Nano();
    for (const auto& r : rows) {
        auto label = store::oneValue<std::string>(c, "SELECT auto_label FROM persons WHERE id = ?", {r.id},
                                                  "query person auto label");
        if (!label) return fail(label.error());
        std::string l = trim(label->value_or(""));
        // A blank label becomes one numbered by the row id.
        if (l.empty()) l = fmt::format("人物 #{}", r.id);
        // Without refreshCovers, both cover columns are left as they are.
        if (!refreshCovers) {
            if (auto st = exec(c,
                               "UPDATE persons SET auto_label = ?, face_count = ?, video_count = ?, avg_quality = ?, "
                               "updated_at = ? WHERE id = ?",
                               {l, r.faces, r.videos, r.avg, now, r.id}, "update person stats without cover refresh");
                !st)
                return st;
            continue;
        }
        auto cover = bestCoverFacePath(c, r.id);
        if (!cover) return fail(cover.error());
        if (auto st = exec(c,
                           "UPDATE persons SET auto_label = ?, face_count = ?, video_count = ?, avg_quality = ?, "
                           "cover_face_path = ?, manual_cover_face_path = ?, updated_at = ? WHERE id = ?",
                           {l, r.faces, r.videos, r.avg, cover->first, cover->second, now, r.id},
                           "update person stats");
            !st)
            return st;
    }
    return ok();
}

Status publishLibraryPersonsProgress(store::Db& db, std::string_view libraryPath,
                                     const std::vector<AnalyzedFace>& faces,
                                     const std::vector<PersonClusterRecord>& persons,
                                     const std::vector<std::string>& videoCodes, const Time& at) {
    std::string lib(libraryPath);
    std::vector<std::string> codes = compactSortedStrings(videoCodes);
    // A blank library or an empty list of video codes writes nothing.
    if (isBlank(lib) || codes.empty()) return ok();
    std::string now = at.rfc3339Nano();
    // The upserts, the face replacement and the stats refresh all run inside one transaction.
    return retriedTx(db, "begin person progress publish for " + lib, "commit person progress publish for " + lib,
                     [&](store::Conn& c) -> Status {
        std::vector<std::string> keys;
        for (const auto& p : persons) {
            std::string key = trim(p.personKey);
            if (key.empty()) continue;
            keys.push_back(key);
            std::string manual = trim(p.manualCoverCropPath);
            // The upsert keeps a display name or manual cover already set on the row, and an
            // existing manual cover also stays the cover path. Every other column takes the new
            // values.
            if (auto s = exec(
                    c,
                    "INSERT INTO persons (library_path, person_key, display_name, auto_label, cover_face_path, "
                    "manual_cover_face_path, embedding_center_json, center_weight, face_count, video_count, "
                    "avg_quality, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
                    "ON CONFLICT(library_path, person_key) WHERE person_key <> '' DO UPDATE SET "
                    "display_name = CASE WHEN persons.display_name <> '' THEN persons.display_name ELSE "
                    "excluded.display_name END, auto_label = excluded.auto_label, "
                    "cover_face_path = CASE WHEN persons.manual_cover_face_path <> '' THEN "
                    "persons.manual_cover_face_path ELSE excluded.cover_face_path END, "
                    "manual_cover_face_path = CASE WHEN persons.manual_cover_face_path <> '' THEN "
                    "persons.manual_cover_face_path ELSE excluded.manual_cover_face_path END, "
                    "embedding_center_json = excluded.embedding_center_json, center_weight = excluded.center_weight, "
                    "face_count = excluded.face_count, video_count = excluded.video_count, avg_quality = "
                    "excluded.avg_quality, updated_at = excluded.updated_at",
                    {lib, key, trim(p.displayName), labelOrRunning(p), p.coverCropPath, manual,
                     jsonText(floatVectorJSON(p.embeddingCenter)), p.centerWeight, p.faceCount, p.videoCount,
                     p.averageQuality, now, now},
                    fmt::format("upsert progress person for {}", key));
                !s)
                return s;
        }
        // Ids are read back by key, so existing and newly inserted persons are found the same way.
        auto ids = loadPersonIDsByKeys(c, lib, keys);
        if (!ids) return fail(ids.error());
        auto [in, inArgs] = buildStringInClause(" AND video_unique_code IN ", codes);
        store::SqlArgs args{lib};
        args.insert(args.end(), inArgs.begin(), inArgs.end());
        // Persons that had faces in these videos are collected before the delete. Their counts are
        // then refreshed even when none of the new faces points to them.
        std::vector<int64_t> touched;
        auto s = store::eachRow(c,
                                "SELECT DISTINCT person_id FROM faces WHERE library_path = ? AND person_id > 0" + in,
                                args,
                                {fmt::format("query replaced face person ids for {}", lib),
                                 fmt::format("scan replaced face person id for {}", lib),
                                 fmt::format("iterate replaced face person ids for {}", lib)},
                                [&](SQLite::Statement& st) -> Status {
                                    touched.push_back(st.getColumn(0).getInt64());
                                    return ok();
                                });
        if (!s) return s;
        // Faces of the given videos are replaced, not merged: the rows for those codes go, then
        // the new faces go in.
        if (auto d = exec(c, "DELETE FROM faces WHERE library_path = ?" + in, args,
                          fmt::format("delete progress faces for {}", lib));
            !d)
            return d;
        for (const auto& f : faces) {
            auto it = ids->find(trim(f.personKey));
            // A face whose key was not among the upserted persons fails the whole transaction.
            if (it == ids->end()) return fail(fmt::format("missing progress person mapping for {}", f.personKey));
            if (auto i = insertFace(c, lib, f, it->second, at, fmt::format("insert progress face for {}", lib)); !i)
                return i;
            touched.push_back(it->second);
        }
        // Stats are refreshed only for the touched persons, and covers are left alone.
        return refreshPersonStatsForPersonIDsWithOptions(c, lib, touched, true, false);
    });
}

Status finalizePublishedLibraryPersons(store::Db& db, std::string_view libraryPath, std::string_view currentDir,
                                       std::string_view workDir, const std::vector<std::string>& personKeys,
                                       const std::vector<std::string>& processedCodes) {
    std::string lib(libraryPath);
    std::vector<std::string> keys = compactSortedStrings(personKeys);
    std::vector<std::string> codes = compactSortedStrings(processedCodes);
    // Directories are compared in cleaned "/" form. A blank one stays empty and turns the path
    // rewrite off.
    std::string work = trim(workDir).empty() ? "" : cleanSlashPath(trim(workDir));
    std::string current = trim(currentDir).empty() ? "" : cleanSlashPath(trim(currentDir));
    bool empty = keys.empty() || codes.empty();
    return retriedTx(db, "begin finalize published persons for " + lib,
                     (empty ? "commit empty finalized persons for " : "commit finalized persons for ") + lib,
                     [&](store::Conn& c) -> Status {
        // With no keys or no processed codes, all the library's faces and persons are deleted.
        if (empty) {
            if (auto s = exec(c, "DELETE FROM faces WHERE library_path = ?", {lib},
                              fmt::format("delete finalized faces for {}", lib));
                !s)
                return s;
            return exec(c, "DELETE FROM persons WHERE library_path = ?", {lib},
                        fmt::format("delete finalized persons for {}", lib));
        }
        if (!work.empty() && !current.empty() && work != current) {
            // Both cover columns move from the work folder to the current one: with work T/w1 and
            // current T/c, T/w1/a.jpg becomes T/c/a.jpg. REPLACE changes every occurrence inside a
            // matching value.
            std::string from = work + "/", to = current + "/";
            for (auto [col, what] : {std::pair{"cover_face_path", "finalized person cover"},
                                     std::pair{"manual_cover_face_path", "finalized manual cover"}}) {
                if (auto s = exec(c,
                                  fmt::format("UPDATE persons SET {0} = REPLACE({0}, ?, ?) WHERE library_path = ? "
                                              "AND instr({0}, ?) > 0",
                                              col),
                                  {from, to, lib, from}, fmt::format("rewrite {} paths for {}", what, lib));
                    !s)
                    return s;
            }
        }
        if (auto s = replaceTempStringSet(&c, "temp_finalize_person_video_codes", codes); !s)
            return fail(wrap(fmt::format("stage finalized video codes for {}", lib), s.error()));
        // Faces of videos that were not processed go first, then persons whose keys are not kept,
        // then persons left without any face. A person whose faces all went stale is therefore
        // removed too.
        if (auto s = exec(c,
                          "DELETE FROM faces WHERE library_path = ? AND video_unique_code NOT IN (SELECT value FROM "
                          "temp_finalize_person_video_codes)",
                          {lib}, fmt::format("delete stale finalized faces for {}", lib));
            !s)
            return s;
        if (auto s = replaceTempStringSet(&c, "temp_finalize_person_keys", keys); !s)
            return fail(wrap(fmt::format("stage finalized person keys for {}", lib), s.error()));
        if (auto s = exec(c,
                          "DELETE FROM persons WHERE library_path = ? AND person_key NOT IN (SELECT value FROM "
                          "temp_finalize_person_keys)",
                          {lib}, fmt::format("delete stale finalized persons for {}", lib));
            !s)
            return s;
        if (auto s = exec(c,
                          "DELETE FROM persons WHERE library_path = ? AND NOT EXISTS (SELECT 1 FROM faces f WHERE "
                          "f.person_id = persons.id)",
                          {lib}, fmt::format("delete empty finalized persons for {}", lib));
            !s)
            return s;
        // Stats are refreshed for every person of the library, with covers untouched.
        return refreshPersonStatsForPersonIDsWithOptions(c, lib, {}, false, false);
    });
}

Status persistLibraryPersonsRebuild(store::Db& db, std::string_view libraryPath,
                                    const std::vector<AnalyzedFace>& faces,
                                    const std::vector<PersonClusterRecord>& persons, const Time& at) {
    std::string lib(libraryPath);
    std::string now = at.rfc3339Nano();
    // With no persons or no faces, the rebuild only clears the library.
    bool empty = persons.empty() || faces.empty();
    return retriedTx(db, "begin person rebuild transaction",
                     (empty ? "commit empty person refresh for " : "commit person rebuild for ") + lib,
                     [&](store::Conn& c) -> Status {
        // Names and manual covers are read before the delete, so the rebuild can carry them over
        // by trimmed key.
        std::map<std::string, std::pair<std::string, std::string>> preserved;
        auto s = store::eachRow(
            c, "SELECT person_key, display_name, manual_cover_face_path FROM persons WHERE library_path = ?", {lib},
            {"query preserved persons metadata", "scan preserved persons metadata",
             "iterate preserved persons metadata"},
            [&](SQLite::Statement& st) -> Status {
                std::string k = trim(store::colText(st, 0));
                if (!k.empty()) preserved[k] = {trim(store::colText(st, 1)), trim(store::colText(st, 2))};
                return ok();
            });
        if (!s) return s;
        if (auto d = exec(c, "DELETE FROM faces WHERE library_path = ?", {lib}, fmt::format("delete faces for {}", lib));
            !d)
            return d;
        if (auto d = exec(c, "DELETE FROM persons WHERE library_path = ?", {lib},
                          fmt::format("delete persons for {}", lib));
            !d)
            return d;
        // An empty rebuild ends with the library's faces and persons gone.
        if (empty) return ok();
        std::map<std::string, int64_t> ids;
        for (const auto& p : persons) {
            std::string key = trim(p.personKey);
            std::string name = trim(p.displayName);
            std::string cover = normalizeFaceCropPathForCurrentLibrary(lib, p.coverCropPath);
            std::string manual = normalizeFaceCropPathForCurrentLibrary(lib, p.manualCoverCropPath);
            // A name or manual cover from the rebuild wins; the stored one fills in only when the
            // new one is blank.
            if (auto it = preserved.find(key); it != preserved.end()) {
                if (name.empty()) name = it->second.first;
                if (manual.empty()) manual = normalizeFaceCropPathForCurrentLibrary(lib, it->second.second);
            }
            // The cover column holds the manual path when there is one, else the computed cover.
            if (auto i = exec(c,
                              "INSERT INTO persons (library_path, person_key, display_name, auto_label, "
                              "cover_face_path, manual_cover_face_path, embedding_center_json, center_weight, "
                              "face_count, video_count, avg_quality, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, "
                              "?, ?, ?, ?, ?, ?, ?)",
                              {lib, key, name, labelOrRunning(p), manual.empty() ? cover : manual, manual,
                               jsonText(floatVectorJSON(p.embeddingCenter)), p.centerWeight, p.faceCount,
                               p.videoCount, p.averageQuality, now, now},
                              fmt::format("insert person for {}", key));
                !i)
                return i;
            // The new row id is what maps this key for the faces below.
            ids[key] = c.sql().getLastInsertRowid();
        }
        for (const auto& f : faces) {
            auto it = ids.find(trim(f.personKey));
            // A face whose key has no inserted person fails the rebuild.
            if (it == ids.end()) return fail(fmt::format("missing person mapping for {}", f.personKey));
            if (auto i = insertFace(c, lib, f, it->second, at, fmt::format("insert face for {}", lib)); !i) return i;
        }
        if (auto d = exec(c,
                          "DELETE FROM persons WHERE library_path = ? AND NOT EXISTS (SELECT 1 FROM faces f WHERE "
                          "f.person_id = persons.id)",
                          {lib}, fmt::format("delete empty persons for {}", lib));
            !d)
            return d;
        // This refresh does recompute covers. It also drops any carried-over manual cover that no
        // face of the person has any more.
        return refreshPersonStatsForPersonIDsWithOptions(c, lib, {}, false, true);
    });
}

Status resetLibraryPersonsRebuildState(store::Db& db, const std::string& thumbsDir, std::string_view libraryPath) {
    std::string lib(libraryPath);
    auto s = retriedTx(db, "begin clear persons rebuild state for " + lib,
                       "commit clear persons rebuild state for " + lib, [&](store::Conn& c) -> Status {
        // The four tables are cleared inside one transaction.
        for (auto [table, what] : {std::pair{"faces", "faces"}, std::pair{"persons", "persons"},
                                   std::pair{"persons_video_cache", "persons video cache"},
                                   std::pair{"persons_job_checkpoints", "persons checkpoints"}}) {
            if (auto d = exec(c, fmt::format("DELETE FROM {} WHERE library_path = ?", table), {lib},
                              fmt::format("delete {} for {}", what, lib));
                !d)
                return d;
        }
        return ok();
    });
    if (!s) return s;
    // The face folder is removed only after the commit. If removal fails, the rows are already
    // gone and the error is returned. A folder that does not exist is no error.
    std::error_code ec;
    std::filesystem::remove_all(joinPath(thumbsDir, faceLibraryBaseRelativeDir(lib)), ec);
    if (ec) return fail(wrap(fmt::format("remove persons face dir for {}", lib), Error(ec.message())));
    return ok();
}

}  // namespace selvane::persons
