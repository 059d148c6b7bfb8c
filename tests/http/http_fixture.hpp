// A real http::HttpServer on a loopback port, with a temporary data folder.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "app/route_table.hpp"
#include "app/app.hpp"
#include "http/file_server.hpp"
#include "http/server.hpp"
#include "support/http_client.hpp"
#include "support/test_util.hpp"

namespace selvane::testing {
using namespace selvane::http;
using namespace selvane::app;

// The constructor creates the thumbnails folder under a fresh temporary folder and fills in App.
// It then builds the application's route table with the embedded web files, appends the extra
// routes, and binds and starts the server on loopback. listen() must succeed before start(), and
// the port is only known after listen().
class LiveServer {
public:
    // routes: extra test rows added to the application's route table.
    explicit LiveServer(std::vector<http::Route> extra = {}, http::HttpServer::Options opts = {}) {
        std::filesystem::create_directories(dir_ / "thumbnails");
        app.paths = dataPathsUnder(dir_.string());
        app.info.bindHost = "127.0.0.1";
        app.info.hostname = "test-host";
        app.info.dataDir = app.paths.root;
        app.info.centerNodeID = "node-1";
        app.info.startedAt = Time::fromUnix(1700000000, 5000);
        auto routes = buildRouteTable(app, newEmbeddedFileServer(webFiles()));
        for (auto& r : extra) routes.push_back(std::move(r));
        // Port 0, allowed by allowPortZero, lets the system pick a free port, which url() later
        // reads back with server->port().
        opts.host = "127.0.0.1";
        opts.port = 0;
        opts.allowPortZero = true;
        server = std::make_unique<http::HttpServer>(opts, newRouter(std::move(routes)));
        auto st = server->listen();
        EXPECT_TRUE(st) << st.error().message();
        EXPECT_TRUE(server->start());
        // Set last, because the chosen port only exists once the server is listening.
        app.info.port = server->port();
    }
    // Stops the server before any other member is torn down, while App and the temporary folder it
    // serves from still exist.
    ~LiveServer() { server.reset(); }

    // Always addresses loopback on the port the server actually got.
    std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(server->port()) + path;
    }
    std::filesystem::path thumbs() const { return dir_ / "thumbnails"; }
    std::filesystem::path dataDir() const { return dir_; }
    // Creates missing parent folders and writes in binary mode, so the bytes land unchanged. Any
    // existing file is overwritten.
    void writeFile(const std::filesystem::path& p, const std::string& data) const {
        std::filesystem::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << data;
    }

    // Served at "/"; index.html answers for a folder, as with "/" and "/m/". The function-local
    // static outlives every server that uses it.
    static const std::vector<EmbeddedFile>& webFiles() {
        static const std::vector<EmbeddedFile> files = {
            {"index.html", "<!doctype html><title>home</title>"},
            {"app.js", "console.log(1)"},
            {"m/index.html", "<!doctype html><title>mobile</title>"},
        };
        return files;
    }

private:
    // First member: made before and removed after the server that uses it.
    TempDir tmp_{"selvane-http"};
    // Built from tmp_.path, which only works because tmp_ is declared, and so constructed, before
    // it.
    std::filesystem::path dir_{tmp_.path};

public:
    App app;
    std::unique_ptr<http::HttpServer> server;
};

}  // namespace selvane::testing
