// The apply script's text and its detached start; see update_apply_script.hpp.
#include "accounts/update_apply_script.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include "core/environ.hpp"
#include "core/text.hpp"

namespace selvane::accounts {

// Inside single quotes sh takes every character literally, so only the quote itself needs
// handling: it closes, adds an escaped quote and reopens, e.g. it's becomes 'it'\''s'.
std::string shellSingleQuote(std::string_view text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'') out += "'\\''";
        else out += c;
    }
    out += "'";
    return out;
}

// Keeps the directory part of the path: "/opt/x/app" gives "/opt/x/apply-update.sh", "/app" gives
// "/apply-update.sh", and "app" with no slash gives "./apply-update.sh".
std::string desktopUpdateHelperPath(std::string_view binaryPath) {
    std::string p(binaryPath);
    auto slash = p.rfind('/');
    std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : p.substr(0, slash));
    return dir == "/" ? "/" + std::string(kDesktopApplyScriptName) : dir + "/" + std::string(kDesktopApplyScriptName);
}

std::string buildDesktopApplyHelper(long pid, std::string_view currentExecutable, std::string_view newExecutable,
                                    std::string_view workingDir, const std::vector<std::string>& args) {
    std::vector<std::string> quoted;
    for (const auto& a : args) quoted.push_back(shellSingleQuote(a));
    // A bare "set --" still clears the positional parameters, so the final exec then passes no
    // arguments.
    std::string setArgs = quoted.empty() ? "set --" : "set -- " + join(quoted, " ");
    // Under set -e, every command that may fail is guarded by || or an if, so the loops keep
    // retrying instead of ending the script. The new binary is copied to "$current.new" and
    // renamed over the current one, so the replacement happens in a single mv.
    return fmt::format(R"(#!/bin/sh
set -e
old_pid={pid}
current={current}
next={next}
work_dir={work}
{setArgs}

i=0
while [ "$i" -lt 300 ]; do
    kill -0 "$old_pid" 2>/dev/null || break
    sleep 0.1
    i=$((i + 1))
done

cp -f -- "$current" "$current.bak" 2>/dev/null || true

replaced=0
i=0
while [ "$i" -lt 50 ]; do
    if cp -f -- "$next" "$current.new" 2>/dev/null && chmod 755 -- "$current.new" 2>/dev/null &&
        mv -f -- "$current.new" "$current" 2>/dev/null; then
        replaced=1
        break
    fi
    sleep 0.2
    i=$((i + 1))
done
if [ "$replaced" -ne 1 ]; then
    rm -f -- "$current.new"
    echo "replace current executable failed" >&2
    exit 1
fi

if [ -n "$work_dir" ]; then
    cd -- "$work_dir" 2>/dev/null || true
fi
exec "$current" "$@"
)",
                       fmt::arg("pid", pid), fmt::arg("current", shellSingleQuote(currentExecutable)),
                       fmt::arg("next", shellSingleQuote(newExecutable)), fmt::arg("work", shellSingleQuote(workingDir)),
                       fmt::arg("setArgs", setArgs));
}

// Forks twice. The first child starts a session, forks and exits at once; the parent waits only
// for that child. An errno from chdir or execve in the grandchild comes back through a
// close-on-exec pipe.
Status startDesktopUpdateHelper(const std::string& scriptPath, const std::string& workingDir) {
    // Everything the child needs is made before fork: after it only
    // async-signal-safe calls run.
    std::vector<std::string> envText = envSnapshot();
    // envp points into envText's strings, so envText must outlive the execve.
    std::vector<char*> envp;
    for (auto& e : envText) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string sh = "/bin/sh";
    std::string script = scriptPath;
    char* argv[] = {sh.data(), script.data(), nullptr};
    const char* dir = workingDir.empty() ? nullptr : workingDir.c_str();

    int pipefd[2];
    if (::pipe2(pipefd, O_CLOEXEC) != 0) return fail(sysError("pipe", errno));
    pid_t pid = ::fork();
    if (pid < 0) {
        int e = errno;
        ::close(pipefd[0]);
        ::close(pipefd[1]);
        return fail(sysError("fork", e));
    }
    if (pid == 0) {
        // A session of its own, so the server's shutdown does not reach it;
        // the second fork leaves it to init once this child exits.
        ::setsid();
        pid_t grandchild = ::fork();
        if (grandchild != 0) ::_exit(grandchild < 0 ? 1 : 0);
        // The server's blocked signals and changed handlers would otherwise carry into the script,
        // so the mask and these handlers are reset to defaults.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) ::signal(sig, SIG_DFL);
        int devnull = ::open("/dev/null", O_RDWR);
        if (devnull >= 0) {
            ::dup2(devnull, 0);
            ::dup2(devnull, 1);
            ::dup2(devnull, 2);
            if (devnull > 2) ::close(devnull);
        }
        if (dir && ::chdir(dir) != 0) {
            int e = errno;
            (void)!::write(pipefd[1], &e, sizeof e);
            ::_exit(127);
        }
        ::execve(argv[0], argv, envp.data());
        int e = errno;
        (void)!::write(pipefd[1], &e, sizeof e);
        ::_exit(127);
    }
    ::close(pipefd[1]);
    int status = 0;
    // Reaps the first child, which exits right after its own fork, so this wait is brief.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // The exec closes the pipe; an error number arrives only when it failed.
    int childErr = 0;
    ssize_t n;
    // Blocks until the grandchild's exec closes the pipe (0 bytes read) or the grandchild writes
    // an errno and exits.
    while ((n = ::read(pipefd[0], &childErr, sizeof childErr)) < 0 && errno == EINTR) {
    }
    ::close(pipefd[0]);
    if (n == static_cast<ssize_t>(sizeof childErr)) return fail(sysError("fork/exec /bin/sh", childErr));
    // The first child exits with 1 only when its second fork failed.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return fail("start update helper: fork failed");
    return ok();
}

}  // namespace selvane::accounts
