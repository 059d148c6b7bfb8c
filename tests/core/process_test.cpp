/*
 * Tests the child-process helpers: the Python environment rewrite, runPythonCommand's error text
 * and timeout, and Command's start, cancel, destruction, environment, directory, stdin and
 * line-split output. Several tests read /proc through processState to tell a live process from a
 * zombie or one that is gone. One test makes this process a subreaper and another changes signal
 * dispositions, each setting them back at its end.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <thread>

#include "core/environ.hpp"
#include "core/process.hpp"
#include "core/text.hpp"

using namespace selvane;

namespace {

// 'R', 'S', ... for a live process, 'Z' for a zombie, 0 when it is gone.
char processState(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    // An unreadable stat file means the process is gone and fully reaped.
    if (!std::getline(in, stat)) return 0;
    // The command name sits in parentheses and may hold spaces or ')', so the state letter is
    // taken two characters past the last ')'.
    auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() ? stat[close + 2] : 0;
}

}  // namespace

TEST(PythonEnv, ReplacesUTF8EntriesIgnoringCase) {
    std::vector<std::string> in = {"pythonutf8=0", "Path=/usr/bin", "PYTHONIOENCODING=latin-1", "NOEQUALS",
                                   "no_albumentations_update=0"};
    auto out = appendPythonUTF8Env(in);
    // Entries naming the managed variables are removed whatever their case and appended at the end
    // in fixed spelling and order; other entries, even one without '=', keep their place.
    EXPECT_EQ(out, (std::vector<std::string>{"Path=/usr/bin", "NOEQUALS", "PYTHONIOENCODING=utf-8", "PYTHONUTF8=1",
                                             "NO_ALBUMENTATIONS_UPDATE=1"}));
    EXPECT_EQ(in.size(), 5u);  // input untouched
}

TEST(PythonCommand, ErrorDetailComesFromStderrThenStdout) {
    auto st = runPythonCommand(std::chrono::seconds(30), "python3",
                               {"-c", "import sys; sys.stderr.write('boom\\n'); sys.exit(1)"});
    ASSERT_FALSE(st);
    // The error gives program and quoted args, then the detail: stderr when it has text, else
    // stdout, else the exit status.
    EXPECT_TRUE(startsWith(st.error().message(), "python command failed program=python3 args=[\"-c\" \""))
        << st.error().message();
    EXPECT_TRUE(endsWith(st.error().message(), ": boom")) << st.error().message();

    st = runPythonCommand(std::chrono::seconds(30), "python3", {"-c", "print('only detail'); raise SystemExit(1)"});
    ASSERT_FALSE(st);
    EXPECT_TRUE(endsWith(st.error().message(), ": only detail")) << st.error().message();

    st = runPythonCommand(std::chrono::seconds(30), "python3", {"-c", "raise SystemExit(3)"});
    ASSERT_FALSE(st);
    EXPECT_TRUE(endsWith(st.error().message(), ": exit status 3")) << st.error().message();

    EXPECT_TRUE(runPythonCommand(std::chrono::seconds(30), "python3", {"-c", "print('fine')"}));
}

TEST(PythonCommand, SeesUTF8Environment) {
    auto st = runPythonCommand(std::chrono::seconds(30), "python3",
                               {"-c", "import os,sys; sys.exit(0 if os.environ.get('PYTHONUTF8')=='1' else 1)"});
    EXPECT_TRUE(st) << st.error().message();
}

TEST(PythonCommand, TimeoutKillsTheChild) {
    auto st = runPythonCommand(std::chrono::milliseconds(300), "python3", {"-c", "import time; time.sleep(60)"});
    ASSERT_FALSE(st);
    // After 300 ms the child is killed; the error names the signal and counts as a deadline, not a
    // cancel.
    EXPECT_TRUE(endsWith(st.error().message(), ": signal: killed")) << st.error().message();
    EXPECT_TRUE(st.error().is(kErrDeadlineExceeded));
}

TEST(Command, CancelKillsChildAndGrandchildWithoutZombie) {
    // Orphans come to this process, so the grandchild's end can be read here.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    auto [ctx, cancel] = Context::withCancel(Context::background());
    // The child starts a grandchild, reports its pid, and both sleep.
    Command cmd = newBackgroundCommandContext(
        ctx, "python3",
        {"-c",
         "import subprocess,sys,time\n"
         "p = subprocess.Popen([sys.executable, '-c', 'import time; time.sleep(60)'])\n"
         "print(p.pid, flush=True)\n"
         "time.sleep(60)\n"});
    std::mutex mu;
    std::condition_variable cv;
    int grandchild = 0;
    cmd.stdoutMode = Command::Output::Lines;
    cmd.onStdoutLine = [&](std::string_view line) {
        std::lock_guard lk(mu);
        // A line that is not a number leaves grandchild at 0, so the wait below keeps going.
        grandchild = static_cast<int>(parseInt64(line).value_or(0));
        cv.notify_all();
    };
    ASSERT_TRUE(cmd.start());
    int child = cmd.pid();
    {
        std::unique_lock lk(mu);
        ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(30), [&] { return grandchild != 0; }));
    }
    // The grandchild must be alive before the cancel, or its later death would prove nothing.
    ASSERT_NE(processState(grandchild), 0);
    cancel();
    auto st = cmd.wait();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "signal: killed");
    EXPECT_TRUE(st.error().is(kErrCanceled));
    EXPECT_EQ(processState(child), 0) << "the child is reaped";
    // The grandchild got the group's kill.
    int status = 0;
    // The child script never signals the grandchild, so its SIGKILL came from the kill sent to the
    // group.
    ASSERT_EQ(::waitpid(grandchild, &status, 0), grandchild);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    EXPECT_EQ(processState(grandchild), 0);
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
}

TEST(Command, DestroyingARunningCommandKillsAndReapsIt) {
    int pid;
    {
        Command cmd = newBackgroundCommand("sleep", {"60"});
        ASSERT_TRUE(cmd.start());
        pid = cmd.pid();
    }
    // 0 rather than 'Z': the destructor both killed and reaped the sleep.
    EXPECT_EQ(processState(pid), 0);
}

// Children die with the server, but the kernel ties that to the thread that
// forked them: one started from a request thread that ends must live on.
TEST(Command, AChildOutlivesTheThreadThatStartedIt) {
    Command cmd = newBackgroundCommand("sleep", {"60"});
    std::thread([&] { ASSERT_TRUE(cmd.start()); }).join();
    // A whole other run happens before the check, and the sleep started on the ended thread must
    // still be running, not a zombie.
    ASSERT_TRUE(newBackgroundCommand("true", {}).run());
    char state = processState(cmd.pid());
    EXPECT_NE(state, 0);
    EXPECT_NE(state, 'Z');
}

TEST(Command, EnvironmentDirectoryInputAndLines) {
    char tmpl[] = "/tmp/selvane-proc-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    Command cmd = newBackgroundCommand(
        "python3", {"-c",
                    "import os,sys\n"
                    "print(os.getcwd()); print(os.environ.get('ONLY_THIS')); print('SELVANE_PROC_MARK' in os.environ)\n"
                    "sys.stdout.write(sys.stdin.read().upper())\n"
                    "sys.stderr.write('a\\r\\nb')\n"});
    envSet("SELVANE_PROC_MARK", "1");
    // Setting env replaces the inherited environment, so PATH and HOME are passed on by hand and
    // SELVANE_PROC_MARK is not seen.
    cmd.env = std::vector<std::string>{"ONLY_THIS=yes", "PATH=" + envGet("PATH"), "HOME=" + envGet("HOME")};
    cmd.dir = tmpl;
    // The input lacks a final newline; its upper-cased echo is the fourth stdout line.
    cmd.stdinData = "tail-without-newline";
    std::vector<std::string> errLines;
    cmd.stderrMode = Command::Output::Lines;
    cmd.onStderrLine = [&](std::string_view l) { errLines.emplace_back(l); };
    auto st = cmd.run();
    ASSERT_TRUE(st) << st.error().message() << cmd.stderrText();
    auto lines = split(cmd.stdoutText(), "\n");
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines[0], std::string(tmpl));
    EXPECT_EQ(lines[1], "yes");
    EXPECT_EQ(lines[2], "False");  // the server's own variables are not inherited
    EXPECT_EQ(lines[3], "TAIL-WITHOUT-NEWLINE");
    // "a\r\nb" splits into two lines, the carriage return dropped and the unterminated last line
    // still delivered.
    EXPECT_EQ(errLines, (std::vector<std::string>{"a", "b"}));
    ::rmdir(tmpl);

    // By default the child gets the guarded store's environment.
    Command inherit = newBackgroundCommand("python3", {"-c", "import os; print(os.environ.get('SELVANE_PROC_MARK'))"});
    ASSERT_TRUE(inherit.run());
    EXPECT_EQ(inherit.stdoutText(), "1\n");
    envUnset("SELVANE_PROC_MARK");
}

// The child starts as a fork would have started it, though it shares the
// server's memory until its exec: the six reset signals at their default even
// when the server ignores them, other ignored signals still ignored, nothing
// blocked, and no descriptor of the server's left open.
TEST(Command, ChildStartsWithDefaultSignalsAndNoServerDescriptors) {
    struct sigaction ignore {}, oldPipe {}, oldUsr2 {}, handler {}, oldUsr1 {};
    ignore.sa_handler = SIG_IGN;
    handler.sa_handler = [](int) {};
    ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &oldPipe), 0);
    ASSERT_EQ(::sigaction(SIGUSR2, &ignore, &oldUsr2), 0);
    ASSERT_EQ(::sigaction(SIGUSR1, &handler, &oldUsr1), 0);
    // Opened without O_CLOEXEC, so only the command's own closing keeps it out of the child.
    int leaked = ::open("/dev/null", O_RDONLY);  // no close-on-exec
    ASSERT_GE(leaked, 0);
    Command cmd = newBackgroundCommand(
        "sh", {"-c", "grep -E '^Sig(Ign|Blk|Cgt):' /proc/self/status; ls /proc/self/fd | sort -n | tr '\\n' ' '"});
    auto st = cmd.run();
    ::close(leaked);
    ::sigaction(SIGPIPE, &oldPipe, nullptr);
    ::sigaction(SIGUSR2, &oldUsr2, nullptr);
    ::sigaction(SIGUSR1, &oldUsr1, nullptr);
    ASSERT_TRUE(st) << st.error().message() << cmd.stderrText();
    auto mask = [&](std::string_view name) {
        auto at = cmd.stdoutText().find(std::string(name) + ":");
        // A missing field yields all ones, which fails the checks below instead of passing them.
        return at == std::string::npos ? ~0ull : std::stoull(cmd.stdoutText().substr(at + name.size() + 1), nullptr, 16);
    };
    // Signal n is bit n-1 of the hexadecimal masks in /proc status.
    auto bit = [](int sig) { return 1ull << (sig - 1); };
    EXPECT_EQ(mask("SigBlk"), 0ull) << cmd.stdoutText();
    EXPECT_NE(mask("SigIgn") & bit(SIGUSR2), 0ull) << cmd.stdoutText();
    // The server ignores SIGPIPE, yet the child must not; SIGUSR2, also ignored, stays ignored.
    EXPECT_EQ(mask("SigIgn") & bit(SIGPIPE), 0ull) << cmd.stdoutText();
    // ls's own directory descriptor is 3.
    EXPECT_TRUE(cmd.stdoutText().ends_with("\n0 1 2 3 ")) << cmd.stdoutText();
}

TEST(Command, StartErrors) {
    // A bare name is looked up in PATH; a name with a slash fails at exec with the system's reason
    // appended; an already ended context fails the start as canceled.
    Command missing = newBackgroundCommand("selvane-no-such-program", {});
    auto st = missing.start();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "exec: \"selvane-no-such-program\": executable file not found in $PATH");

    Command badPath = newBackgroundCommand("/nonexistent/prog", {});
    st = badPath.run();
    ASSERT_FALSE(st);
    EXPECT_TRUE(startsWith(st.error().message(), "fork/exec /nonexistent/prog: ")) << st.error().message();

    auto [ctx, cancel] = Context::withCancel(Context::background());
    cancel();
    Command late = newBackgroundCommandContext(ctx, "true", {});
    st = late.start();
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().is(kErrCanceled));
}
