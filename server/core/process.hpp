// Child processes: argument vectors only (never a shell), an explicit
// environment, the child in its own process group, the whole group killed
// when the command's context ends, killed too when the server dies (however
// it dies), output captured or streamed line by line, and every started
// child reaped.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.hpp"
#include "core/error.hpp"

namespace selvane {

class Command {
public:
    // How one output stream of the child is handled.
    enum class Output {
        Capture,  // kept in memory: stdoutText()/stderrText()
        Lines,    // each line handed to the callback; the last 64 KiB are kept as well
        Discard,  // /dev/null
        Inherit,  // the server's own stream
        Fd,       // a descriptor the caller owns (stdoutFd/stderrFd)
    };

    std::string program;  // a path, or a name looked up on the guarded PATH
    std::vector<std::string> args;
    std::optional<std::vector<std::string>> env;  // "NAME=value"; unset: envSnapshot() at start
    std::string dir;                              // working directory; empty: the server's
    std::optional<std::string> stdinData;         // written to the child's input; unset: /dev/null

    Output stdoutMode = Output::Capture;
    Output stderrMode = Output::Capture;
    // Lines without their "\n" (a trailing "\r" is dropped too). Called on a
    // reader thread of this command.
    std::function<void(std::string_view)> onStdoutLine;
    std::function<void(std::string_view)> onStderrLine;
    int stdoutFd = -1;
    int stderrFd = -1;
    // Only for a hand-over that must finish after the server exits (the
    // browser opener of a second start); every other child dies with it.
    bool outlivesServer = false;

    Command();
    Command(Command&&) noexcept;
    Command& operator=(Command&&) noexcept;
    Command(const Command&) = delete;
    Command& operator=(const Command&) = delete;
    // A child still running is killed with its group and reaped.
    ~Command();

    // Ties the child to ctx: when ctx ends while it runs, the group is killed.
    void setContext(Context ctx);

    // Starts the child. Errors: `exec: "name": executable file not found in $PATH`,
    // "fork/exec <path>: <reason>", "command already started", or the
    // context's error when it ended before the start.
    Status start();
    // Waits for the child and its output. Errors: "exit status N",
    // "signal: killed" (its cause is the context's error when the context
    // killed it), "command not started".
    Status wait();
    Status run();

    const std::string& stdoutText() const;
    const std::string& stderrText() const;
    int pid() const;
    // Exit status after wait; -1 when the child ended by a signal or never ran.
    int exitCode() const;

private:
    void reset();
    struct State;
    std::unique_ptr<State> s_;
};

// A child description ready for the caller to connect and start.
Command newBackgroundCommand(std::string program, std::vector<std::string> args);
// The same, killed with its group when ctx is cancelled or its deadline passes.
Command newBackgroundCommandContext(const Context& ctx, std::string program, std::vector<std::string> args);

// env without any PYTHONIOENCODING, PYTHONUTF8 or NO_ALBUMENTATIONS_UPDATE entry
// (names compared ignoring case), followed by the three UTF-8 entries.
std::vector<std::string> appendPythonUTF8Env(const std::vector<std::string>& env);

// Runs a short Python command under a time-out. Failure text:
// "python command failed program=<program> args=<quoted args>: <stderr, else stdout, else run error>".
Status runPythonCommand(std::chrono::milliseconds timeout, const std::string& program,
                        const std::vector<std::string>& args);

}  // namespace selvane
