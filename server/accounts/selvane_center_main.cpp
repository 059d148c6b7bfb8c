// selvane-center: the local account service that stands in for the central
// account service on this machine. Flags: -host, -port (51346), -data.
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "core/open_file_limit.hpp"
#include "accounts/local_center.hpp"
#include "core/environ.hpp"
#include "http/server.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "versioninfo/versioninfo.hpp"

using namespace selvane;

namespace {

void usage() {
    std::fprintf(stderr,
                 "Usage of selvane-center:\n"
                 "  -data string\n\tfolder of the account database (default $XDG_CONFIG_HOME/selvane/center)\n"
                 "  -host string\n\thost to bind (default \"127.0.0.1\")\n"
                 "  -port int\n\tport to bind (default 51346)\n");
}

std::string defaultDataDir() {
    std::string base = envGet("XDG_CONFIG_HOME");
    if (base.empty()) base = envGet("HOME") + "/.config";
    return base + "/selvane/center";
}

}  // namespace

int main(int argc, char** argv) {
    raiseOpenFileLimit();
    std::string host = "127.0.0.1";
    std::string portText = "51346";
    std::string dataDir;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "-h" || arg == "-help" || arg == "--help") {
            usage();
            return 0;
        }
        std::string name = arg;
        if (startsWith(name, "--")) name = name.substr(2);
        else if (startsWith(name, "-")) name = name.substr(1);
        else {
            std::fprintf(stderr, "unexpected argument: %s\n", arg.c_str());
            usage();
            return 2;
        }
        std::string value;
        bool hasValue = false;
        if (auto eq = name.find('='); eq != std::string::npos) {
            value = name.substr(eq + 1);
            name = name.substr(0, eq);
            hasValue = true;
        }
        std::string* target = name == "host" ? &host : name == "port" ? &portText : name == "data" ? &dataDir : nullptr;
        if (!target) {
            std::fprintf(stderr, "flag provided but not defined: -%s\n", name.c_str());
            usage();
            return 2;
        }
        if (!hasValue) {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "flag needs an argument: -%s\n", name.c_str());
                usage();
                return 2;
            }
            value = argv[++i];
        }
        *target = value;
    }
    auto port = parseInt64(trim(portText));
    if (!port || *port < 0 || *port > 65535) {
        std::fprintf(stderr, "invalid value %s for flag -port\n", portText.c_str());
        return 2;
    }
    if (isBlank(dataDir)) dataDir = defaultDataDir();

    // Signals are taken by sigwait below, on this thread only.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);

    // The built-in catalog answers /api/version/latest; a broken one is a build defect.
    if (const auto& catalog = versioninfo::shippedCatalog(); !catalog) {
        logf("selvane-center: {}", catalog.error().message());
        return 1;
    }
    auto center = accounts::LocalCenter::open(dataDir);
    if (!center) {
        logf("selvane-center: open account store: {}", center.error().message());
        return 1;
    }
    http::HttpServer::Options opts;
    opts.host = host;
    opts.port = *port;
    opts.allowPortZero = true;  // -port 0 picks a free port
    http::HttpServer server(opts, (*center)->handler());
    if (auto s = server.listen(); !s) {
        logf("selvane-center: {}", s.error().message());
        return 1;
    }
    logf("selvane-center listening on http://{}:{} (data {})", host, server.port(), dataDir);

    std::thread serving([&] {
        if (auto s = server.serve(); !s) logf("selvane-center: serve: {}", s.error().message());
        // Serving ended on its own: wake the signal wait.
        kill(getpid(), SIGTERM);
    });
    int sig = 0;
    sigwait(&set, &sig);
    logf("selvane-center: shutting down");
    (void)server.shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(5));
    serving.join();
    (*center)->close();
    return 0;
}
