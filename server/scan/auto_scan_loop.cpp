// The auto-scan loop: on every tick (30 s, the first one a tick after the
// start) each library with an interval whose last scan ended at least that
// interval ago, and that has no blocking job, gets an automatic scan. Whether
// a library is due is worked out afresh from the database each tick; the
// loop keeps no state of its own and its failures never stop it.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "core/log.hpp"
#include "core/text.hpp"
#include "scan/task_runtime.hpp"

namespace selvane::scan {

namespace {

struct DueLibrary {
    std::string rootPath;
    Time dueAt;
};

}  // namespace

Result<std::optional<Time>> TaskRuntime::lastFailedAutoScanEnd(const std::string& rootPath) {
    auto c = conn();
    if (!c) return fail(c.error());
    auto job = store::loadLatestFailedAutoScanJob(*c, rootPath);
    if (!job) return fail(job.error());
    if (!*job) return std::optional<Time>();
    const auto& j = **job;
    return std::optional<Time>(j.finishedAt && !j.finishedAt->isZero() ? *j.finishedAt : j.updatedAt);
}

Result<std::vector<std::string>> TaskRuntime::nextAutoScanLibraryPaths(const Time& now) {
    std::vector<store::LibraryRecord> libraries;
    {
        auto c = conn();
        if (!c) return fail(c.error());
        auto listed = store::listLibrariesWithFilter(*c, "", {});
        if (!listed) return fail(listed.error());
        libraries = std::move(*listed);
    }
    std::vector<DueLibrary> due;
    for (const auto& lib : libraries) {
        if (lib.autoScanMinutes <= 0) continue;
        auto blocking = loadBlockingTaskJobByLibrary(lib.rootPath);
        if (!blocking) return fail(blocking.error());
        if (*blocking) continue;
        Time dueAt = lib.lastScannedAt ? lib.lastScannedAt->add(std::chrono::minutes(lib.autoScanMinutes)) : now;
        if (dueAt > now) continue;
        // A failed automatic scan waits its interval like a finished one, so a
        // library that always fails is not tried again at every tick.
        auto failed = lastFailedAutoScanEnd(lib.rootPath);
        if (!failed) return fail(failed.error());
        if (*failed) {
            Time retryAt = (*failed)->add(std::chrono::minutes(lib.autoScanMinutes));
            if (retryAt > now) continue;
            if (retryAt > dueAt) dueAt = retryAt;
        }
        due.push_back({lib.rootPath, dueAt});
    }
    std::stable_sort(due.begin(), due.end(), [](const DueLibrary& a, const DueLibrary& b) {
        if (a.dueAt != b.dueAt) return a.dueAt < b.dueAt;
        return a.rootPath < b.rootPath;
    });
    std::vector<std::string> out;
    for (auto& d : due) out.push_back(std::move(d.rootPath));
    return out;
}

void TaskRuntime::runAutoScanTick(const Time& now) {
    auto due = nextAutoScanLibraryPaths(now);
    if (!due) {
        logf("select auto scan library: {}", due.error().message());
        return;
    }
    for (const auto& root : *due) {
        auto started = startScanWithSource(root, store::kTriggerAuto);
        // A job that began between the selection and the start is no failure.
        if (!started && !started.error().is(kErrTaskConflict)) {
            logf("start auto scan for {}: {}", root, started.error().message());
        }
    }
}

void TaskRuntime::startAutoScanLoop() {
    std::lock_guard g(autoScanMu_);
    if (autoScanThread_.joinable()) return;
    auto [ctx, stop] = Context::withCancel(Context::background());
    autoScanStop_ = stop;
    autoScanThread_ = std::thread([this, ctx = ctx] {
        while (ctx.sleep(options_.autoScanTick)) runAutoScanTick(options_.now().utc());
    });
}

void TaskRuntime::stopAutoScanLoop() {
    std::thread t;
    {
        std::lock_guard g(autoScanMu_);
        if (autoScanStop_) autoScanStop_();
        autoScanStop_ = nullptr;
        t = std::move(autoScanThread_);
    }
    if (t.joinable()) t.join();
}

}  // namespace selvane::scan
