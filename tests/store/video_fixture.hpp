// A temporary database with the real schema and helpers that insert
// fixture rows with plain SQL.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "store/db.hpp"
#include "store/schema.hpp"
#include "support/test_util.hpp"

namespace selvane::store::testing {

// Each test gets a fresh database file in its own temporary directory, opened in SetUp with one
// connection that the helpers write through and that TearDown releases before the database is
// closed.
class VideoDbTest : public ::testing::Test {
protected:
    // A failed ASSERT returns from SetUp at once and leaves conn_ empty; gtest then skips the test
    // body.
    void SetUp() override {
        // dir_ is already set here because members are initialised in declaration order, tmp_
        // before dir_.
        auto db = openDatabase((dir_ / "library.db").string());
        ASSERT_TRUE(db) << db.error().message();
        db_ = *db;
        auto c = db_->conn();
        ASSERT_TRUE(c) << c.error().message();
        // The connection is moved into the optional so the fixture owns it until TearDown.
        conn_.emplace(std::move(*c));
        // Fixture rows need no durability; keeps the tests quick on a busy disk.
        conn_->sql().exec("PRAGMA synchronous = OFF");
    }
    void TearDown() override {
        // The connection is dropped before the database it came from is closed.
        conn_.reset();
        if (db_) db_->close();
    }

    // Valid only after SetUp succeeded; it dereferences conn_ unchecked.
    Conn& c() { return *conn_; }
    // Turns a thrown exception into a test failure that names the statement; FAIL returns only
    // from exec, so the calling test keeps running.
    void exec(const std::string& sql) {
        try {
            c().sql().exec(sql);
        } catch (const std::exception& e) {
            FAIL() << e.what() << " in " << sql;
        }
    }

    // Inserts a present video; returns its row id.
    int64_t addVideo(const std::string& code, const std::string& name, const std::string& lib = "/lib",
                     int64_t size = 100, double duration = 60, int64_t height = 720,
                     const std::string& createdAt = "2024-01-01T00:00:00Z", int64_t bitRate = 1000) {
        // Width is fixed at 1280 and thumbnail_dir at 'thumbs'; createdAt fills file_created_at,
        // mod_time, created_at, updated_at and last_seen_at alike.
        auto st = std::make_unique<SQLite::Statement>(
            c().sql(),
            "INSERT INTO videos(stable_id, unique_code, file_name, current_path, library_path, file_size, "
            "file_created_at, mod_time, duration_seconds, bit_rate, width, height, thumbnail_dir, created_at, "
            "updated_at, last_seen_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 1280, ?, 'thumbs', ?, ?, ?)");
        // The stable id is derived from the code, so "VID-1" gives "stable-VID-1".
        st->bind(1, "stable-" + code);
        st->bind(2, code);
        st->bind(3, name);
        // The current path joins library and name, so the defaults give "/lib/one.mp4".
        st->bind(4, lib + "/" + name);
        st->bind(5, lib);
        st->bind(6, static_cast<int64_t>(size));
        st->bind(7, createdAt);
        st->bind(8, createdAt);
        st->bind(9, duration);
        st->bind(10, static_cast<int64_t>(bitRate));
        st->bind(11, static_cast<int64_t>(height));
        st->bind(12, createdAt);
        st->bind(13, createdAt);
        st->bind(14, createdAt);
        st->exec();
        // The row id of the last insert on this connection, which is the row just written.
        return c().sql().getLastInsertRowid();
    }
    void addThumbnail(int64_t videoID, int slot, double second, const std::string& path) {
        SQLite::Statement st(c().sql(),
                             "INSERT INTO thumbnails(video_id, slot, capture_second, relative_path, created_at, "
                             "updated_at) VALUES (?, ?, ?, ?, '2024-01-01T00:00:00Z', '2024-01-01T00:00:00Z')");
        st.bind(1, static_cast<int64_t>(videoID));
        st.bind(2, slot);
        st.bind(3, second);
        st.bind(4, path);
        st.exec();
    }
    // The file size is fixed at 5 and updatedAt fills both created_at and updated_at; an empty
    // code is the default.
    void quarantine(const std::string& lib, const std::string& path, const std::string& code = "",
                    const std::string& name = "q.mp4", const std::string& updatedAt = "2024-02-01T00:00:00Z",
                    const std::string& lastSeen = "2024-02-01T00:00:00Z") {
        SQLite::Statement st(c().sql(),
                             "INSERT INTO video_quarantines(library_path, current_path, unique_code, file_name, "
                             "file_size, created_at, updated_at, last_seen_at) VALUES (?, ?, ?, ?, 5, ?, ?, ?)");
        st.bind(1, lib);
        st.bind(2, path);
        st.bind(3, code);
        st.bind(4, name);
        st.bind(5, updatedAt);
        st.bind(6, updatedAt);
        st.bind(7, lastSeen);
        st.exec();
    }

    // Declared first, so it is built before dir_ and destroyed after db_ and conn_.
    selvane::testing::TempDir tmp_{"selvane-video"};
    std::filesystem::path dir_{tmp_.path};
    DbPtr db_;
    // Optional so the connection can be created after the database opens and reset before it
    // closes.
    std::optional<Conn> conn_;
};

}  // namespace selvane::store::testing
