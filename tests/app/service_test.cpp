/*
 * Tests the HTTP service's two-stage start-up and its shutdown, and the App object that start-up
 * builds. NewService only takes the host and port from options or the environment. Start binds the
 * port and answers the health check, and init then builds the App: node id, thumbnails folder,
 * database and task runtime. Requests other than the health check wait for init. Shutdown closes
 * the database and signals done even when it misses its deadline or the service never started. The
 * App tests call newApp directly to check the order of its steps and the resuming of an
 * interrupted persons job.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "app/service.hpp"
#include "core/environ.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "scan/task_runtime.hpp"
#include "store/database_fixture.hpp"
#include "store/db.hpp"
#include "support/test_util.hpp"

using namespace selvane;
using namespace selvane::app;
using selvane::testing::EnvGuard;
using selvane::testing::TempDir;
namespace fs = std::filesystem;

namespace {

// Status code of one GET to 127.0.0.1, 0 when no reply came.
int httpGet(int port, const std::string& path) {
    // A failed socket() returns -1, which makes connect fail, so that case also ends in 0.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return 0;
    }
    // "Connection: close" makes the server end the stream, which is what stops the read loop
    // below.
    std::string req = "GET " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    // The result is ignored and a short write is not retried; the request is small.
    [[maybe_unused]] auto w = ::write(fd, req.data(), req.size());
    std::string reply;
    char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) reply.append(buf, static_cast<size_t>(n));
    ::close(fd);
    if (reply.size() < 12) return 0;
    // In "HTTP/1.1 200 OK" the status code is the three bytes at offset 9, and a reply shorter
    // than 12 bytes cannot hold one.
    return static_cast<int>(parseInt64(reply.substr(9, 3)).value_or(0));
}

}  // namespace

TEST(Service, AddressInUseDetection) {
    // A wrapped sentinel, the errno values EADDRINUSE and EEXIST, and the message text in any
    // letter case all count as address in use; EACCES and an invalid port do not.
    EXPECT_TRUE(isAddressInUseError(wrap("x", errAddressInUse())));
    EXPECT_TRUE(isAddressInUseError(sysError("listen tcp 0.0.0.0:1: bind", EADDRINUSE)));
    EXPECT_TRUE(isAddressInUseError(sysError("mkdir x", EEXIST)));
    EXPECT_TRUE(isAddressInUseError(wrap("listen", Error("bind: Address Already In Use"))));
    EXPECT_FALSE(isAddressInUseError(sysError("listen tcp 0.0.0.0:1: bind", EACCES)));
    EXPECT_FALSE(isAddressInUseError(Error("listen tcp: address 70000: invalid port")));
}

TEST(Service, DefaultsFromEnvironmentAndEntryURL) {
    EnvGuard env;
    TempDir tmp;
    env.set("SELVANE_HOST", std::nullopt);
    env.set("SELVANE_PORT", std::nullopt);
    auto plain = Service::NewService(Options{"   ", 0, {}}, dataPathsUnder(tmp.path));
    ASSERT_TRUE(plain) << plain.error().message();
    EXPECT_EQ((*plain)->info().bindHost, "0.0.0.0");
    EXPECT_EQ((*plain)->info().port, 51345);
    // The start time must be set and carry a zero UTC offset.
    EXPECT_TRUE((*plain)->info().startedAt.offsetSeconds() == 0 && !(*plain)->info().startedAt.isZero());

    env.set("SELVANE_HOST", " 127.0.0.2 ");
    env.set("SELVANE_PORT", "4321");
    // Ports 0, -5 and 65536 from options are all out of range, so each falls back to SELVANE_PORT
    // (4321), and the blank host falls back to the trimmed SELVANE_HOST.
    for (int64_t port : {0, -5, 65536}) {
        auto svc = Service::NewService(Options{"", port, {}}, dataPathsUnder(tmp.path));
        ASSERT_TRUE(svc);
        EXPECT_EQ((*svc)->info().bindHost, "127.0.0.2");
        EXPECT_EQ((*svc)->info().port, 4321) << port;
        const auto& lan = (*svc)->info().lanIP;
        EXPECT_EQ((*svc)->EntryURL(), "http://" + (lan.empty() ? std::string("127.0.0.1") : lan) + ":4321");
    }
    // Building the service touched nothing in the data directory.
    EXPECT_FALSE(fs::exists(tmp.path + "/library.db"));
    EXPECT_FALSE(fs::exists(tmp.path + "/center-node-id.txt"));
}

TEST(Service, PortFirstThenApplicationObject) {
    TempDir first, second;
    int port = selvane::testing::unusedLoopbackPort();
    auto svc = Service::NewService(Options{"127.0.0.1", port, {}}, dataPathsUnder(first.path));
    ASSERT_TRUE(svc);
    // Start binds the port before any data-folder work, which lets a second instance fail fast
    // below.
    ASSERT_TRUE((*svc)->Start());
    auto again = (*svc)->Start();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), "selvane service already started");

    auto other = Service::NewService(Options{"127.0.0.1", port, {}}, dataPathsUnder(second.path));
    ASSERT_TRUE(other);
    auto taken = (*other)->Start();
    ASSERT_FALSE(taken);
    EXPECT_EQ(taken.error().message(), "selvane address already in use: 127.0.0.1:" + std::to_string(port));
    EXPECT_TRUE(taken.error().is(kErrAddressInUse));
    // The instance that lost the port created no database in its own folder.
    EXPECT_FALSE(fs::exists(second.path + "/library.db"));

    // init builds the App only after the port is held, and it creates the node id file, thumbnails
    // folder and database.
    auto init = (*svc)->init();
    ASSERT_TRUE(init) << init.error().message();
    const app::ServerInfo& info = (*svc)->info();
    EXPECT_EQ(info.dataDir, first.path);
    std::ifstream idFile(first.path + "/center-node-id.txt");
    std::string id;
    idFile >> id;
    EXPECT_EQ(info.centerNodeID, id);
    EXPECT_TRUE(fs::is_directory(first.path + "/thumbnails"));
    EXPECT_TRUE(fs::exists(first.path + "/library.db"));
    EXPECT_EQ(httpGet(port, "/healthz"), 200);

    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    EXPECT_TRUE((*svc)->Shutdown(deadline));
    // A zero wait succeeds only if Shutdown has already signalled done.
    EXPECT_TRUE((*svc)->waitDoneFor(std::chrono::seconds(0)));
    EXPECT_FALSE((*svc)->serveErr());
    EXPECT_TRUE((*svc)->app().db->closed());
    EXPECT_TRUE((*svc)->Shutdown(deadline));  // second call: nothing more
    // After shutdown nothing listens on the port, so the request gets no reply.
    EXPECT_EQ(httpGet(port, "/healthz"), 0);
}

// Between Start and Init only the health check answers; other requests wait
// for the application object instead of meeting a half-built one.
TEST(Service, RequestsDuringStartUpWaitForInit) {
    TempDir tmp;
    // The handler reads this pointer, so it is set before Start lets any request in.
    Service* built = nullptr;
    std::atomic<bool> sawDatabase{false};
    http::Handler page = [&](http::Request&, http::ResponseWriter& w) {
        sawDatabase = built->app().db != nullptr;
        writeText(w, 200, "page");
    };
    int port = selvane::testing::unusedLoopbackPort();
    auto svc = Service::NewService(Options{"127.0.0.1", port, page}, dataPathsUnder(tmp.path));
    ASSERT_TRUE(svc);
    built = svc->get();
    ASSERT_TRUE((*svc)->Start());
    EXPECT_EQ(httpGet(port, "/healthz"), 200);
    EXPECT_FALSE(fs::exists(tmp.path + "/library.db"));
    // A non-health request is sent while init has not run yet; it must wait rather than fail or
    // see a null database.
    auto held = std::async(std::launch::async, [&] { return httpGet(port, "/favicon.ico"); });
    // Without this pause init could finish before the request arrives and the test would not show
    // the waiting.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // let it arrive first
    ASSERT_TRUE((*svc)->init());
    EXPECT_EQ(held.get(), 200);
    EXPECT_TRUE(sawDatabase);
    EXPECT_TRUE((*svc)->Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(5)));
}

// Shutdown on a service that never started still succeeds and signals done, so waiters do not
// hang.
TEST(Service, ShutdownBeforeStartFiresDone) {
    TempDir tmp;
    auto svc = Service::NewService(Options{"127.0.0.1", selvane::testing::unusedLoopbackPort(), {}}, dataPathsUnder(tmp.path));
    ASSERT_TRUE(svc);
    EXPECT_TRUE((*svc)->Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(5)));
    EXPECT_TRUE((*svc)->waitDoneFor(std::chrono::seconds(0)));
}

TEST(Service, RequestOutlivingTheDeadlineIsSafe) {
    TempDir tmp;
    std::promise<void> entered, release;
    auto releaseFuture = release.get_future().share();
    std::promise<bool> leaseRefused;
    App* appSeen = nullptr;
    // A public page served by the web tree entry, held until released.
    http::Handler slow = [&](http::Request&, http::ResponseWriter& w) {
        // The handler signals that it is inside the request, then blocks so that the request
        // outlives the shutdown deadline.
        entered.set_value();
        releaseFuture.wait();
        // Runs after shutdown has closed the database, so the connection request must come back
        // empty.
        auto c = appSeen->db->conn();
        leaseRefused.set_value(!c);
        writeText(w, 200, "late");
    };
    int port = selvane::testing::unusedLoopbackPort();
    auto svc = Service::NewService(Options{"127.0.0.1", port, slow}, dataPathsUnder(tmp.path));
    ASSERT_TRUE(svc);
    ASSERT_TRUE((*svc)->Start());
    ASSERT_TRUE((*svc)->init());
    // Set before the client thread starts, so the handler always reads a set pointer.
    appSeen = &(*svc)->app();
    std::thread client([&] { httpGet(port, "/favicon.ico"); });
    entered.get_future().wait();

    // The 200 ms deadline passes while the handler is blocked, so Shutdown reports
    // kErrDeadlineExceeded.
    auto st = (*svc)->Shutdown(std::chrono::steady_clock::now() + std::chrono::milliseconds(200));
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().is(kErrDeadlineExceeded)) << st.error().message();
    // Even on a missed deadline, done is signalled and the database is closed without waiting for
    // the request.
    EXPECT_TRUE((*svc)->waitDoneFor(std::chrono::seconds(0)));
    EXPECT_TRUE((*svc)->app().db->closed());

    release.set_value();
    EXPECT_TRUE(leaseRefused.get_future().get());
    client.join();
}

TEST(App, BrokenNodeIDStopsBeforeTheDatabase) {
    TempDir tmp;
    std::string idPath = tmp.path + "/center-node-id.txt";
    // A whitespace-only id file must make newApp fail before it creates the database or the
    // thumbnails folder.
    std::ofstream(idPath) << "   \n";
    auto app = newApp(NewServerInfo("127.0.0.1", 1234), dataPathsUnder(tmp.path));
    ASSERT_FALSE(app);
    // The node id error is wrapped with "resolve center node id: ".
    EXPECT_EQ(app.error().message(), "resolve center node id: read " + idPath + ": center node id is empty");
    EXPECT_FALSE(fs::exists(tmp.path + "/library.db"));
    EXPECT_FALSE(fs::exists(tmp.path + "/thumbnails"));

    std::ofstream(idPath, std::ios::trunc) << "node-7\n";
    app = newApp(NewServerInfo("127.0.0.1", 1234), dataPathsUnder(tmp.path));
    ASSERT_TRUE(app) << app.error().message();
    EXPECT_EQ((*app)->info.centerNodeID, "node-7");
    EXPECT_EQ((*app)->info.port, 1234);
    EXPECT_EQ((*app)->paths.thumbnails, tmp.path + "/thumbnails");
    EXPECT_TRUE(fs::is_directory((*app)->paths.thumbnails));
    // The thumbnails folder is created with owner-only permissions, 0700.
    EXPECT_EQ(fs::status((*app)->paths.thumbnails).permissions(), fs::perms::owner_all);
    ASSERT_TRUE((*app)->db);
    EXPECT_FALSE((*app)->db->closed());
    (*app)->close();
    EXPECT_TRUE((*app)->db->closed());
}

// The persons folder's list reaches the task restore through the start-up
// wiring: a persons job that died of a busy database and kept its checkpoint
// is taken up again.
TEST(App, StartUpResumesAPersonsJobThatDiedOfABusyDatabase) {
    TempDir tmp;
    DataPaths paths = dataPathsUnder(tmp.path);
    {
        // This first App only creates the database schema, and it is closed so that rows can be
        // written straight to the file.
        auto first = newApp(NewServerInfo("127.0.0.1", 1234), paths);
        ASSERT_TRUE(first) << first.error().message();
        (*first)->close();
    }
    // Sets up a failed persons job whose error is a busy database and which still has its
    // checkpoint row.
    store::testing::rawExec(
        paths.database,
        "INSERT INTO libraries (root_path, user_id, created_at, updated_at) VALUES ('/lib', 1, 't', 't');"
        "INSERT INTO scan_jobs (id, task_kind, task_mode, library_path, status, created_at, started_at, updated_at,"
        " message, error_text) VALUES (5, 'persons', 'video', '/lib', 'failed', 't', 't', 't', 'm',"
        " 'save faces: database is locked');"
        "INSERT INTO persons_job_checkpoints (job_id, library_path, updated_at) VALUES (5, '/lib', 't');");
    std::mutex mu;
    std::vector<std::string> lines;
    // Log lines can come from runner threads, so the list is guarded by a mutex; the observer is
    // removed when removeObserver goes out of scope.
    ScopedCancel removeObserver(addLogObserver([&](const std::string& line) {
        std::lock_guard g(mu);
        lines.push_back(line);
    }));
    auto app = newApp(NewServerInfo("127.0.0.1", 1234), paths);
    ASSERT_TRUE(app) << app.error().message();
    (*app)->tasks->waitForRunners();
    (*app)->close();
    std::lock_guard g(mu);
    EXPECT_NE(std::find(lines.begin(), lines.end(), "resuming interrupted persons job 5 for /lib"), lines.end());
}
