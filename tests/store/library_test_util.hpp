// Fixture for the library store tests: a fresh database file and row makers
// that fill every required column, so a test names only what it checks.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>

#include <fmt/format.h>

#include "store/db.hpp"
#include "store/schema.hpp"
#include "store/schema_test_util.hpp"

namespace library_test {

using Values = std::map<std::string, std::string>;  // column -> SQL literal

// Makes an SQL string literal by doubling each single quote; for example it's becomes 'it''s'.
inline std::string q(const std::string& text) {
    std::string out = "'";
    for (char ch : text) {
        if (ch == '\'') out += '\'';
        out += ch;
    }
    return out + "'";
}

// Each test gets a new database file in a temporary directory, plus one connection held for the
// whole test.
class LibraryDbTest : public ::testing::Test {
protected:
    void SetUp() override {
        db = schema_test::mustOpen(dir.file("library.db"));
        ASSERT_TRUE(db);
        auto c = db->conn();
        ASSERT_TRUE(c);
        conn.emplace(std::move(*c));
    }
    void TearDown() override {
        // The held connection is released before the database is closed.
        conn.reset();
        if (db) db->close();
    }

    selvane::store::Conn& c() { return *conn; }

    // Inserts a row; required columns not given get unique filler values.
    int64_t insert(const std::string& table, Values values) {
        // Reads the table's columns; in each row, index 1 is the name, 2 the type, 3 notnull, 4
        // the default and 5 the primary-key flag.
        auto info = schema_test::rows(*db, "PRAGMA table_info(" + table + ")");
        for (const auto& col : info) {
            const std::string& name = col[1];
            const std::string& type = col[2];
            bool notNull = col[3] == "1";
            // A column without a default comes back from this query as the text NULL.
            bool hasDefault = col[4] != "NULL";
            bool pk = col[5] != "0";
            if (pk || !notNull || hasDefault || values.count(name)) continue;
            // The counter grows for every filled column, so values differ across rows and pass
            // unique constraints; for example, a required text column title filled on the third
            // fill reads 'title-3'.
            ++filler;
            if (type == "INTEGER") values[name] = std::to_string(filler);
            else if (type == "REAL") values[name] = "1.5";
            else if (name.ends_with("_at")) values[name] = q("2024-01-01T00:00:00Z");
            else values[name] = q(fmt::format("{}-{}", name, filler));
        }
        std::string cols, vals;
        // The map is sorted by column name, and names and values are joined in that same order, so
        // they line up.
        for (const auto& [k, v] : values) {
            if (!cols.empty()) {
                cols += ", ";
                vals += ", ";
            }
            cols += k;
            vals += v;
        }
        // The insert uses a separate pool connection, not the held one.
        auto w = db->conn();
        EXPECT_TRUE(w);
        w->sql().exec(fmt::format("INSERT INTO {} ({}) VALUES ({})", table, cols, vals));
        return w->sql().getLastInsertRowid();
    }

    int64_t library(const std::string& root, int64_t userID, Values extra = {}) {
        // Root and user are always overwritten, even if given in extra.
        extra["root_path"] = q(root);
        extra["user_id"] = std::to_string(userID);
        if (!extra.count("created_at")) extra["created_at"] = q("2024-01-01T00:00:00Z");
        if (!extra.count("updated_at")) extra["updated_at"] = q("2024-01-01T00:00:00Z");
        return insert("libraries", extra);
    }

    // A video with code VID-<n> at <root>/<name>.
    int64_t video(const std::string& root, const std::string& name, Values extra = {}) {
        ++videos;
        extra["library_path"] = q(root);
        extra["current_path"] = q(root + "/" + name);
        extra["file_name"] = q(name);
        // The per-fixture count is zero-padded, so the first video's code is VID-000000000001.
        if (!extra.count("unique_code")) extra["unique_code"] = q(fmt::format("VID-{:012}", videos));
        if (!extra.count("stable_id")) extra["stable_id"] = q(fmt::format("{:064}", videos));
        if (!extra.count("file_size")) extra["file_size"] = "100";
        // The seconds are taken modulo 60, so videos made later get later updated_at values until
        // the count wraps at 60.
        if (!extra.count("updated_at")) extra["updated_at"] = q(fmt::format("2024-01-01T00:00:{:02}Z", videos % 60));
        return insert("videos", extra);
    }

    std::string one(const std::string& sql) { return schema_test::one(*db, sql); }

    schema_test::TempDir dir;
    selvane::store::DbPtr db;
    std::optional<selvane::store::Conn> conn;
    int filler = 0;
    int videos = 0;
};

}  // namespace library_test
