// Serves the application's route table for bench/http_bench.sh:
//   bench_http_server_bench PORT THUMBS_DIR
// Prints "ready" once listening, serves until stdin closes.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "app/route_table.hpp"
#include "app/app.hpp"
#include "http/file_server.hpp"
#include "http/server.hpp"

using namespace selvane;
using namespace selvane::http;
using namespace selvane::app;

int main(int argc, char** argv) {
    // When run without both arguments, it prints a hint and exits with status 0.
    if (argc < 3) {
        std::printf("run through bench/http_bench.sh (needs a port and a thumbnails folder)\n");
        return 0;
    }
    App app;
    app.paths.root = argv[2];
    // The one folder given serves as both the root and the thumbnails path.
    app.paths.thumbnails = argv[2];
    app.info.bindHost = "127.0.0.1";
    app.info.port = std::stoll(argv[1]);
    http::HttpServer::Options opts;
    opts.host = "127.0.0.1";
    opts.port = app.info.port;
    // When HTTP_BENCH_NETWORK_THREADS is set, it overrides the server's network thread count.
    if (const char* n = std::getenv("HTTP_BENCH_NETWORK_THREADS")) opts.networkThreads = std::stoul(n);
    http::HttpServer server(opts, newRouter(buildRouteTable(app, embeddedWebFileServer())));
    if (auto st = server.listen(); !st) {
        std::fprintf(stderr, "%s\n", st.error().message().c_str());
        return 1;
    }
    if (auto st = server.start(); !st) return 1;
    // The output is flushed at once, so the script reading it through a pipe sees readiness
    // without waiting for the buffer.
    std::printf("ready\n");
    std::fflush(stdout);
    std::string line;
    // Blocks until stdin reaches end of file, ignoring the lines it reads; shutdown then gets a
    // five-second deadline.
    while (std::getline(std::cin, line)) {
    }
    (void)server.shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(5));
    return 0;
}
