// The Python subtitle generator; see subtitle_generator.hpp.
#include "subtitles/subtitle_generator.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include <fmt/format.h>

#include "ai/readiness.hpp"
#include "core/environ.hpp"
#include "core/fs_paths.hpp"
#include "core/process.hpp"
#include "core/text.hpp"
#include "runtimeenv/file_ops.hpp"

namespace selvane::subtitles {
namespace {

// The interpreter runs this program as the runtime check. A module that fails to import ends
// Python with an error, and ensureRuntime then reports the runtime as unusable before any
// transcription starts.
constexpr const char* kVerifyProgram =
    "import faster_whisper, filelock, huggingface_hub, sentencepiece, torch, transformers\n"
    "print(faster_whisper.__file__)\n"
    "print(filelock.__version__)\n"
    "print(huggingface_hub.__version__)\n"
    "print(torch.__version__)\n"
    "print(transformers.__version__)\n";

// Splits at runs of spaces and tabs.
std::vector<std::string> fields(std::string_view s) {
    // Each pass skips a run of whitespace, then takes the run up to the next whitespace character.
    // Any isspace character separates fields, so an empty or all-blank string gives no fields.
    // Example: "PROGRESS  3\t10 ok" gives PROGRESS, 3, 10 and ok.
    std::vector<std::string> out;
    size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) i++;
        size_t j = i;
        while (j < s.size() && !std::isspace(static_cast<unsigned char>(s[j]))) j++;
        // The j > i test drops the empty run left when the string ends in whitespace.
        if (j > i) out.emplace_back(s.substr(i, j - i));
        i = j;
    }
    return out;
}

// A field that is not a 64-bit integer counts as 0, so "PROGRESS x 10" reports 0 of 10.
int64_t intOrZero(const std::string& s) { return parseInt64(s).value_or(0); }

// Reads the script's output line by line on the calling thread. A line over
// the limit or a read failure ends the reading with an error.
class LineReader {
public:
    // The reader does not close fd; the Pipe in Run owns it.
    explicit LineReader(int fd) : fd_(fd) {}

    // Next line without "\n" (and a "\r" before it); nullopt at the end.
    Result<std::optional<std::string>> next() {
        for (;;) {
            // scanned_ is how far pending_ was already searched without a newline, so after a new
            // read only the appended bytes are searched again.
            size_t nl = pending_.find('\n', scanned_);
            if (nl != std::string::npos) {
                std::string line = pending_.substr(0, nl);
                pending_.erase(0, nl + 1);
                scanned_ = 0;
                if (!line.empty() && line.back() == '\r') line.pop_back();
                // A line found whole is still rejected when it is longer than
                // kMaxSubtitleHelperLine, measured after its "\r" is dropped.
                if (line.size() > kMaxSubtitleHelperLine) return fail("bufio.Scanner: token too long");
                return std::optional<std::string>(std::move(line));
            }
            scanned_ = pending_.size();
            // With no newline yet, a buffer over the limit can never become an acceptable line, so
            // reading stops here instead of growing the buffer.
            if (pending_.size() > kMaxSubtitleHelperLine) return fail("bufio.Scanner: token too long");
            // At end of file, leftover bytes without a newline are handed out as the last line,
            // and the next call returns nullopt.
            if (eof_) {
                if (pending_.empty()) return std::optional<std::string>();
                std::string line = std::move(pending_);
                pending_.clear();
                scanned_ = 0;
                if (!line.empty() && line.back() == '\r') line.pop_back();
                return std::optional<std::string>(std::move(line));
            }
            char buf[65536];
            ssize_t k = ::read(fd_, buf, sizeof buf);
            if (k < 0) {
                if (errno == EINTR) continue;
                return fail(sysError("read", errno));
            }
            // Zero bytes means end of file; the loop goes round once more to hand out what is
            // left.
            if (k == 0) {
                eof_ = true;
                continue;
            }
            pending_.append(buf, static_cast<size_t>(k));
        }
    }

private:
    int fd_;
    std::string pending_;
    size_t scanned_ = 0;
    bool eof_ = false;
};

// Closes whichever end is still open when Run returns on any path. Run sets write to -1 after
// closing that end itself, so it is not closed twice.
struct Pipe {
    int read = -1;
    int write = -1;
    ~Pipe() {
        if (read >= 0) ::close(read);
        if (write >= 0) ::close(write);
    }
};

}  // namespace

std::optional<SubtitleProgressEvent> parseSubtitleProgressLine(std::string_view raw) {
    std::string line = trim(raw);
    // The trimmed line must start with "PROGRESS " and split into at least three fields. Fields
    // after the third are joined with single spaces as the message; with none, a default message
    // is used. Example: "PROGRESS 4 12 chunk done" gives 4, 12 and "chunk done".
    if (line.size() > 8 && startsWith(line, "PROGRESS ")) {
        auto f = fields(line);
        if (f.size() >= 3) {
            SubtitleProgressEvent e;
            e.progressCurrent = intOrZero(f[1]);
            e.progressTotal = intOrZero(f[2]);
            std::vector<std::string> rest(f.begin() + 3, f.end());
            e.message = rest.empty() ? std::string("后台正在生成字幕") : join(rest, " ");
            return e;
        }
    }
    if (startsWith(line, "LANG ")) {
        SubtitleProgressEvent e;
        // substr(5) skips "LANG "; the code is kept as sent, only trimmed.
        e.detectedLanguage = trim(std::string_view(line).substr(5));
        return e;
    }
    if (startsWith(line, "MESSAGE ")) {
        SubtitleProgressEvent e;
        e.message = trim(std::string_view(line).substr(8));
        return e;
    }
    return std::nullopt;
}

PythonSubtitleGenerator::PythonSubtitleGenerator(DataPaths paths)
    : paths_(std::move(paths)),
      runtimeDir_(joinPath(paths_.root, "subtitle-runtime")),
      helperPath_(joinPath(runtimeDir_, "transcribe.py")) {}

Result<std::string> PythonSubtitleGenerator::ensureRuntime() {
    std::lock_guard lk(mu_);
    if (auto s = mkdirAll(runtimeDir_, 0755); !s) return fail(wrap("create subtitle runtime dir", s.error()));
    if (auto s = runtimeenv::writeFile(helperPath_, transcribeScriptText(), 0755); !s)
        return fail(wrap("write subtitle helper script", s.error()));
    auto python = ai::resolveManagedRuntimePython(paths_);
    if (!python) return fail(wrap("subtitle runtime unavailable", python.error()));
    if (auto s = runPythonCommand(std::chrono::seconds(120), *python, {"-c", kVerifyProgram}); !s) {
        return fail(Error::withCause(fmt::format("verify subtitle runtime: {}；当前不会在运行时自动安装依赖，请在打包阶段预置 "
                                                 "faster-whisper/transformers/torch 运行时",
                                                 s.error().message()),
                                     s.error()));
    }
    return *python;
}

Status PythonSubtitleGenerator::Run(const Context& ctx, const std::string& manifestPath,
                                    const std::string& progressPath, const SubtitleEventFn& onEvent) {
    // The runtime is prepared on every run, so a broken runtime fails here before any process
    // starts.
    auto python = ensureRuntime();
    if (!python) return fail(python.error());
    std::string where =
        fmt::format("python={} helper={} manifest={} progress={}", *python, helperPath_, manifestPath, progressPath);

    Pipe out;
    int fds[2];
    // O_CLOEXEC keeps both ends from being inherited by programs this process executes.
    if (::pipe2(fds, O_CLOEXEC) != 0) return fail(wrap("create subtitle stdout pipe", sysError("pipe", errno)));
    out.read = fds[0];
    out.write = fds[1];

    // The run's own context lets a failed read kill the child before the wait.
    auto [runCtx, killChild] = scoped(Context::withCancel(ctx));
    Command cmd = newBackgroundCommandContext(runCtx, *python,
                                              {helperPath_, "--manifest", manifestPath, "--progress", progressPath});
    std::vector<std::string> env = appendPythonUTF8Env(envSnapshot());
    for (auto& e : ai::managedModelCacheProcessEnv(paths_)) env.push_back(e);
    for (const char* e : {"HF_HUB_DISABLE_XET=1", "HF_HUB_DISABLE_PROGRESS_BARS=1", "HF_HUB_DOWNLOAD_TIMEOUT=600",
                          "PYTHONUNBUFFERED=1", "TOKENIZERS_PARALLELISM=false"})
        env.push_back(e);
    // The script ties its life to this process through the parent-death signal.
    env.push_back(fmt::format("SELVANE_PARENT_PID={}", static_cast<long>(::getpid())));
    // A later entry replaces an earlier one of the same name.
    std::vector<std::string> merged;
    // Walking from the end keeps the last entry of each name, and reversing merged restores the
    // original order. Example: PATH=a, X=1, PATH=b becomes X=1, PATH=b.
    for (auto it = env.rbegin(); it != env.rend(); ++it) {
        std::string name = it->substr(0, it->find('='));
        bool seen = false;
        for (auto& m : merged)
            if (m.compare(0, name.size() + 1, name + "=") == 0) seen = true;
        if (!seen) merged.push_back(*it);
    }
    cmd.env = std::vector<std::string>(merged.rbegin(), merged.rend());
    cmd.stdoutMode = Command::Output::Fd;
    cmd.stdoutFd = out.write;
    cmd.stderrMode = Command::Output::Lines;  // only the last 64 KiB are kept
    if (auto s = cmd.start(); !s) return fail(wrap(fmt::format("start subtitle helper {}", where), s.error()));
    ::close(out.write);
    out.write = -1;

    LineReader reader(out.read);
    std::optional<Error> readErr;
    for (;;) {
        auto line = reader.next();
        if (!line) {
            readErr = line.error();
            break;
        }
        // nullopt means the script closed its output.
        if (!*line) break;
        std::string t = trim(**line);
        if (t.empty()) continue;
        auto ev = parseSubtitleProgressLine(t);
        // Lines the protocol does not recognise are skipped.
        if (ev && onEvent) onEvent(*ev);
    }
    // On a read error the child is killed through the run's context and still waited for. The read
    // error is reported, not the exit status.
    if (readErr) {
        killChild();
        (void)cmd.wait();
        return fail(wrap(fmt::format("read subtitle helper output {}", where), *readErr));
    }
    auto waited = cmd.wait();
    if (waited) return ok();
    // A failed exit reports the kept stderr tail, or the wait error's message when the script
    // wrote nothing there.
    std::string detail = trim(cmd.stderrText());
    if (detail.empty()) detail = waited.error().message();
    return fail(fmt::format("subtitle runtime {}: {}", where, detail));
}

}  // namespace selvane::subtitles
