/*
 * Checks the JSON returned by the FFmpeg runtime state route across a background install:
 * "missing" before any attempt, "downloading" while a download connection is held, and "failed"
 * afterwards with lastError and the attempt time still present. Key order in the object is fixed,
 * and lastError and lastAttemptAt appear only once there is a failure or an attempt. A loopback
 * server supplies the download responses, and each test that sets the package override resets it
 * at the end. A POST to the route must get 405.
 */
#include <gtest/gtest.h>

#include "app/app.hpp"
#include "runtimeenv/state_route.hpp"
#include "http/request.hpp"
#include "runtimeenv/ffmpeg.hpp"
#include "runtimeenv/fixtures.hpp"
#include "runtimeenv/loopback_server.hpp"
#include "support/route_table_gate.hpp"

using namespace selvane;
using namespace selvane::http;
using namespace selvane::app;
using namespace selvane::runtimeenv;
using namespace selvane::testing;

namespace {

// Calls the handler directly with a GET and expects 200 every time.
json::object getState(app::App& app) {
    auto r = http::Request::make("GET", "/api/ffmpeg-runtime/state");
    http::RecordedResponse w;
    handleFFmpegRuntimeState(app, r, w);
    EXPECT_EQ(w.code, 200);
    return w.jsonBody().as_object();
}

// Keys in insertion order, so comparing the lists checks order as well as presence.
std::vector<std::string> keys(const json::object& o) {
    std::vector<std::string> out;
    for (auto& kv : o) out.emplace_back(kv.key());
    return out;
}

}  // namespace

TEST(FFmpegRuntimeStateRoute, DownloadingThenFailed) {
    TempDir data;
    App app;
    app.paths = dataPathsUnder(data.path);
    // The first connection is held open, then the server goes away: the
    // retries find a closed port.
    auto server = std::make_unique<LoopbackServer>();
    // The download connection is accepted and held without a reply until release or stop.
    server->set("/ffmpeg.tar.xz", {200, "", "", LoopbackServer::Mode::Hold});
    runtimeenv::setManagedFFmpegPackageForTesting(testPackage(server->url("/ffmpeg.tar.xz"), std::string(64, 'a')));

    auto fresh = getState(app);
    EXPECT_EQ(fresh.at("status"), "missing");
    EXPECT_FALSE(fresh.contains("lastAttemptAt"));
    EXPECT_FALSE(fresh.contains("lastError"));

    runtimeenv::PrepareManagedFFmpeg(dataPathsUnder(data.path));
    // Reading the state only after the request has reached the server keeps the "downloading"
    // check from racing the start of the install.
    ASSERT_TRUE(server->waitHeld());
    auto running = getState(app);
    EXPECT_EQ(running.at("status"), "downloading");
    EXPECT_EQ(running.at("downloading"), true);
    EXPECT_EQ(running.at("message"), "正在后台下载 ffmpeg / ffprobe，完成后可直接使用。");
    ASSERT_TRUE(running.contains("lastAttemptAt"));
    EXPECT_TRUE(Time::parse(running.at("lastAttemptAt").as_string()).has_value());
    EXPECT_EQ(keys(running), (std::vector<std::string>{"supported", "platform", "version", "rootPath", "binDir",
                                                        "ffmpegPath", "ffprobePath", "installed", "downloading",
                                                        "status", "message", "lastAttemptAt", "assets"}));
    // Destroying the server releases the held connection, stops its thread and closes the
    // listening socket.
    server.reset();

    waitInstallIdle(data.path);
    auto failed = getState(app);
    EXPECT_EQ(keys(failed), (std::vector<std::string>{"supported", "platform", "version", "rootPath", "binDir",
                                                       "ffmpegPath", "ffprobePath", "installed", "downloading",
                                                       "status", "message", "lastError", "lastAttemptAt", "assets"}));
    EXPECT_EQ(failed.at("status"), "failed");
    EXPECT_EQ(failed.at("message"), "ffmpeg / ffprobe 自动下载失败，可稍后重试。");
    EXPECT_EQ(failed.at("supported"), true);
    EXPECT_EQ(failed.at("installed"), false);
    EXPECT_EQ(failed.at("rootPath"), json::value(data.path + "/ffmpeg-tools/linux-x64"));
    EXPECT_EQ(failed.at("ffprobePath"), json::value(data.path + "/ffmpeg-tools/linux-x64/bin/ffprobe"));
    // The time recorded when the first download started is still the one reported after the
    // failure.
    EXPECT_EQ(failed.at("lastAttemptAt"), running.at("lastAttemptAt"));
    auto& asset = failed.at("assets").as_array().at(0).as_object();
    EXPECT_EQ(keys(asset), (std::vector<std::string>{"url", "sha256", "archiveKind", "executables", "archiveBytes"}));
    // archiveBytes is the size declared in the package spec; the server never sends a body here.
    EXPECT_EQ(asset.at("archiveBytes"), 41888096);
    runtimeenv::setManagedFFmpegPackageForTesting(std::nullopt);
}

TEST(FFmpegRuntimeStateRoute, HTTPErrorOfTheBackgroundInstallIsTheLastError) {
    TempDir data;
    App app;
    app.paths = dataPathsUnder(data.path);
    LoopbackServer server;
    server.set("/gone", {404, "nope"});
    runtimeenv::setManagedFFmpegPackageForTesting(testPackage(server.url("/gone"), std::string(64, 'a')));

    runtimeenv::PrepareManagedFFmpeg(dataPathsUnder(data.path));
    ASSERT_FALSE(waitInstallIdle(data.path).downloading);
    auto failed = getState(app);
    EXPECT_EQ(failed.at("status"), "failed");
    EXPECT_EQ(failed.at("lastError"), "download ffmpeg archive failed: HTTP 404");
    // Three requests reach the server: the install tries three times before giving up on the 404.
    EXPECT_EQ(server.hits("/gone"), 3);
    runtimeenv::setManagedFFmpegPackageForTesting(std::nullopt);
}

TEST(FFmpegRuntimeStateRoute, OtherMethodsAre405) {
    App app;
    auto r = http::Request::make("POST", "/api/ffmpeg-runtime/state");
    http::RecordedResponse w;
    // The app's route table may answer the POST itself; only when it does not is the handler
    // expected to reject the method.
    if (!selvane::testing::routeTableAnswers(app, r, w)) handleFFmpegRuntimeState(app, r, w);
    EXPECT_EQ(w.code, 405);
    EXPECT_EQ(w.headers["Allow"], "GET");
    EXPECT_EQ(w.body, "{\"error\":\"method not allowed\"}\n");
}
