// Relay cost of the remote-access tunnel on loopback: one 100 MiB reply
// and 200 small GETs over 20 concurrent clients, each through the local
// account service's relay (WebSocket, yamux, the node's relay into its own
// port) and straight to the node's port; the ratio is the tunnel's cost.
// The process's CPU time and its threads' waits (voluntary context switches)
// per small GET are printed beside the wall times: on a loaded machine they
// move less than they do. The small GETs run a second time once the relay's
// threads and connections exist.
#include <sys/resource.h>
#include <time.h>

#include <atomic>
#include <thread>

#include "accounts/center_link.hpp"
#include "accounts/local_tunnel_hub.hpp"
#include "app/app.hpp"
#include "bench_util.hpp"
#include "http/client.hpp"
#include "http/server.hpp"

using namespace selvane;
using selvane::bench::Clock;

namespace {

constexpr const char* kToken = "0000000000000000000000000000000000000000000000000000000000000000";

std::unique_ptr<http::HttpServer> serve(http::Handler h, std::function<void(http::HttpServer::Options&)> tune = {}) {
    http::HttpServer::Options o;
    o.host = "127.0.0.1";
    o.allowPortZero = true;
    if (tune) tune(o);
    auto s = std::make_unique<http::HttpServer>(o, std::move(h));
    if (auto st = s->listen(); !st) bench::fatal("tunnel_bench", st.error());
    if (auto st = s->start(); !st) bench::fatal("tunnel_bench", st.error());
    return s;
}

http::ClientReply get(const std::string& url, size_t limit) {
    http::ClientRequest req;
    req.url = url;
    req.replyLimit = limit;
    req.noProxy = "*";
    return http::fetch(Context::background(), req);
}

double processCpuMs() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

double voluntarySwitches() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return static_cast<double>(ru.ru_nvcsw);
}

struct Small {
    double p50, p99, total, cpuPerGet, waitsPerGet;
};

Small smallGets(const std::string& url) {
    std::vector<double> samples(200);
    std::atomic<size_t> next{0};
    auto t0 = Clock::now();
    double cpu0 = processCpuMs();
    double waits0 = voluntarySwitches();
    std::vector<std::thread> workers;
    for (int w = 0; w < 20; ++w) {
        workers.emplace_back([&] {
            for (size_t i; (i = next++) < samples.size();) {
                auto t = Clock::now();
                auto r = get(url, 1 << 16);
                if (r.err || r.status != 200) bench::fatal("tunnel_bench", Error("small GET failed"));
                samples[i] = bench::msSince(t);
            }
        });
    }
    for (auto& w : workers) w.join();
    double cpu = processCpuMs() - cpu0;
    double waits = voluntarySwitches() - waits0;
    auto n = static_cast<double>(samples.size());
    return {bench::percentile(samples, 0.5), bench::percentile(samples, 0.99), bench::msSince(t0), cpu / n,
            waits / n};
}

}  // namespace

int main() {
    const std::string big(100 << 20, 'v');
    auto local = serve([&](http::Request& r, http::ResponseWriter& w) {
        if (r.path == "/big") {
            w.header().set(http::field::content_length, std::to_string(big.size()));
            w.write(big);
            return;
        }
        http::writeText(w, 200, "ok");
    });
    accounts::LocalTunnelHub::Options hubOpts;
    hubOpts.bearerToken = kToken;
    auto hub = std::make_shared<accounts::LocalTunnelHub>(hubOpts);
    auto center = serve(
        [hub](http::Request& r, http::ResponseWriter& w) {
            if (!hub->serve(r, w)) http::writeErrorMessage(w, 404, "not found");
        },
        [hub](http::HttpServer::Options& o) {
            o.upgradeWanted = [hub](const http::Request& r) { return hub->wantsUpgrade(r); };
            o.upgrade = [hub](http::Request r, int fd) { hub->upgrade(std::move(r), fd); };
        });

    accounts::CenterTunnelEnv env;
    auto info = std::make_shared<app::ServerInfo>();
    info->port = local->port();
    env.info = info;
    accounts::CenterLink link(env);
    accounts::CenterSyncConfig cfg;
    cfg.tunnelURL = "http://127.0.0.1:" + std::to_string(center->port()) + "/api/edges/tunnel/connect";
    cfg.token = kToken;
    cfg.nodeID = "bench-node";
    link.start(cfg);
    while (!hub->session(cfg.nodeID)) std::this_thread::sleep_for(std::chrono::milliseconds(10));

    std::string direct = "http://127.0.0.1:" + std::to_string(local->port());
    std::string relayed = "http://127.0.0.1:" + std::to_string(center->port()) + "/api/edges/relay/bench-node";

    auto timeBig = [&](const std::string& base) {
        auto t = Clock::now();
        auto r = get(base + "/big", big.size() + 1);
        if (r.err || r.body.size() != big.size()) bench::fatal("tunnel_bench", Error("100 MiB GET failed"));
        return bench::msSince(t);
    };
    double bigDirect = timeBig(direct), bigRelay = timeBig(relayed);
    fmt::print("100 MiB reply: direct {:.0f} ms ({:.0f} MiB/s), relayed {:.0f} ms ({:.0f} MiB/s), ratio {:.2f}\n",
               bigDirect, 100000.0 / bigDirect, bigRelay, 100000.0 / bigRelay, bigRelay / bigDirect);

    auto d = smallGets(direct + "/small");
    auto t = smallGets(relayed + "/small");
    fmt::print("200 small GETs, 20 clients: direct p50 {:.2f} ms p99 {:.2f} ms; relayed p50 {:.2f} ms p99 {:.2f} ms;"
               " p50 ratio {:.2f}, p99 ratio {:.2f}\n",
               d.p50, d.p99, t.p50, t.p99, t.p50 / d.p50, t.p99 / d.p99);
    fmt::print("CPU per small GET (client, servers and tunnel in this process): direct {:.2f} ms, relayed {:.2f} ms\n",
               d.cpuPerGet, t.cpuPerGet);
    fmt::print("Thread waits (voluntary context switches) per small GET: direct {:.1f}, relayed {:.1f}\n",
               d.waitsPerGet, t.waitsPerGet);
    // The first burst above pays for the threads and connections a relay
    // starts on demand; the same burst again shows the steady state.
    auto dw = smallGets(direct + "/small");
    auto tw = smallGets(relayed + "/small");
    fmt::print("Same again, warm: direct p50 {:.2f} ms, relayed p50 {:.2f} ms, p50 ratio {:.2f}; thread waits per GET"
               " {:.1f} vs {:.1f}\n",
               dw.p50, tw.p50, tw.p50 / dw.p50, dw.waitsPerGet, tw.waitsPerGet);

    link.stop();
    hub->close();
    (void)center->shutdown(Clock::now() + std::chrono::seconds(2));
    (void)local->shutdown(Clock::now() + std::chrono::seconds(2));
    return 0;
}
