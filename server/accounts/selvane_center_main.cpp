// selvane-center: the local account service that stands in for the central
// account service on this machine. Flags: -host, -port (51346), -data, and
// the hashing bound: -hash-slots (one per core), -hash-wait-ms (3000); the
// tunnel end: -heartbeat-seconds (30), the credential from the build
// setting SELVANE_TUNNEL_BEARER_TOKEN; releases: -latest-release (a file),
// -downloads (a folder served under /downloads/).
#include <malloc.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "core/open_file_limit.hpp"
#include "accounts/local_center.hpp"
#include "core/build_settings.hpp"
#include "core/environ.hpp"
#include "core/log.hpp"
#include "core/process_start.hpp"
#include "core/text.hpp"
#include "http/server.hpp"
#include "versioninfo/versioninfo.hpp"

using namespace selvane;

namespace {

// Printed for -h and before every argument error that exits with status 2.
void usage() {
    std::fprintf(stderr,
                 "Usage of selvane-center:\n"
                 "  -data string\n\tfolder of the account database (default $XDG_CONFIG_HOME/selvane/center)\n"
                 "  -hash-slots int\n\tpassword hashes running at once (default: one per core)\n"
                 "  -hash-wait-ms int\n\tlongest wait for a hashing slot before answering 503 (default 3000)\n"
                 "  -heartbeat-seconds int\n\tinterval asked of tunnel heartbeats (default 30)\n"
                 "  -latest-release string\n\tfile holding the release offered as the latest\n"
                 "  -downloads string\n\tfolder served under /downloads/\n"
                 "  -host string\n\thost to bind (default \"127.0.0.1\")\n"
                 "  -port int\n\tport to bind (default 51346)\n");
}

// Without XDG_CONFIG_HOME this becomes $HOME/.config/selvane/center; with HOME also empty it is
// "/.config/selvane/center".
std::string defaultDataDir() {
    std::string base = envGet("XDG_CONFIG_HOME");
    if (base.empty()) base = envGet("HOME") + "/.config";
    return base + "/selvane/center";
}

}  // namespace

int main(int argc, char** argv) {
    prepareProcessStart();
    raiseOpenFileLimit();
    std::string host = "127.0.0.1";
    std::string portText = "51346";
    std::string dataDir;
    // Passed to LocalCenter unchanged as the slot count.
    std::string hashSlotsText = "0";
    std::string hashWaitText = "3000";
    std::string heartbeatText = "30";
    std::string latestRelease;
    std::string downloadsDir;
    // Flags take one or two dashes and either "-name=value" or "-name value". For example,
    // "--port=8080" loses its dashes, splits at the '=' and sets portText to "8080". A flag given
    // twice keeps its last value.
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
        // The split is at the first '=', so a value may itself hold one: "-data=/a=b" gives name
        // "data" and value "/a=b".
        if (auto eq = name.find('='); eq != std::string::npos) {
            value = name.substr(eq + 1);
            name = name.substr(0, eq);
            hasValue = true;
        }
        // Each known name selects the string it fills; an unknown name leaves nullptr.
        std::string* target = name == "host"           ? &host
                              : name == "port"         ? &portText
                              : name == "data"         ? &dataDir
                              : name == "hash-slots"   ? &hashSlotsText
                              : name == "hash-wait-ms" ? &hashWaitText
                              : name == "heartbeat-seconds" ? &heartbeatText
                              : name == "latest-release" ? &latestRelease
                              : name == "downloads"    ? &downloadsDir
                                                       : nullptr;
        if (!target) {
            std::fprintf(stderr, "flag provided but not defined: -%s\n", name.c_str());
            usage();
            return 2;
        }
        // Without '=' the next argument is taken as the value even when it starts with a dash:
        // "-host -port" sets host to "-port".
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
    // Numbers are parsed only after every flag is read, each one trimmed and range-checked; port 0
    // passes and is allowed by allowPortZero below.
    auto port = parseInt64(trim(portText));
    if (!port || *port < 0 || *port > 65535) {
        std::fprintf(stderr, "invalid value %s for flag -port\n", portText.c_str());
        return 2;
    }
    auto hashSlots = parseInt64(trim(hashSlotsText));
    if (!hashSlots || *hashSlots < 0 || *hashSlots > 4096) {
        std::fprintf(stderr, "invalid value %s for flag -hash-slots\n", hashSlotsText.c_str());
        return 2;
    }
    auto hashWait = parseInt64(trim(hashWaitText));
    if (!hashWait || *hashWait < 0 || *hashWait > 600000) {
        std::fprintf(stderr, "invalid value %s for flag -hash-wait-ms\n", hashWaitText.c_str());
        return 2;
    }
    auto heartbeat = parseInt64(trim(heartbeatText));
    if (!heartbeat || *heartbeat < 0 || *heartbeat > 86400) {
        std::fprintf(stderr, "invalid value %s for flag -heartbeat-seconds\n", heartbeatText.c_str());
        return 2;
    }
    if (isBlank(dataDir)) dataDir = defaultDataDir();

    // Each password hash takes one 16 MiB block. A fixed threshold keeps such
    // blocks mapped on their own and unmapped when freed; glibc would
    // otherwise raise it after the first free and keep the blocks in its
    // arenas long after a burst of sign-ins.
    mallopt(M_MMAP_THRESHOLD, 1 << 20);

    // Signals are taken by sigwait below, on this thread only.
    sigset_t set;
    // The mask is set before any thread starts, so the serving thread inherits it and SIGINT or
    // SIGTERM stays pending until sigwait takes it.
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);

    // The built-in catalog answers /api/version/latest; a broken one is a build defect.
    if (const auto& catalog = versioninfo::shippedCatalog(); !catalog) {
        logf("selvane-center: {}", catalog.error().message());
        return 1;
    }
    accounts::LocalCenter::Options centerOpts;
    centerOpts.hashSlots = static_cast<size_t>(*hashSlots);
    centerOpts.hashWait = std::chrono::milliseconds(*hashWait);
    centerOpts.latestReleaseFile = latestRelease;
    centerOpts.downloadsDir = downloadsDir;
    auto center = accounts::LocalCenter::open(dataDir, centerOpts);
    if (!center) {
        logf("selvane-center: open account store: {}", center.error().message());
        return 1;
    }
    accounts::LocalTunnelHub::Options hubOpts;
    // With an empty token the hub refuses every tunnel dial.
    hubOpts.bearerToken = trim(tunnelBearerToken());
    hubOpts.heartbeatSeconds = *heartbeat;
    // Shared, because the account service and both server callbacks below keep it.
    auto hub = std::make_shared<accounts::LocalTunnelHub>(hubOpts);
    (*center)->attachTunnelHub(hub);
    http::HttpServer::Options opts;
    // For each request the server asks wantsUpgrade; it passes the connect path's request and
    // socket to upgrade.
    opts.upgradeWanted = [hub](const http::Request& r) { return hub->wantsUpgrade(r); };
    opts.upgrade = [hub](http::Request r, int fd) { hub->upgrade(std::move(r), fd); };
    opts.host = host;
    opts.port = *port;
    opts.allowPortZero = true;  // -port 0 picks a free port
    http::HttpServer server(opts, (*center)->handler());
    if (auto s = server.listen(); !s) {
        logf("selvane-center: {}", s.error().message());
        return 1;
    }
    // server.port() is the port actually bound, which differs from the flag when -port is 0.
    logf("selvane-center listening on http://{}:{} (data {})", host, server.port(), dataDir);

    std::thread serving([&] {
        if (auto s = server.serve(); !s) logf("selvane-center: serve: {}", s.error().message());
        // Serving ended on its own: wake the signal wait.
        kill(getpid(), SIGTERM);
    });
    int sig = 0;
    // Returns when SIGINT or SIGTERM arrives, or when the serving thread sends SIGTERM after serve
    // ends.
    sigwait(&set, &sig);
    logf("selvane-center: shutting down");
    (void)server.shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(5));
    serving.join();
    hub->close();
    (*center)->close();
    return 0;
}
