// The process entry: flags, autostart answers, the data paths (resolved
// here once and handed to everything below) and the log file, the service
// on a secured port, the browser, and one stop on the first interrupt or
// terminate signal.
#include <malloc.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "app/launch.hpp"
#include "app/process_env.hpp"
#include "app/service.hpp"
#include "core/data_paths.hpp"
#include "core/log.hpp"
#include "core/open_file_limit.hpp"
#include "core/process_start.hpp"

using namespace selvane;
using namespace selvane::app;

namespace {

// Ends the process without running destructors: a request that outlived the
// shutdown deadline may still be running on a worker thread.
[[noreturn]] void endProcess(int status) {
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(status);
}

template <class... Args>
[[noreturn]] void fatal(fmt::format_string<Args...> format, Args&&... args) {
    logLine(fmt::format(format, std::forward<Args>(args)...));
    endProcess(1);
}

// The stop: its body runs once; main waits for it after done.
struct Stopper {
    std::mutex mu;
    std::condition_variable cv;
    bool begun = false;
    bool finished = false;
    Service* service = nullptr;

    void stop(const std::string& reason) {
        {
            std::lock_guard lk(mu);
            if (begun) return;
            begun = true;
        }
        logf("shutdown requested by {}", reason);
        auto result = service->Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(5));
        if (!result) logf("graceful shutdown failed: {}", result.error().message());
        {
            std::lock_guard lk(mu);
            finished = true;
        }
        cv.notify_all();
    }

    void waitIfBegun() {
        std::unique_lock lk(mu);
        if (begun) cv.wait(lk, [&] { return finished; });
    }
};

Stopper stopper;

// SIGINT and SIGTERM are blocked in every thread and taken here. Until the
// application object is built a signal ends the process the default way
// (the runtime copy is staged, so cutting it off is safe); while it is built
// the signal is held (a migration is never cut off half way); once the stop
// is armed the first one starts it and later ones are ignored.
enum class SignalPhase { defaultAction, held, armed };
std::mutex signalMu;
SignalPhase signalPhase = SignalPhase::defaultAction;
bool signalHeld = false;
bool signalHandled = false;

void startStopOnce() {
    if (signalHandled) return;
    signalHandled = true;
    std::thread([] { stopper.stop("signal"); }).detach();
}

void setSignalPhase(SignalPhase phase) {
    std::lock_guard lk(signalMu);
    signalPhase = phase;
    if (phase == SignalPhase::armed && signalHeld) startStopOnce();
}

void watchSignals(sigset_t set) {
    for (;;) {
        int sig = 0;
        if (sigwait(&set, &sig) != 0) continue;
        std::lock_guard lk(signalMu);
        switch (signalPhase) {
            case SignalPhase::defaultAction: {
                ::signal(sig, SIG_DFL);
                sigset_t one;
                sigemptyset(&one);
                sigaddset(&one, sig);
                pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
                ::raise(sig);
                endProcess(128 + sig);
            }
            case SignalPhase::held: signalHeld = true; break;
            case SignalPhase::armed: startStopOnce(); break;
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    prepareProcessStart();
    // Bursts of parallel requests (uploads, picture decodes) spread over one
    // allocator arena per thread, and the memory freed in them stays with
    // the process long after the burst; a few arenas give it back.
    mallopt(M_ARENA_MAX, 4);
    raiseOpenFileLimit();
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
    std::thread(watchSignals, stopSignals).detach();

    // Options and flags.
    Options defaults = DefaultOptions();
    LaunchFlags flagDefaults;
    flagDefaults.host = defaults.host;
    flagDefaults.port = defaults.port;
    std::vector<std::string> args(argv + 1, argv + argc);
    std::string program = argc > 0 ? argv[0] : "selvane";
    FlagParse parsed = parseLaunchFlags(args, flagDefaults);
    if (parsed.outcome == FlagParse::Outcome::help) {
        std::fputs(launchFlagUsage(program, flagDefaults).c_str(), stderr);
        endProcess(0);
    }
    if (parsed.outcome == FlagParse::Outcome::error) {
        std::fprintf(stderr, "%s\n%s", parsed.error.c_str(), launchFlagUsage(program, flagDefaults).c_str());
        endProcess(2);
    }
    const LaunchFlags& flags = parsed.flags;

    // The built-in release catalog: one that does not load is a broken build.
    if (auto st = checkShippedReleaseCatalog(); !st) fatal("{}", st.error().message());

    // Autostart answers end the process before anything is touched.
    if (auto st = handleAutostartAction(flags.autostartStatus, flags.autostartEnable, flags.autostartDisable); !st) {
        fatal("autostart action failed: {}", st.error().message());
    }
    if (flags.autostartStatus || flags.autostartEnable || flags.autostartDisable) endProcess(0);

    LaunchDecision launch = decideLaunch(flags);

    // The data paths, then the log file. The runtime copy waits until the
    // port is ours: it writes into the data directory.
    auto paths = resolveDataPaths();
    if (!paths) fatal("resolve desktop data dir: {}", paths.error().message());
    auto closeLog = SetupDesktopFileLogging(*paths);
    if (!closeLog) fatal("setup desktop logging: {}", closeLog.error().message());
    logf("desktop log file: {}", paths->desktopLog);

    // The service: the port is secured before the application object is
    // built, so a second start never works on a running instance's data.
    Options opts;
    opts.host = flags.host;
    opts.port = flags.port;
    auto service = Service::NewService(std::move(opts), *paths);
    if (!service) fatal("failed to initialize selvane desktop app: {}", service.error().message());
    Service& svc = **service;
    if (auto st = svc.Start(); !st) {
        auto handled = handleLaunchStartError(svc, st.error());
        if (!handled) fatal("failed to start selvane desktop app: {}", handled.error().message());
        (*closeLog)();
        endProcess(0);
    }
    if (auto st = prepareBundledRuntime(*paths); !st) fatal("{}", st.error().message());
    setSignalPhase(SignalPhase::held);
    if (auto st = svc.init(); !st) fatal("failed to initialize selvane desktop app: {}", st.error().message());

    // Addresses.
    std::string loopback = fmt::format("http://127.0.0.1:{}", svc.port());
    logf("selvane desktop app listening on {}", loopback);
    std::string entry = svc.EntryURL();
    if (entry != loopback) logf("default browser entry available at {}", entry);

    // The stop operation.
    stopper.service = &svc;

    // Browser and tray notice.
    if (launch.hidden) {
        logLine("startup requested in hidden mode");
    } else if (launch.openBrowser) {
        if (auto st = openBrowser(entry); !st) logf("open browser: {}", st.error().message());
    }
    if (!flags.disableTray) {
        logLine("system tray is not enabled in this build (requires a desktop build with tray integration)");
    }

    // Signals now start the stop (one that came during start-up too).
    setSignalPhase(SignalPhase::armed);

    // Wait for the end.
    svc.waitDone();
    stopper.waitIfBegun();
    if (auto err = svc.serveErr()) fatal("desktop app exited: {}", err->message());
    (*closeLog)();
    endProcess(0);
}
