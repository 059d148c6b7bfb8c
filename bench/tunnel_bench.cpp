// Relay cost of the remote-access tunnel on loopback: a 100 MiB reply and
// bursts of 200 small GETs over 20 concurrent clients, each through the
// local account service's relay (WebSocket, yamux, the node's relay into its
// own port) and straight to the node's port; the ratio is the tunnel's cost.
// The 100 MiB figure is the median of three transfers of each kind, taken
// in turn: one transfer moves by a tenth from run to run.
// The process's CPU time and its threads' waits (voluntary context switches)
// per small GET are printed beside the wall times: on a loaded machine they
// move less than they do. The 20 clients are threads started once and
// released together for each burst, so starting them is not measured. The
// first burst of each kind pays for the connections and threads the servers
// start on demand; then warm bursts alternate between the two kinds for a
// few seconds, and their samples are pooled, so a drift of the machine's
// load falls on both. A burst lasts a few milliseconds and its p50 moves by
// a fifth from one to the next; a handful of them is neither warm nor
// steady.
#include <sys/resource.h>
#include <time.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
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
    std::vector<double> samples;
    double cpuPerGet = 0, waitsPerGet = 0;
    double p50() const { return bench::percentile(samples, 0.5); }
    double p99() const { return bench::percentile(samples, 0.99); }
    void add(const Small& o) {
        double n = static_cast<double>(samples.size()), m = static_cast<double>(o.samples.size());
        cpuPerGet = (cpuPerGet * n + o.cpuPerGet * m) / (n + m);
        waitsPerGet = (waitsPerGet * n + o.waitsPerGet * m) / (n + m);
        samples.insert(samples.end(), o.samples.begin(), o.samples.end());
    }
};

// Client threads started once; each burst releases them together.
class Clients {
public:
    static constexpr int kClients = 20;
    static constexpr size_t kGets = 200;

    Clients() {
        for (int i = 0; i < kClients; ++i) threads_.emplace_back([this] { work(); });
    }
    ~Clients() {
        {
            std::lock_guard lk(mu_);
            stop_ = true;
        }
        cv_.notify_all();
        for (auto& t : threads_) t.join();
    }

    Small burst(const std::string& url) {
        Small out;
        out.samples.assign(kGets, 0);
        double cpu0 = processCpuMs(), waits0 = voluntarySwitches();
        {
            std::unique_lock lk(mu_);
            url_ = url;
            samples_ = &out.samples;
            next_ = 0;
            done_ = 0;
            ++round_;
            cv_.notify_all();
            cv_.wait(lk, [&] { return done_ == kClients; });
        }
        auto n = static_cast<double>(kGets);
        out.cpuPerGet = (processCpuMs() - cpu0) / n;
        out.waitsPerGet = (voluntarySwitches() - waits0) / n;
        return out;
    }

private:
    void work() {
        uint64_t seen = 0;
        for (;;) {
            std::string url;
            std::vector<double>* samples;
            {
                std::unique_lock lk(mu_);
                cv_.wait(lk, [&] { return stop_ || round_ != seen; });
                if (stop_) return;
                seen = round_;
                url = url_;
                samples = samples_;
            }
            for (size_t i; (i = next_++) < kGets;) {
                auto t = Clock::now();
                auto r = get(url, 1 << 16);
                if (r.err || r.status != 200) bench::fatal("tunnel_bench", Error("small GET failed"));
                (*samples)[i] = bench::msSince(t);
            }
            std::lock_guard lk(mu_);
            if (++done_ == kClients) cv_.notify_all();
        }
    }

    std::vector<std::thread> threads_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::string url_;
    std::vector<double>* samples_ = nullptr;
    std::atomic<size_t> next_{0};
    int done_ = 0;
    uint64_t round_ = 0;
    bool stop_ = false;
};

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
    std::vector<double> bigDirects, bigRelays;
    for (int i = 0; i < 3; ++i) {
        bigDirects.push_back(timeBig(direct));
        bigRelays.push_back(timeBig(relayed));
    }
    double bigDirect = bench::median(bigDirects), bigRelay = bench::median(bigRelays);
    fmt::print(
        "100 MiB reply, median of 3: direct {:.0f} ms ({:.0f} MiB/s), relayed {:.0f} ms ({:.0f} MiB/s), ratio {:.2f}\n",
        bigDirect, 100000.0 / bigDirect, bigRelay, 100000.0 / bigRelay, bigRelay / bigDirect);

    Clients clients;
    auto d = clients.burst(direct + "/small");
    auto t = clients.burst(relayed + "/small");
    fmt::print(
        "200 small GETs, 20 clients, first burst: direct p50 {:.2f} ms p99 {:.2f} ms; relayed p50 {:.2f} ms"
        " p99 {:.2f} ms; p50 ratio {:.2f}, p99 ratio {:.2f}\n",
        d.p50(), d.p99(), t.p50(), t.p99(), t.p50() / d.p50(), t.p99() / d.p99());
    Small dw, tw;
    int warm = 0;
    for (auto end = Clock::now() + std::chrono::seconds(4); Clock::now() < end; ++warm) {
        dw.add(clients.burst(direct + "/small"));
        tw.add(clients.burst(relayed + "/small"));
    }
    fmt::print(
        "Warm, {} bursts each in 4 s, alternating: direct p50 {:.2f} ms p99 {:.2f} ms; relayed p50 {:.2f} ms p99 {:.2f}"
        " ms; p50 ratio {:.2f}, p99 ratio {:.2f}\n",
        warm, dw.p50(), dw.p99(), tw.p50(), tw.p99(), tw.p50() / dw.p50(), tw.p99() / dw.p99());
    fmt::print(
        "CPU per small GET, warm (client, servers and tunnel in this process): direct {:.2f} ms, relayed {:.2f} ms\n",
        dw.cpuPerGet, tw.cpuPerGet);
    fmt::print("Thread waits (voluntary context switches) per small GET, warm: direct {:.1f}, relayed {:.1f}\n",
               dw.waitsPerGet, tw.waitsPerGet);

    link.stop();
    hub->close();
    (void)center->shutdown(Clock::now() + std::chrono::seconds(2));
    (void)local->shutdown(Clock::now() + std::chrono::seconds(2));
    return 0;
}
