// The line protocol and the generator's handling of its child: events in
// order, the runtime check before the script, exit failures, and an
// over-long output line that ends the run and leaves no child behind.
#include <gtest/gtest.h>

#include <signal.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "core/fs_paths.hpp"
#include "runtimeenv/install_roots.hpp"
#include "subtitles/subtitle_generator.hpp"
#include "support/test_util.hpp"

namespace selvane::subtitles {
namespace {

// The cases fix the parser's rules: a PROGRESS line with no trailing text gets the default running
// message, and surrounding whitespace is trimmed while inner runs collapse to one space, so "a
// b" becomes "a b". A count that does not parse becomes 0 while the other still parses. A line
// missing a field, or with a lowercase keyword, yields no event.
TEST(SubtitleProgressLine, RecognisedAndIgnoredLines) {
    struct Case {
        std::string line;
        bool recognised;
        std::string message;
        std::string language;
        int64_t current;
        int64_t total;
    };
    for (const auto& k : std::vector<Case>{
             {"PROGRESS 3 10", true, "后台正在生成字幕", "", 3, 10},
             {"  PROGRESS 3 10 正在生成字幕  ", true, "正在生成字幕", "", 3, 10},
             {"PROGRESS 3\t10  a   b", true, "a b", "", 3, 10},
             {"PROGRESS x 10", true, "后台正在生成字幕", "", 0, 10},
             {"PROGRESS 3", false, "", "", 0, 0},
             {"LANG en", true, "", "en", 0, 0},
             {"LANG", false, "", "", 0, 0},
             {"MESSAGE 正在加载翻译模型 x", true, "正在加载翻译模型 x", "", 0, 0},
             {"progress 1 2", false, "", "", 0, 0},
             {"Warning: something", false, "", "", 0, 0},
         }) {
        auto ev = parseSubtitleProgressLine(k.line);
        ASSERT_EQ(ev.has_value(), k.recognised) << k.line;
        // Unrecognised lines produce no event, so only the presence check above applies to them.
        if (!ev) continue;
        EXPECT_EQ(ev->message, k.message) << k.line;
        EXPECT_EQ(ev->detectedLanguage, k.language) << k.line;
        EXPECT_EQ(ev->progressCurrent, k.current) << k.line;
        EXPECT_EQ(ev->progressTotal, k.total) << k.line;
    }
}

// Processes of the group that are not zombies (killed grandchildren may
// wait a moment for init to reap them).
int liveGroupMembers(pid_t group) {
    int n = 0;
    // Every /proc entry is tried; entries that are not processes, or that vanish during the scan,
    // have no readable stat and are skipped by the readFile check.
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
        auto stat = readFile(e.path().string() + "/stat");
        if (!stat) continue;
        // The command name in stat is wrapped in parentheses and may itself contain spaces or ')'.
        // Parsing therefore starts after the last ')', where state, ppid and pgrp follow in that
        // order.
        auto close = stat->rfind(')');
        if (close == std::string::npos) continue;
        char state = 0;
        int ppid = 0, pgrp = 0;
        // A process is counted only when all three fields parse. For example, " S 1 4242" counts
        // for group 4242, but " Z 1 4242" does not.
        if (std::sscanf(stat->c_str() + close + 1, " %c %d %d", &state, &ppid, &pgrp) == 3 && pgrp == group &&
            state != 'Z')
            n++;
    }
    return n;
}

// A data folder whose managed interpreter is a shell script: "-c" is the
// runtime check, anything else the script run; both follow FAKE_SUBTITLE_MODE.
class FakeRuntimeTest : public ::testing::Test {
protected:
    void SetUp() override {
        paths = dataPathsUnder(dir.path);
        // The script goes exactly where the generator looks for the managed interpreter, so the
        // run under test executes it instead of a real Python.
        std::string python = runtimeenv::bundledPythonPath(runtimeenv::ManagedRuntimeRoot(paths));
        std::filesystem::create_directories(std::filesystem::path(python).parent_path());
        pidFile = dir / "child.pid";
        // Each script run writes its own PID to pidFile before acting on the mode, so a test can
        // tell whether the script stage was reached and which process to probe. The "ok" mode
        // mixes a CRLF line, a noise line and a blank line with the three protocol lines. The
        // "long" mode prints 2 MiB on one line and then sleeps, so the child never ends the run by
        // exiting.
        std::ofstream(python) << "#!/bin/sh\n"
                                 "mode=\"$FAKE_SUBTITLE_MODE\"\n"
                                 "if [ \"$1\" = \"-c\" ]; then\n"
                                 "  if [ \"$mode\" = noverify ]; then echo \"No module named 'torch'\" >&2; exit 1; fi\n"
                                 "  exit 0\n"
                                 "fi\n"
                                 "echo $$ > " + pidFile + "\n"
                                 "case \"$mode\" in\n"
                                 "  ok) printf 'MESSAGE start\\r\\nnoise\\n\\nLANG en\\nPROGRESS 1 2 正在生成字幕\\n';"
                                 "      echo \"$HF_HUB_DISABLE_XET $PYTHONUNBUFFERED $2\" >&2; exit 0;;\n"
                                 "  silent) exit 1;;\n"
                                 "  loud) echo 'Traceback: boom' >&2; exit 1;;\n"
                                 "  long) head -c 2097152 /dev/zero | tr '\\0' a; echo; sleep 60;;\n"
                                 "esac\n";
        // Without the owner execute bit the interpreter could not be launched.
        std::filesystem::permissions(python, std::filesystem::perms::owner_all);
    }

    Status run(const std::string& mode, std::vector<SubtitleProgressEvent>* events = nullptr) {
        // The script reads FAKE_SUBTITLE_MODE from the environment that the child inherits from
        // this process.
        selvane::testing::EnvGuard env("FAKE_SUBTITLE_MODE", mode);
        PythonSubtitleGenerator gen(paths);
        return gen.Run(Context::background(), dir / "manifest.json", dir / "progress.json",
                       [&](const SubtitleProgressEvent& e) {
                           // events is optional; tests that only check the Status pass nothing,
                           // and the callback then drops every event.
                           if (events) events->push_back(e);
                       });
    }

    selvane::testing::TempDir dir;
    DataPaths paths;
    std::string pidFile;
};

TEST_F(FakeRuntimeTest, EventsArriveInOrderAndTheScriptIsWrittenOut) {
    std::vector<SubtitleProgressEvent> events;
    auto st = run("ok", &events);
    ASSERT_TRUE(st) << st.error().message();
    // There are three events, not five: the noise line and the blank line are ignored. The
    // CRLF-terminated MESSAGE line still yields "start" without a carriage return.
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].message, "start");
    EXPECT_EQ(events[1].detectedLanguage, "en");
    EXPECT_EQ(events[2].progressCurrent, 1);
    // Before the run, the generator writes its script into subtitle-runtime under the data folder;
    // the file must match transcribeScriptText() byte for byte.
    auto script = readFile(dir / "subtitle-runtime/transcribe.py");
    ASSERT_TRUE(script);
    EXPECT_EQ(*script, transcribeScriptText());
}

TEST_F(FakeRuntimeTest, FailuresCarryTheirCause) {
    struct Case {
        std::string mode;
        std::string prefix;
        std::string suffix;
    };
    for (const auto& k : std::vector<Case>{
             {"noverify", "verify subtitle runtime: python command failed", "请在打包阶段预置 faster-whisper/transformers/torch 运行时"},
             {"silent", "subtitle runtime python=", "progress.json: exit status 1"},
             {"loud", "subtitle runtime python=", ": Traceback: boom"},
         }) {
        // Removing the PID file between cases keeps one mode's file from hiding whether the next
        // mode reached the script.
        std::filesystem::remove(pidFile);
        auto st = run(k.mode);
        ASSERT_FALSE(st) << k.mode;
        // Messages are checked by prefix and suffix, because the part after "python=" carries the
        // interpreter path under the temporary folder.
        EXPECT_TRUE(st.error().message().starts_with(k.prefix)) << st.error().message();
        EXPECT_TRUE(st.error().message().ends_with(k.suffix)) << st.error().message();
        // The runtime check stops the run before the script starts.
        EXPECT_EQ(std::filesystem::exists(pidFile), k.mode != "noverify") << k.mode;
    }
}

TEST_F(FakeRuntimeTest, OverLongLineEndsTheRunAndLeavesNoChild) {
    auto st = run("long");
    ASSERT_FALSE(st);
    // The error comes from reading the helper's output, not from an exit status, because the child
    // is still sleeping when the over-long line arrives.
    EXPECT_TRUE(st.error().message().starts_with("read subtitle helper output python=")) << st.error().message();
    auto pid = readFile(pidFile);
    ASSERT_TRUE(pid);
    pid_t child = static_cast<pid_t>(std::stol(*pid));
    // Signal 0 only probes for the process. ESRCH means it no longer exists even as a zombie, so
    // the generator both ended it and reaped it.
    EXPECT_EQ(::kill(child, 0), -1);
    EXPECT_EQ(errno, ESRCH);
    // The group is looked up by the script's PID, which only finds members if the child leads its
    // own group. Zero live members means head, tr and sleep ended too.
    EXPECT_EQ(liveGroupMembers(child), 0) << "a member of the child's group is still running";
}

TEST_F(FakeRuntimeTest, MissingInterpreterAsksForTheRuntimePackage) {
    // Deleting python-runtimes removes the fake interpreter, so the run fails before any runtime
    // check.
    std::filesystem::remove_all(dir / "python-runtimes");
    auto st = run("ok");
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().message().starts_with("subtitle runtime unavailable: ")) << st.error().message();
}

}  // namespace
}  // namespace selvane::subtitles
