// A temporary database and thumbnails folder behind an application object,
// and calls of one handler as a given user, for the handler tests of this
// folder. Rows come from the store fixture's makers.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "accounts/request_user.hpp"
#include "app/app.hpp"
#include "core/log.hpp"
#include "http/request.hpp"
#include "library/heartbeat_queue.hpp"
#include "store/database_fixture.hpp"
#include "support/route_table_gate.hpp"

namespace selvane::library::testing {

using Handler = void (*)(app::App&, http::Request&, http::ResponseWriter&);

class RouteTest : public store::testing::DatabaseTest {
protected:
    void SetUp() override {
        DatabaseTest::SetUp();
        app.db = db;
        app.paths.thumbnails = thumbs.path;
        app.heartbeats = std::make_shared<PlaybackHeartbeatQueue>(*db);
        removeObserver = addLogObserver([this](const std::string& line) {
            std::lock_guard lock(logMu);
            logLines.push_back(line);
        });
    }
    void TearDown() override {
        app.heartbeats.reset();
        removeObserver();
        DatabaseTest::TearDown();
    }

    http::RecordedResponse call(Handler h, const std::string& method, const std::string& target,
                                const std::string& body = "", int64_t userID = 7) {
        auto r = http::Request::make(method, target, body);
        if (userID > 0) {
            auto s = std::make_shared<accounts::AuthSessionRecord>();
            s->userID = userID;
            r.session = s;
        }
        http::RecordedResponse w;
        if (!selvane::testing::routeTableAnswers(app, r, w)) h(app, r, w);
        return w;
    }

    static std::string errorOf(const http::RecordedResponse& w) {
        json::value v = w.jsonBody();
        const auto& o = v.as_object();
        return o.contains("error") ? std::string(o.at("error").as_string()) : "<no error>";
    }

    bool logged(const std::string& line) {
        std::lock_guard lock(logMu);
        for (const auto& l : logLines) {
            if (l == line) return true;
        }
        return false;
    }

    // Waits (without a time limit of its own beyond a generous guard) until
    // pred holds; false when it never did.
    static bool eventually(const std::function<bool()>& pred) {
        for (int i = 0; i < 2000; ++i) {
            if (pred()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return pred();
    }

    selvane::testing::TempDir thumbs{"selvane-thumbs"};
    app::App app;
    std::function<void()> removeObserver;
    std::mutex logMu;
    std::vector<std::string> logLines;
};

}  // namespace selvane::library::testing
