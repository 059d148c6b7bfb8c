/*
 * Tests launch handling: flag parsing in one- and two-dash forms, the usage text, the hidden and
 * open-browser decision, autostart actions, the desktop launch error, and detection of what
 * already holds the port. For detection, a StubServer listens on loopback and answers each request
 * path with a canned status, headers and body, so detectLaunchConflict can be pointed at healthy,
 * broken or foreign replies. Kind 2 is what a free port or a failing /healthz yields; kind 1 is
 * what the other replies yield.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <thread>

#include "app/launch.hpp"
#include "core/log.hpp"
#include "support/test_util.hpp"

using namespace selvane;
using namespace selvane::app;

namespace {

// Cases that pass no host or port expect these values back.
LaunchFlags defaults() {
    LaunchFlags d;
    d.host = "0.0.0.0";
    d.port = 51345;
    return d;
}

// A loopback HTTP stub: path -> raw reply after the status line.
class StubServer {
public:
    // The port is known before the accept thread starts, so port() is valid right after
    // construction.
    explicit StubServer(std::map<std::string, std::string> replies) : replies_(std::move(replies)) {
        fd_ = selvane::testing::listenLoopback(&port_, 16);
        thread_ = std::thread([this] { loop(); });
    }
    // shutdown and close make a blocked accept fail, so loop returns; join must come last or it
    // could wait forever.
    ~StubServer() {
        stop_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        thread_.join();
    }
    int port() const { return port_; }

private:
    // Serves one request per connection: reads the headers, takes the path from the request line,
    // picks a reply (404 if none), and writes the status line, Content-Length and Connection:
    // close before the body.
    void loop() {
        while (!stop_) {
            int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0) return;
            std::string req;
            char buf[2048];
            // Stops at the blank line ending the headers, or on EOF or a read error; a request
            // body is never read.
            while (req.find("\r\n\r\n") == std::string::npos) {
                ssize_t n = ::read(c, buf, sizeof buf);
                if (n <= 0) break;
                req.append(buf, static_cast<size_t>(n));
            }
            auto sp1 = req.find(' ');
            auto sp2 = req.find(' ', sp1 + 1);
            // For "GET /healthz HTTP/1.1", sp1 is 3 and sp2 is 12, so the substring is 8
            // characters: /healthz.
            std::string path = sp1 == std::string::npos ? "" : req.substr(sp1 + 1, sp2 - sp1 - 1);
            auto it = replies_.find(path);
            std::string reply = it != replies_.end() ? it->second : "404 Not Found\r\n\r\n404 page not found";
            // Only the first {PORT} is replaced; 6 is the placeholder's length.
            if (auto at = reply.find("{PORT}"); at != std::string::npos) reply.replace(at, 6, std::to_string(port_));
            // Every reply must contain a blank line: the part before it becomes the status line
            // plus any extra headers, and the rest is the body.
            std::string head = reply.substr(0, reply.find("\r\n\r\n"));
            std::string body = reply.substr(reply.find("\r\n\r\n") + 4);
            std::string out = "HTTP/1.1 " + head + "\r\nContent-Length: " + std::to_string(body.size()) +
                              "\r\nConnection: close\r\n\r\n" + body;
            [[maybe_unused]] auto w = ::write(c, out.data(), out.size());
            ::close(c);
        }
    }
    std::map<std::string, std::string> replies_;
    int fd_ = -1;
    int port_ = 0;
    // Written by the destructor's thread and read by the accept loop, hence atomic.
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace

TEST(LaunchFlags, Parse) {
    struct Case {
        std::vector<std::string> args;
        FlagParse::Outcome outcome;
        std::string host;
        int64_t port;
        std::string error;
    };
    using O = FlagParse::Outcome;
    // Values follow an = or come as the next argument. Ports accept base prefixes (0x10 is 16) and
    // may lie outside the TCP range (70000 and -5 pass), but values beyond int64 fail. Parsing
    // stops at the first non-flag or at --, so flags after it keep their defaults.
    for (auto& c : std::vector<Case>{
             {{}, O::ok, "0.0.0.0", 51345, ""},
             {{"-host", "127.0.0.1", "--port=8080"}, O::ok, "127.0.0.1", 8080, ""},
             {{"--host=::1", "-port", "0x10"}, O::ok, "::1", 16, ""},
             {{"-port=70000"}, O::ok, "0.0.0.0", 70000, ""},
             {{"-port", "-5"}, O::ok, "0.0.0.0", -5, ""},
             {{"stop", "-port=1"}, O::ok, "0.0.0.0", 51345, ""},
             {{"--", "-port=1"}, O::ok, "0.0.0.0", 51345, ""},
             {{"-h"}, O::help, "", 0, ""},
             {{"--help"}, O::help, "", 0, ""},
             {{"-bogus"}, O::error, "", 0, "flag provided but not defined: -bogus"},
             {{"-port=abc"}, O::error, "", 0, "invalid value \"abc\" for flag -port: parse error"},
             {{"-port=99999999999999999999"}, O::error, "", 0,
              "invalid value \"99999999999999999999\" for flag -port: value out of range"},
             {{"-port"}, O::error, "", 0, "flag needs an argument: -port"},
             {{"-start-visible=maybe"}, O::error, "", 0, "invalid boolean value \"maybe\" for -start-visible: parse error"},
             {{"---x"}, O::error, "", 0, "bad flag syntax: ---x"},
             {{"-=x"}, O::error, "", 0, "bad flag syntax: -=x"},
         }) {
        auto r = parseLaunchFlags(c.args, defaults());
        std::string label = c.args.empty() ? "<none>" : c.args[0];
        // For help and error outcomes, host and port are not compared.
        ASSERT_EQ(r.outcome, c.outcome) << label << " " << r.error;
        if (c.outcome == O::ok) {
            EXPECT_EQ(r.flags.host, c.host) << label;
            EXPECT_EQ(r.flags.port, c.port) << label;
        }
        if (c.outcome == O::error) EXPECT_EQ(r.error, c.error) << label;
    }

    // Boolean flags accept a bare name or values such as false, 1 and T.
    auto r = parseLaunchFlags({"-from-autostart", "--start-visible=false", "-disable-tray=1", "-no-auto-open-browser",
                               "-start-hidden-to-tray=T", "-autostart-status", "rest", "-autostart-enable"},
                              defaults());
    ASSERT_EQ(r.outcome, FlagParse::Outcome::ok);
    EXPECT_TRUE(r.flags.fromAutostart);
    EXPECT_FALSE(r.flags.startVisible);
    EXPECT_TRUE(r.flags.disableTray);
    EXPECT_TRUE(r.flags.noAutoOpenBrowser);
    EXPECT_TRUE(r.flags.startHiddenToTray);
    EXPECT_TRUE(r.flags.autostartStatus);
    EXPECT_FALSE(r.flags.autostartEnable);  // after the first non-flag
}

TEST(LaunchFlags, UsageListsEveryFlagWithDefaults) {
    // The text begins with -autostart-disable. String and int flags show their type and default,
    // while boolean flags show neither.
    std::string u = launchFlagUsage("selvane", defaults());
    EXPECT_TRUE(u.starts_with("Usage of selvane:\n  -autostart-disable\n    \tdisable login autostart and exit\n")) << u;
    EXPECT_NE(u.find("  -host string\n    \thost to bind (default \"0.0.0.0\")\n"), std::string::npos) << u;
    EXPECT_NE(u.find("  -port int\n    \tport to bind (default 51345)\n"), std::string::npos) << u;
    EXPECT_NE(u.find("  -start-visible\n    \tforce opening the browser on startup\n"), std::string::npos) << u;
}

TEST(LaunchDecision, HiddenAndBrowser) {
    struct Case {
        bool fromAutostart, hiddenToTray, visible, noBrowser, disableTray;
        bool hidden, open;
    };
    // In these cases, autostart or hidden-to-tray hides the window unless start-visible is set,
    // the browser opens only when the window is not hidden and the no-browser flag is off, and
    // disable-tray alone changes neither.
    for (auto c : {Case{false, false, false, false, false, false, true}, Case{true, false, false, false, false, true, false},
                   Case{true, false, true, false, false, false, true}, Case{false, true, true, false, false, false, true},
                   Case{false, true, false, false, false, true, false}, Case{false, false, false, true, false, false, false},
                   Case{false, false, false, false, true, false, true}}) {
        LaunchFlags f = defaults();
        f.fromAutostart = c.fromAutostart;
        f.startHiddenToTray = c.hiddenToTray;
        f.startVisible = c.visible;
        f.noAutoOpenBrowser = c.noBrowser;
        f.disableTray = c.disableTray;
        auto d = decideLaunch(f);
        EXPECT_EQ(d.hidden, c.hidden);
        EXPECT_EQ(d.openBrowser, c.open);
    }
}

TEST(Autostart, AnswersAndExclusion) {
    std::vector<std::string> lines;
    auto remove = addLogObserver([&](const std::string& l) { lines.push_back(l); });
    // With no action, the call succeeds and logs nothing. The second flag alone logs the support
    // status and a Linux-only note, and the first and third together fail as mutually exclusive.
    // Removing the observer at the end keeps later log lines out of this vector.
    EXPECT_TRUE(handleAutostartAction(false, false, false));
    EXPECT_TRUE(lines.empty());
    EXPECT_TRUE(handleAutostartAction(false, true, false));
    EXPECT_EQ(lines, (std::vector<std::string>{"autostart supported=false enabled=false",
                                               "Login autostart is currently implemented for Linux desktop builds only."}));
    auto st = handleAutostartAction(true, false, true);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "autostart flags are mutually exclusive");
    remove();
}

TEST(LaunchConflict, ProbeKinds) {
    const std::string ok200 = "200 OK\r\nContent-Type: application/json\r\n\r\n";
    struct Case {
        std::string name;
        std::map<std::string, std::string> replies;  // "{PORT}" becomes the stub's port
        int want;
    };
    // A /healthz that does not answer 200 gives kind 2. Once it does, a non-200 or non-JSON
    // /api/info gives kind 1, as does an uppercase PORT key carrying the probed port. An oversized
    // body gives kind 1 even though it names port 1, while a JSON port naming another port gives
    // kind 2.
    std::vector<Case> cases = {
        {"healthz 404", {}, 2},
        {"healthz 500", {{"/healthz", "500 Internal Server Error\r\n\r\n"}}, 2},
        {"info 401", {{"/healthz", ok200 + "{\"status\":\"ok\"}"}, {"/api/info", "401 Unauthorized\r\n\r\n{}"}}, 1},
        {"info not json", {{"/healthz", ok200 + "{}"}, {"/api/info", ok200 + "<html>"}}, 1},
        {"info other port", {{"/healthz", ok200 + "{}"}, {"/api/info", ok200 + "{\"port\":1}"}}, 2},
        {"info same port", {{"/healthz", ok200 + "{}"}, {"/api/info", ok200 + "{\"PORT\":{PORT},\"extra\":[1]}"}}, 1},
        {"info too long", {{"/healthz", ok200 + "{}"},
                           {"/api/info", ok200 + "{\"port\":1,\"pad\":\"" + std::string(40000, 'x') + "\"}"}}, 1},
    };
    for (auto& c : cases) {
        StubServer probe(c.replies);
        int port = probe.port();
        // The URL and the expected port both point at the stub, so any port reported by /api/info
        // is compared with it.
        auto got = detectLaunchConflict("http://127.0.0.1:" + std::to_string(port), port);
        EXPECT_EQ(got.kind, c.want) << c.name;
        if (got.kind == 1) EXPECT_EQ(got.message, "Selvane 已在运行，已为你打开现有窗口。");
        if (got.kind == 2) {
            EXPECT_EQ(got.message, "端口 " + std::to_string(port) +
                                       " 已被其他程序占用，Selvane 无法启动。请先退出占用该端口的程序后再重试。");
        }
    }
}

TEST(LaunchConflict, NothingListeningIsAnotherProgram) {
    int port = selvane::testing::unusedLoopbackPort();
    // Nothing is listening on an unused port, so /healthz never answers and the result is kind 2.
    EXPECT_EQ(detectLaunchConflict("http://127.0.0.1:" + std::to_string(port), port).kind, 2);
}

TEST(LaunchError, ShowTrimsMessage) {
    // A message that is blank after trimming counts as success; any other message comes back as an
    // error carrying the trimmed text.
    EXPECT_TRUE(showDesktopLaunchError("  \n"));
    auto st = showDesktopLaunchError("  端口被占用 \n");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "端口被占用");
}
