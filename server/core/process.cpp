#include "core/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "core/environ.hpp"
#include "core/text.hpp"

namespace selvane {
namespace {

constexpr size_t kLineTail = 64 * 1024;

bool isExecutableFile(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// Looks a bare name up on the guarded PATH (run-time changes included).
Result<std::string> findProgram(const std::string& name) {
    if (name.find('/') != std::string::npos) return name;
    if (!name.empty()) {
        for (auto& dir : split(envGet("PATH"), ":")) {
            std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + name;
            if (isExecutableFile(candidate)) return candidate;
        }
    }
    return fail(fmt::format("exec: {}: executable file not found in $PATH", quoteGo(name)));
}

void closeFd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// What the child is made of; every pointer stays valid until the spawn
// returned.
struct SpawnPlan {
    std::string path;
    char* const* argv = nullptr;
    char* const* envp = nullptr;
    const char* dir = nullptr;
    int fds[3] = {-1, -1, -1};
    bool dieWithParent = true;
};

// Hands the error number to the waiting parent and ends the child.
[[noreturn]] void dieInChild(int errWrite, int err) {
    (void)!::write(errWrite, &err, sizeof err);
    ::_exit(127);
}

// Runs in the child until its exec, on its own stack but in the server's
// memory: only async-signal-safe calls, and nothing written that the server reads.
[[noreturn]] void execChild(const SpawnPlan& plan, pid_t parent, int errWrite) {
    auto die = [&](int err) { dieInChild(errWrite, err); };
    // The child goes when the server goes, even by SIGKILL; the clone keeps
    // this thread, which lives as long as the server, as its parent.
    if (plan.dieWithParent) {
        if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) die(errno);
        if (::getppid() != parent) ::_exit(127);
    }
    // Own group, so a kill reaches its children too.
    if (::setpgid(0, 0) != 0) die(errno);
    // The child shares the server's memory until the exec, so no server
    // handler may run in it: every handled signal goes back to its default
    // (as the exec would do), and these six even when ignored.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) {
        bool reset = sig == SIGPIPE || sig == SIGINT || sig == SIGTERM || sig == SIGHUP || sig == SIGQUIT ||
                     sig == SIGCHLD;
        struct sigaction now {};
        if (!reset && (::sigaction(sig, nullptr, &now) != 0 || now.sa_handler == SIG_IGN ||
                       now.sa_handler == SIG_DFL)) {
            continue;
        }
        ::sigaction(sig, &dfl, nullptr);
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // Sources first moved above the standard numbers, so one dup2 cannot
    // overwrite the source of the next.
    int moved[3];
    for (int target = 0; target < 3; ++target) {
        int src = plan.fds[target];
        if (src == -1) {
            src = ::open("/dev/null", target == 0 ? O_RDONLY : O_WRONLY);
            if (src < 0) die(errno);
        }
        if (src == -2) {
            moved[target] = -2;
            continue;
        }
        moved[target] = ::fcntl(src, F_DUPFD_CLOEXEC, 3);
        if (moved[target] < 0) die(errno);
    }
    for (int target = 0; target < 3; ++target) {
        if (moved[target] != -2 && ::dup2(moved[target], target) < 0) die(errno);
    }
    if (plan.dir && ::chdir(plan.dir) != 0) die(errno);
    // Descriptors the server opened without close-on-exec stay out of the
    // child; the error pipe closes with the exec.
    if (errWrite > 3) ::syscall(SYS_close_range, 3u, unsigned(errWrite - 1), 0u);
    ::syscall(SYS_close_range, unsigned(errWrite + 1), ~0u, 0u);
    ::execve(plan.path.c_str(), plan.argv, plan.envp);
    dieInChild(errWrite, errno);
}

struct ChildStart {
    const SpawnPlan* plan;
    pid_t parent;
    int errRead, errWrite;
};

int startChild(void* arg) {
    auto* start = static_cast<ChildStart*>(arg);
    ::close(start->errRead);
    execChild(*start->plan, start->parent, start->errWrite);
}

// The child shares the server's memory and this thread waits until it has
// called exec (or died): a fork would copy the page tables of a large server
// and leave every page copy-on-write, so that each thread's next writes fault
// and flush the TLBs of every core, at each of a scan's many starts.
Result<pid_t> forkChild(const SpawnPlan& plan) {
    int errPipe[2];
    if (::pipe2(errPipe, O_CLOEXEC) != 0) return fail(sysError("fork/exec " + plan.path, errno));
    // Signals stay blocked on the spawning thread, so none is handled on
    // this stack before the child has reset its handlers.
    alignas(64) char stack[64 * 1024];
    ChildStart start{&plan, ::getpid(), errPipe[0], errPipe[1]};
    pid_t pid = ::clone(startChild, stack + sizeof stack, CLONE_VM | CLONE_VFORK | SIGCHLD, &start);
    int forkErr = errno;
    ::close(errPipe[1]);
    if (pid < 0) {
        ::close(errPipe[0]);
        return fail(sysError("fork/exec " + plan.path, forkErr));
    }
    // The exec closes the pipe; an error number arrives only when it failed.
    int childErr = 0;
    ssize_t n;
    while ((n = ::read(errPipe[0], &childErr, sizeof childErr)) < 0 && errno == EINTR) {
    }
    ::close(errPipe[0]);
    if (n == static_cast<ssize_t>(sizeof childErr)) {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return fail(sysError("fork/exec " + plan.path, childErr));
    }
    return pid;
}

// The parent-death signal fires when the thread that forked ends, not the
// process; children are therefore forked from one thread that never ends.
Result<pid_t> spawnOnKeeperThread(const SpawnPlan& plan) {
    struct Keeper {
        std::mutex mu;
        std::condition_variable cv;
        std::deque<std::function<void()>> work;
    };
    static Keeper* keeper = [] {
        auto* k = new Keeper;  // never freed: the thread uses it until exit
        std::thread([k] {
            // No signal meant for the server is handled on this thread.
            sigset_t all;
            sigfillset(&all);
            pthread_sigmask(SIG_BLOCK, &all, nullptr);
            for (;;) {
                std::function<void()> job;
                {
                    std::unique_lock lk(k->mu);
                    k->cv.wait(lk, [&] { return !k->work.empty(); });
                    job = std::move(k->work.front());
                    k->work.pop_front();
                }
                job();
            }
        }).detach();
        return k;
    }();
    std::promise<Result<pid_t>> done;
    auto result = done.get_future();
    {
        std::lock_guard lk(keeper->mu);
        keeper->work.emplace_back([&] { done.set_value(forkChild(plan)); });
    }
    keeper->cv.notify_one();
    return result.get();
}

}  // namespace

// The part the context's kill reaches. Shared with the context callback, so
// a kill racing with the end of wait never touches a destroyed command.
struct ChildGroup {
    std::mutex mu;          // guards reaped against the kill
    pid_t pid = -1;
    bool reaped = false;
    std::atomic<bool> killedByContext{false};
    int wakeRead = -1, wakeWrite = -1;

    ~ChildGroup() {
        closeFd(wakeRead);
        closeFd(wakeWrite);
    }

    void kill(bool byContext) {
        std::lock_guard lk(mu);
        // The leader stays unreaped (a zombie at worst) until wait is done,
        // so its id still names this group here.
        if (!reaped && pid > 0) {
            if (byContext) killedByContext = true;
            ::kill(-pid, SIGKILL);
        }
        if (byContext && wakeWrite >= 0) {
            char c = 1;
            [[maybe_unused]] auto n = ::write(wakeWrite, &c, 1);
        }
    }
};

struct Command::State {
    std::optional<Context> ctx;
    uint64_t ctxHook = 0;
    bool hooked = false;

    bool started = false;
    bool waited = false;
    pid_t pid = -1;
    int exitCode = -1;
    std::shared_ptr<ChildGroup> group = std::make_shared<ChildGroup>();

    int outRead = -1, errRead = -1, inWrite = -1;
    std::string outText, errText;
    std::thread io;
};

Command::Command() : s_(std::make_unique<State>()) {}
Command::Command(Command&&) noexcept = default;

Command& Command::operator=(Command&& other) noexcept {
    if (this != &other) {
        reset();
        s_ = std::move(other.s_);
    }
    return *this;
}

Command::~Command() { reset(); }

void Command::reset() {
    if (!s_) return;
    if (s_->started && !s_->waited) {
        s_->group->kill(false);
        (void)wait();
    }
}

void Command::setContext(Context ctx) { s_->ctx = std::move(ctx); }

namespace {

struct LineSplitter {
    std::string pending;
    void feed(std::string_view data, const std::function<void(std::string_view)>& fn) {
        pending.append(data);
        size_t start = 0;
        for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
            std::string_view line(pending.data() + start, nl - start);
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
            if (fn) fn(line);
        }
        pending.erase(0, start);
    }
    void finish(const std::function<void(std::string_view)>& fn) {
        std::string_view line(pending);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (!line.empty() && fn) fn(line);
        pending.clear();
    }
};

void keepTail(std::string& text, std::string_view data) {
    text.append(data);
    if (text.size() > kLineTail) text.erase(0, text.size() - kLineTail);
}

}  // namespace

Status Command::start() {
    auto& s = *s_;
    if (s.started) return fail("command already started");
    if (s.ctx && s.ctx->done()) return fail(*s.ctx->err());

    auto path = findProgram(program);
    if (!path) return fail(path.error());

    std::vector<std::string> envList = env ? *env : envSnapshot();
    std::vector<char*> argv, envp;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (auto& e : envList) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);

    int outPipe[2] = {-1, -1}, errPipe[2] = {-1, -1}, inPipe[2] = {-1, -1};
    auto cleanup = [&] {
        for (int* p : {outPipe, errPipe, inPipe}) {
            closeFd(p[0]);
            closeFd(p[1]);
        }
    };
    auto needsPipe = [](Output m) { return m == Output::Capture || m == Output::Lines; };
    if ((needsPipe(stdoutMode) && ::pipe2(outPipe, O_CLOEXEC) != 0) ||
        (needsPipe(stderrMode) && ::pipe2(errPipe, O_CLOEXEC) != 0) ||
        (stdinData && ::pipe2(inPipe, O_CLOEXEC) != 0)) {
        int err = errno;
        cleanup();
        return fail(sysError("fork/exec " + *path, err));
    }

    // Each standard descriptor of the child: a pipe end or the caller's
    // descriptor, /dev/null (-1), or the server's own (-2).
    SpawnPlan plan;
    plan.path = *path;
    plan.argv = argv.data();
    plan.envp = envp.data();
    plan.dir = dir.empty() ? nullptr : dir.c_str();
    plan.dieWithParent = !outlivesServer;
    plan.fds[0] = stdinData ? inPipe[0] : -1;
    auto source = [&](Output mode, int pipeWrite, int callerFd) {
        switch (mode) {
            case Output::Capture:
            case Output::Lines: return pipeWrite;
            case Output::Discard: return -1;
            case Output::Inherit: return -2;
            case Output::Fd: return callerFd >= 0 ? callerFd : -1;
        }
        return -1;
    };
    plan.fds[1] = source(stdoutMode, outPipe[1], stdoutFd);
    plan.fds[2] = source(stderrMode, errPipe[1], stderrFd);

    auto spawned = spawnOnKeeperThread(plan);
    if (!spawned) {
        cleanup();
        return fail(spawned.error());
    }
    pid_t pid = *spawned;
    closeFd(outPipe[1]);
    closeFd(errPipe[1]);
    closeFd(inPipe[0]);
    s.outRead = outPipe[0];
    s.errRead = errPipe[0];
    s.inWrite = inPipe[1];
    s.pid = pid;
    s.started = true;

    auto group = s.group;
    group->pid = pid;
    int wake[2];
    if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) == 0) {
        group->wakeRead = wake[0];
        group->wakeWrite = wake[1];
    }
    if (s.ctx) {
        s.ctxHook = s.ctx->onDone([group] { group->kill(true); });
        s.hooked = true;
    }

    if (s.outRead >= 0 || s.errRead >= 0 || s.inWrite >= 0) {
        std::string input = stdinData.value_or("");
        s.io = std::thread([st = &s, input = std::move(input), outMode = stdoutMode, errMode = stderrMode,
                            onOut = onStdoutLine, onErr = onStderrLine] {
            // A write to a child that stopped reading must fail, not kill the server.
            sigset_t pipeSet;
            sigemptyset(&pipeSet);
            sigaddset(&pipeSet, SIGPIPE);
            pthread_sigmask(SIG_BLOCK, &pipeSet, nullptr);
            if (st->inWrite >= 0) ::fcntl(st->inWrite, F_SETFL, O_NONBLOCK);

            LineSplitter outLines, errLines;
            size_t written = 0;
            bool woken = false;
            char buf[16384];
            while (st->outRead >= 0 || st->errRead >= 0 || st->inWrite >= 0) {
                if (st->inWrite >= 0 && written >= input.size()) {
                    closeFd(st->inWrite);
                    continue;
                }
                pollfd fds[4];
                int n = 0;
                int outIdx = -1, errIdx = -1, inIdx = -1, wakeIdx = -1;
                if (st->outRead >= 0) { outIdx = n; fds[n++] = {st->outRead, POLLIN, 0}; }
                if (st->errRead >= 0) { errIdx = n; fds[n++] = {st->errRead, POLLIN, 0}; }
                if (st->inWrite >= 0) { inIdx = n; fds[n++] = {st->inWrite, POLLOUT, 0}; }
                if (st->group->wakeRead >= 0 && !woken) { wakeIdx = n; fds[n++] = {st->group->wakeRead, POLLIN, 0}; }
                // Once the context ended, the killed group closes its ends at
                // once; a member that left the group gets one second.
                int r = ::poll(fds, n, woken ? 1000 : -1);
                if (r < 0) {
                    if (errno == EINTR) continue;
                    break;
                }
                if (r == 0) break;
                if (wakeIdx >= 0 && fds[wakeIdx].revents) woken = true;
                auto drain = [&](int idx, int& fd, Output mode, std::string& text, LineSplitter& lines,
                                 const std::function<void(std::string_view)>& fn) {
                    if (idx < 0 || !fds[idx].revents) return;
                    ssize_t k = ::read(fd, buf, sizeof buf);
                    if (k < 0 && (errno == EINTR || errno == EAGAIN)) return;
                    if (k <= 0) {
                        if (mode == Output::Lines) lines.finish(fn);
                        closeFd(fd);
                        return;
                    }
                    std::string_view chunk(buf, static_cast<size_t>(k));
                    if (mode == Output::Lines) {
                        keepTail(text, chunk);
                        lines.feed(chunk, fn);
                    } else {
                        text.append(chunk);
                    }
                };
                drain(outIdx, st->outRead, outMode, st->outText, outLines, onOut);
                drain(errIdx, st->errRead, errMode, st->errText, errLines, onErr);
                if (inIdx >= 0 && fds[inIdx].revents) {
                    ssize_t k = ::write(st->inWrite, input.data() + written, input.size() - written);
                    if (k > 0) {
                        written += static_cast<size_t>(k);
                    } else if (k < 0 && errno != EINTR && errno != EAGAIN) {
                        closeFd(st->inWrite);
                    }
                }
            }
            closeFd(st->outRead);
            closeFd(st->errRead);
            closeFd(st->inWrite);
        });
    }
    return ok();
}

Status Command::wait() {
    auto& s = *s_;
    if (!s.started) return fail("command not started");
    if (s.waited) return fail("command already waited for");
    s.waited = true;

    // Learn that the child ended without reaping it, so the group id stays
    // valid for a kill until the output is drained.
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(s.pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
    }
    if (s.io.joinable()) s.io.join();
    {
        std::lock_guard lk(s.group->mu);
        s.group->reaped = true;
    }
    int status = 0;
    while (::waitpid(s.pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (s.hooked) {
        s.ctx->removeOnDone(s.ctxHook);
        s.hooked = false;
    }

    if (WIFEXITED(status)) {
        s.exitCode = WEXITSTATUS(status);
        if (s.exitCode == 0) return ok();
        return fail(fmt::format("exit status {}", s.exitCode));
    }
    s.exitCode = -1;
    int sig = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    std::string text = sig == SIGKILL ? "signal: killed" : fmt::format("signal: {}", ::strsignal(sig));
    if (s.group->killedByContext && s.ctx && s.ctx->err()) return fail(Error::withCause(text, *s.ctx->err()));
    return fail(Error(text));
}

Status Command::run() {
    if (auto st = start(); !st) return st;
    return wait();
}

const std::string& Command::stdoutText() const { return s_->outText; }
const std::string& Command::stderrText() const { return s_->errText; }
int Command::pid() const { return s_->pid; }
int Command::exitCode() const { return s_->exitCode; }

Command newBackgroundCommand(std::string program, std::vector<std::string> args) {
    Command c;
    c.program = std::move(program);
    c.args = std::move(args);
    return c;
}

Command newBackgroundCommandContext(const Context& ctx, std::string program, std::vector<std::string> args) {
    Command c = newBackgroundCommand(std::move(program), std::move(args));
    c.setContext(ctx);
    return c;
}

std::vector<std::string> appendPythonUTF8Env(const std::vector<std::string>& env) {
    static const char* const kEntries[] = {"PYTHONIOENCODING=utf-8", "PYTHONUTF8=1", "NO_ALBUMENTATIONS_UPDATE=1"};
    std::vector<std::string> out;
    out.reserve(env.size() + 3);
    for (auto& e : env) {
        auto eq = e.find('=');
        if (eq != std::string::npos) {
            std::string_view name(e.data(), eq);
            if (equalFold(name, "PYTHONIOENCODING") || equalFold(name, "PYTHONUTF8") ||
                equalFold(name, "NO_ALBUMENTATIONS_UPDATE"))
                continue;
        }
        out.push_back(e);
    }
    for (auto* e : kEntries) out.emplace_back(e);
    return out;
}

Status runPythonCommand(std::chrono::milliseconds timeout, const std::string& program,
                        const std::vector<std::string>& args) {
    auto [ctx, cancel] = scoped(Context::withTimeout(Context::background(), timeout));
    Command cmd = newBackgroundCommandContext(ctx, program, args);
    cmd.env = appendPythonUTF8Env(envSnapshot());
    auto st = cmd.run();
    if (st) return ok();
    std::string detail = trim(cmd.stderrText());
    if (detail.empty()) detail = trim(cmd.stdoutText());
    if (detail.empty()) detail = st.error().message();
    return fail(Error::withCause(
        fmt::format("python command failed program={} args={}: {}", program, quoteGoList(args), detail),
        st.error()));
}

}  // namespace selvane
