// The one database fixture of the store tests (and of the handler tests that
// need a library.db): a fresh database file with the real schema, a leased
// connection, and row makers that fill every required column the case does
// not name, so a test writes only the values it checks. Free helpers read
// rows back as text and build files of older shapes for the schema tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "store/db.hpp"
#include "store/schema.hpp"
#include "support/test_util.hpp"

namespace selvane::store::testing {

namespace fs = std::filesystem;

class TempDir {
public:
    std::string file(const std::string& name) const { return (fs::path(dir_.path) / name).string(); }
    const std::string& path() const { return dir_.path; }

private:
    selvane::testing::TempDir dir_{"selvane-db"};
};

using Values = std::map<std::string, std::string>;  // column -> SQL literal

// A quoted SQL text literal.
inline std::string q(const std::string& text) {
    std::string out = "'";
    for (char ch : text) {
        if (ch == '\'') out += '\'';
        out += ch;
    }
    return out + "'";
}

// Runs SQL on a plain connection of its own (fixtures of old shapes).
inline void rawExec(const std::string& path, const std::string& sql) {
    SQLite::Database d(path, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    d.exec("PRAGMA foreign_keys = ON");
    d.exec(sql);
}

// Every row as text ("NULL" for NULL).
inline std::vector<std::vector<std::string>> rows(Db& db, const std::string& sql) {
    auto c = db.conn();
    EXPECT_TRUE(c.has_value());
    std::vector<std::vector<std::string>> out;
    SQLite::Statement st(c->sql(), sql);
    while (st.executeStep()) {
        std::vector<std::string> row;
        for (int i = 0; i < st.getColumnCount(); ++i) {
            row.push_back(st.getColumn(i).isNull() ? "NULL" : st.getColumn(i).getString());
        }
        out.push_back(std::move(row));
    }
    return out;
}

// The first value of the first row; "<none>" without one.
inline std::string one(Db& db, const std::string& sql) {
    auto r = rows(db, sql);
    if (r.empty() || r[0].empty()) return "<none>";
    return r[0][0];
}

inline std::vector<std::string> column(Db& db, const std::string& sql) {
    std::vector<std::string> out;
    for (auto& r : rows(db, sql)) out.push_back(r.at(0));
    return out;
}

// Names of the tables, indexes ... (type) of the schema.
inline std::set<std::string> names(Db& db, const std::string& type) {
    auto v = column(db, "SELECT name FROM sqlite_master WHERE type = '" + type + "' AND name NOT LIKE 'sqlite_%'");
    return {v.begin(), v.end()};
}

// A connection inside an immediate transaction that has written one row
// of table t (v TEXT): it holds the write lock until it commits.
inline Conn connWritingRow(Db& db, const std::string& value) {
    auto c = db.conn();
    if (!c) throw std::runtime_error(c.error().message());
    c->sql().exec("BEGIN IMMEDIATE");
    c->sql().exec("INSERT INTO t (v) VALUES (" + q(value) + ")");
    return std::move(*c);
}

inline DbPtr mustOpen(const std::string& path) {
    auto db = openDatabase(path);
    EXPECT_TRUE(db.has_value()) << (db ? "" : db.error().message());
    return db ? *db : nullptr;
}

// SQL of one videos row (current shape) for files built by hand.
inline std::string videoRow(int id, const std::string& code, const std::string& library, const std::string& path,
                            const std::string& fileCreatedAt = "2024-01-01T00:00:00Z") {
    return "INSERT INTO videos (id, stable_id, unique_code, file_name, current_path, library_path, file_size, "
           "file_created_at, mod_time, duration_seconds, thumbnail_dir, created_at, updated_at, last_seen_at) VALUES (" +
           std::to_string(id) + ", 'stable-" + code + "', '" + code + "', 'f.mp4', '" + path + "', '" + library +
           "', 100, '" + fileCreatedAt + "', '2024-02-02T00:00:00Z', 10, 'd', '2024-01-01T00:00:00Z', "
           "'2024-01-02T00:00:00Z', '2024-01-03T00:00:00Z');";
}

inline std::string libraryRow(int id, const std::string& root) {
    return "INSERT INTO libraries (id, root_path, created_at, updated_at) VALUES (" + std::to_string(id) + ", '" +
           root + "', '2024-01-01T00:00:00Z', '2024-01-05T00:00:00Z');";
}

// A current database file with the subtitle table, closed again.
inline void createCurrent(const std::string& path) {
    auto db = mustOpen(path);
    ASSERT_TRUE(db);
    ASSERT_TRUE(ensureSubtitleSchema(*db));
    db->close();
}

// Output of the sqlite3 command-line shell on the file.
inline std::string sqliteCLI(const std::string& path, const std::string& command) {
    std::string cmd = "sqlite3 '" + path + "' " + command;
    FILE* p = popen(cmd.c_str(), "r");
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    EXPECT_EQ(pclose(p), 0);
    return out;
}

// A fresh library.db with the current schema and one leased connection.
class DatabaseTest : public ::testing::Test {
protected:
    void SetUp() override {
        db = mustOpen(dir.file("library.db"));
        ASSERT_TRUE(db);
        auto lease = db->conn();
        ASSERT_TRUE(lease) << lease.error().message();
        conn.emplace(std::move(*lease));
        // Fixture rows need no durability; keeps the tests quick on a busy disk.
        conn->sql().exec("PRAGMA synchronous = OFF");
    }
    void TearDown() override {
        conn.reset();
        if (db) db->close();
    }

    Conn& c() { return *conn; }

    void exec(const std::string& sql) {
        try {
            c().sql().exec(sql);
        } catch (const std::exception& e) {
            FAIL() << e.what() << " in " << sql;
        }
    }

    std::string one(const std::string& sql) { return testing::one(*db, sql); }

    // A scan_jobs row with every column given or defaulted; returns its id.
    int64_t scanJob(const std::string& lib, const std::string& kind, const std::string& status,
                    const std::string& updatedAt, Values extra = {}) {
        extra["library_path"] = q(lib);
        extra["task_kind"] = q(kind);
        extra["status"] = q(status);
        extra["updated_at"] = q(updatedAt);
        if (!extra.count("message")) extra["message"] = q("m");
        return insert("scan_jobs", extra);
    }

    // Inserts a row; required columns not given get unique filler values.
    int64_t insert(const std::string& table, Values values) {
        for (const auto& col : rows(*db, "PRAGMA table_info(" + table + ")")) {
            const std::string& name = col[1];
            const std::string& type = col[2];
            bool notNull = col[3] == "1";
            bool hasDefault = col[4] != "NULL";
            bool pk = col[5] != "0";
            if (pk || !notNull || hasDefault || values.count(name)) continue;
            ++filler;
            if (type == "INTEGER") values[name] = std::to_string(filler);
            else if (type == "REAL") values[name] = "1.5";
            else if (name.ends_with("_at")) values[name] = q("2024-01-01T00:00:00Z");
            else values[name] = q(fmt::format("{}-{}", name, filler));
        }
        std::string cols, vals;
        for (const auto& [k, v] : values) {
            if (!cols.empty()) {
                cols += ", ";
                vals += ", ";
            }
            cols += k;
            vals += v;
        }
        exec(fmt::format("INSERT INTO {} ({}) VALUES ({})", table, cols, vals));
        return c().sql().getLastInsertRowid();
    }

    int64_t library(const std::string& root, int64_t userID, Values extra = {}) {
        extra["root_path"] = q(root);
        extra["user_id"] = std::to_string(userID);
        if (!extra.count("created_at")) extra["created_at"] = q("2024-01-01T00:00:00Z");
        if (!extra.count("updated_at")) extra["updated_at"] = q("2024-01-01T00:00:00Z");
        return insert("libraries", extra);
    }

    // A video with code VID-<n> (twelve digits) at <root>/<name>.
    int64_t video(const std::string& root, const std::string& name, Values extra = {}) {
        ++videos;
        extra["library_path"] = q(root);
        extra["current_path"] = q(root + "/" + name);
        extra["file_name"] = q(name);
        if (!extra.count("unique_code")) extra["unique_code"] = q(fmt::format("VID-{:012}", videos));
        if (!extra.count("stable_id")) extra["stable_id"] = q(fmt::format("{:064}", videos));
        if (!extra.count("file_size")) extra["file_size"] = "100";
        if (!extra.count("updated_at")) extra["updated_at"] = q(fmt::format("2024-01-01T00:00:{:02}Z", videos % 60));
        return insert("videos", extra);
    }

    // A present video with the given code at <lib>/<name>, times at createdAt,
    // 1280 wide; returns its row id.
    int64_t addVideo(const std::string& code, const std::string& name, const std::string& lib = "/lib",
                     int64_t size = 100, double duration = 60, int64_t height = 720,
                     const std::string& createdAt = "2024-01-01T00:00:00Z", int64_t bitRate = 1000) {
        return insert("videos", {{"stable_id", q("stable-" + code)},
                                 {"unique_code", q(code)},
                                 {"file_name", q(name)},
                                 {"current_path", q(lib + "/" + name)},
                                 {"library_path", q(lib)},
                                 {"file_size", std::to_string(size)},
                                 {"file_created_at", q(createdAt)},
                                 {"mod_time", q(createdAt)},
                                 {"duration_seconds", fmt::format("{}", duration)},
                                 {"bit_rate", std::to_string(bitRate)},
                                 {"width", "1280"},
                                 {"height", std::to_string(height)},
                                 {"thumbnail_dir", q("thumbs")},
                                 {"created_at", q(createdAt)},
                                 {"updated_at", q(createdAt)},
                                 {"last_seen_at", q(createdAt)}});
    }

    void addThumbnail(int64_t videoID, int slot, double second, const std::string& path) {
        insert("thumbnails", {{"video_id", std::to_string(videoID)},
                              {"slot", std::to_string(slot)},
                              {"capture_second", fmt::format("{}", second)},
                              {"relative_path", q(path)},
                              {"created_at", q("2024-01-01T00:00:00Z")},
                              {"updated_at", q("2024-01-01T00:00:00Z")}});
    }

    void quarantine(const std::string& lib, const std::string& path, const std::string& code = "",
                    const std::string& name = "q.mp4", const std::string& updatedAt = "2024-02-01T00:00:00Z",
                    const std::string& lastSeen = "2024-02-01T00:00:00Z") {
        insert("video_quarantines", {{"library_path", q(lib)},
                                     {"current_path", q(path)},
                                     {"unique_code", q(code)},
                                     {"file_name", q(name)},
                                     {"file_size", "5"},
                                     {"created_at", q(updatedAt)},
                                     {"updated_at", q(updatedAt)},
                                     {"last_seen_at", q(lastSeen)}});
    }

    TempDir dir;
    DbPtr db;
    std::optional<Conn> conn;
    int filler = 0;
    int videos = 0;
};

}  // namespace selvane::store::testing
