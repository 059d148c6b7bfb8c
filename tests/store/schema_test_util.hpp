// Temporary database files and small query helpers for the store tests.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "store/db.hpp"
#include "store/schema.hpp"
#include "support/test_util.hpp"

namespace schema_test {

namespace fs = std::filesystem;

// Creates the directory through the shared test TempDir; file() only joins a name under it and
// does not create the file.
class TempDir {
public:
    std::string file(const std::string& name) const { return (fs::path(dir_.path) / name).string(); }
    const std::string& path() const { return dir_.path; }

private:
    selvane::testing::TempDir dir_{"selvane-db"};
};

// Runs SQL on a plain connection of its own (fixtures of old shapes).
inline void rawExec(const std::string& path, const std::string& sql) {
    // A separate plain connection that bypasses the store's open path, so fixtures can build older
    // or conflicting shapes before the store sees the file.
    SQLite::Database d(path, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    // Foreign keys are enforced here too, so fixture rows must reference rows that exist.
    d.exec("PRAGMA foreign_keys = ON");
    d.exec(sql);
}

// Leases a pool connection and renders every column as text. NULL becomes the literal "NULL", so
// it cannot be told apart from a stored string "NULL".
inline std::vector<std::vector<std::string>> rows(selvane::store::Db& db, const std::string& sql) {
    auto c = db.conn();
    EXPECT_TRUE(c.has_value());
    std::vector<std::vector<std::string>> out;
    SQLite::Statement q(c->sql(), sql);
    while (q.executeStep()) {
        std::vector<std::string> row;
        for (int i = 0; i < q.getColumnCount(); ++i) {
            row.push_back(q.getColumn(i).isNull() ? "NULL" : q.getColumn(i).getString());
        }
        out.push_back(std::move(row));
    }
    return out;
}

inline std::string one(selvane::store::Db& db, const std::string& sql) {
    auto r = rows(db, sql);
    if (r.empty() || r[0].empty()) return "<none>";
    return r[0][0];
}

inline std::vector<std::string> column(selvane::store::Db& db, const std::string& sql) {
    std::vector<std::string> out;
    for (auto& r : rows(db, sql)) out.push_back(r.at(0));
    return out;
}

inline std::set<std::string> names(selvane::store::Db& db, const std::string& type) {
    // The type is pasted into the SQL unquoted. The LIKE excludes SQLite's internal objects such
    // as autoindexes and sqlite_sequence, though its '_' also matches any single character.
    auto v = column(db, "SELECT name FROM sqlite_master WHERE type = '" + type + "' AND name NOT LIKE 'sqlite_%'");
    // Turned into a set, so creation order and duplicates are ignored in comparisons.
    return {v.begin(), v.end()};
}

inline selvane::store::DbPtr mustOpen(const std::string& path) {
    auto db = selvane::store::openDatabase(path);
    // Records a non-fatal failure carrying the error text, and returns nullptr so the caller's
    // ASSERT_TRUE can stop the test.
    EXPECT_TRUE(db.has_value()) << (db ? "" : db.error().message());
    return db ? *db : nullptr;
}

}  // namespace schema_test

namespace schema_test {

// SQL of one videos row (current shape) for fixtures.
inline std::string videoRow(int id, const std::string& code, const std::string& library, const std::string& path,
                            const std::string& fileCreatedAt = "2024-01-01T00:00:00Z") {
    // The arguments are spliced into the SQL without escaping, so none may contain a single quote.
    // For example, videoRow(1, "VID-1", ...) writes stable_id 'stable-VID-1' and unique_code
    // 'VID-1'.
    return "INSERT INTO videos (id, stable_id, unique_code, file_name, current_path, library_path, file_size, "
           "file_created_at, mod_time, duration_seconds, thumbnail_dir, created_at, updated_at, last_seen_at) VALUES (" +
           std::to_string(id) + ", 'stable-" + code + "', '" + code + "', 'f.mp4', '" + path + "', '" + library +
           "', 100, '" + fileCreatedAt + "', '2024-02-02T00:00:00Z', 10, 'd', '2024-01-01T00:00:00Z', "
           "'2024-01-02T00:00:00Z', '2024-01-03T00:00:00Z');";
}

inline std::string libraryRow(int id, const std::string& root) {
    // Fills only the required columns; every other libraries column keeps its schema default.
    return "INSERT INTO libraries (id, root_path, created_at, updated_at) VALUES (" + std::to_string(id) + ", '" +
           root + "', '2024-01-01T00:00:00Z', '2024-01-05T00:00:00Z');";
}

// A current database file with the subtitle table, closed again.
inline void createCurrent(const std::string& path) {
    auto db = mustOpen(path);
    ASSERT_TRUE(db);
    ASSERT_TRUE(selvane::store::ensureSubtitleSchema(*db));
    db->close();
}

inline std::string sqliteCLI(const std::string& path, const std::string& command) {
    // The path is single-quoted for the shell while the command is appended bare, so ".schema"
    // reaches sqlite3 as one argument.
    std::string cmd = "sqlite3 '" + path + "' " + command;
    FILE* p = popen(cmd.c_str(), "r");
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    // pclose returns the command's exit status, so a failing sqlite3 run marks the test failed.
    EXPECT_EQ(pclose(p), 0);
    return out;
}

}  // namespace schema_test
