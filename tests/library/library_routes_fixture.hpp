// Handler tests of the library routes: an application object over a fresh
// database and thumbnails folder, and calls of one handler with a session of
// the given user (0: no session).
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "accounts/request_user.hpp"
#include "app/app.hpp"
#include "http/request.hpp"
#include "store/database_fixture.hpp"
#include "support/route_table_gate.hpp"

namespace selvane::library::testing {

using Handler = void (*)(app::App&, http::Request&, http::ResponseWriter&);

// Points the application object at the fresh test database and a thumbnails folder, and calls one
// handler per request as kUser by default.
class LibraryRoutesTest : public selvane::store::testing::DatabaseTest {
protected:
    // The thumbnails folder is created up front so that handlers which write or delete cover files
    // under it find it existing.
    void SetUp() override {
        DatabaseTest::SetUp();
        app.db = db;
        app.paths.thumbnails = dir.file("thumbnails");
        std::filesystem::create_directories(app.paths.thumbnails);
    }

    // Each call builds a new request with its own session. A userID above 0 attaches an
    // AuthSessionRecord with that id, and 0 or less sends none. The route table gate answers
    // first, for example for a wrong method, and the handler runs only when the gate did not
    // answer.
    http::RecordedResponse call(Handler h, const std::string& method, const std::string& target,
                                const std::string& body = "", int64_t userID = kUser,
                                const std::string& contentType = "application/json") {
        auto r = http::Request::make(method, target, body);
        r.headers.set("Content-Type", contentType);
        if (userID > 0) {
            auto s = std::make_shared<accounts::AuthSessionRecord>();
            s->userID = userID;
            r.session = s;
        }
        http::RecordedResponse w;
        if (!selvane::testing::routeTableAnswers(app, r, w)) h(app, r, w);
        return w;
    }

    // Answers "" when the body is not an object or has no "error" field, so callers compare
    // without checking the shape first. messageOf does the same for "message".
    static std::string errorOf(const http::RecordedResponse& w) {
        auto v = w.jsonBody();
        return v.is_object() && v.as_object().contains("error") ? std::string(v.as_object().at("error").as_string()) : "";
    }
    static std::string messageOf(const http::RecordedResponse& w) {
        auto v = w.jsonBody();
        return v.is_object() && v.as_object().contains("message") ? std::string(v.as_object().at("message").as_string())
                                                                  : "";
    }

    // kUser and kOtherUser are two distinct ids, so the tests can create rows one user must not
    // reach.
    static constexpr int64_t kUser = 7;
    static constexpr int64_t kOtherUser = 8;
    app::App app;
};

}  // namespace selvane::library::testing
