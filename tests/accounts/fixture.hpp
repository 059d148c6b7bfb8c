// Shared set-up of the account tests: an App on port 51345 and a scripted
// central service on loopback that the build settings point at.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>

#include "accounts/loopback_server.hpp"
#include "accounts/sessions.hpp"
#include "app/app.hpp"
#include "core/environ.hpp"

namespace selvane::testing {
using namespace selvane::app;
using namespace selvane::accounts;

// Accepts password "pw" for any name; sessions live until revoked.
struct ScriptedCenter {
    // Guards every field below; the handler takes it only after the body is parsed and keeps it
    // until its response is written.
    std::mutex mu;
    // Filled by login, looked up by session, emptied one token at a time by logout and all at once
    // by revokeAll.
    std::map<std::string, std::pair<int64_t, std::string>> sessions;  // token -> (id, name)
    // Both register and login take ids from here with a pre-increment, so the first id handed out
    // is 42, and registering then signing in gives 42 and then 43.
    int64_t nextID = 41;
    int loginUserID = -1;  // >= 0 forces the user id of the next logins
    // Numbers the login tokens "ct-1", "ct-2" and so on; it is never reset.
    int counter = 0;

    // Every token issued earlier then gets 401 from the session check, as if the service had ended
    // all sessions.
    void revokeAll() {
        std::lock_guard l(mu);
        sessions.clear();
    }

    // The lambda captures this, so the scripted center must outlive any server that runs it.
    http::Handler handler() {
        return [this](http::Request& r, http::ResponseWriter& w) {
            auto parsed = parseJSON(*r.readBody());
            // A body that is not JSON is treated as an empty object, so all three fields stay
            // empty strings.
            json::value doc = parsed ? *parsed : json::value(json::object());
            auto body = JsonFields::of(doc);
            std::string user, pw, token;
            body->get("username", user);
            body->get("password", pw);
            body->get("sessionToken", token);
            std::lock_guard l(mu);
            json::object o;
            if (r.path == "/api/server/login") {
                // Any user name is accepted; only the password is checked.
                if (pw != "pw") return writeErrorMessage(w, 401, "bad");
                token = "ct-" + std::to_string(++counter);
                // With loginUserID at 5, every login reports id 5; otherwise each login gets a new
                // id.
                int64_t id = loginUserID >= 0 ? loginUserID : ++nextID;
                sessions[token] = {id, user};
                o["userId"] = id;
                o["username"] = user;
                o["sessionToken"] = token;
                o["sessionExpiresAt"] = "2099-01-01T00:00:00Z";
                return writeJSON(w, 200, o);
            }
            if (r.path == "/api/server/session") {
                auto it = sessions.find(token);
                if (it == sessions.end()) return writeErrorMessage(w, 401, "gone");
                o["authenticated"] = true;
                o["userId"] = it->second.first;
                o["username"] = it->second.second;
                return writeJSON(w, 200, o);
            }
            // Passwords and duplicates are not checked here.
            if (r.path == "/api/center/register") {
                o["userId"] = ++nextID;
                o["username"] = user;
                return writeJSON(w, 200, o);
            }
            if (r.path == "/api/center/change-password") return writeJSON(w, 200, json::object{{"ok", true}});
            if (r.path == "/api/server/logout") {
                // Erasing an unknown token changes nothing and still answers 200.
                sessions.erase(token);
                return writeJSON(w, 200, json::object{{"ok", true}});
            }
            writeErrorMessage(w, 404, "no");
        };
    }
};

class CenterTest : public ::testing::Test {
protected:
    // The port also names the session cookie that run() sends.
    void SetUp() override {
        app.info.port = 51345;
        app.info.centerNodeID = "edge-test";
        // Clears any clock offset a previous test left behind.
        accounts::setAuthClockOffsetForTests({});
        envSet("SELVANE_SERVER_VERSION", "1.10.1");
        // The server is started first because its URL holds the port the system picked when it
        // bound.
        fake = std::make_unique<LoopbackServer>(scripted.handler());
        envSet("SELVANE_CENTER_BASE_URL", fake->url());
    }
    void TearDown() override {
        accounts::setAuthClockOffsetForTests({});
        envUnset("SELVANE_CENTER_BASE_URL");
        envUnset("SELVANE_SERVER_VERSION");
    }

    // Runs a handler on a fresh request; cookie is the session cookie value.
    http::RecordedResponse run(const http::Handler& h, std::string method, std::string target, std::string body = "",
                         std::string cookie = "") {
        http::Request r = http::Request::make(std::move(method), std::move(target), std::move(body));
        // The cookie name ends in the port set in SetUp; changing one means changing the other.
        if (!cookie.empty()) r.headers.insert(http::field::cookie, "selvane_session_51345=" + cookie);
        http::RecordedResponse w;
        h(r, w);
        return w;
    }

    // A response may set several cookies, so every Set-Cookie value is kept, in header order.
    static std::vector<std::string> setCookies(const http::RecordedResponse& w) {
        std::vector<std::string> out;
        for (const auto& f : w.headers) {
            if (f.name() == http::field::set_cookie) out.emplace_back(f.value());
        }
        return out;
    }

    App app;
    ScriptedCenter scripted;
    // Declared after scripted, so it is destroyed first and stops calling scripted's handler
    // before scripted goes away.
    std::unique_ptr<LoopbackServer> fake;
};

}  // namespace selvane::testing
