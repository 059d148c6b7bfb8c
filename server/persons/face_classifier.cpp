// The face script's runtime and child process; see face_classifier.hpp.
#include "persons/face_classifier.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

#include "ai/readiness.hpp"
#include "core/environ.hpp"
#include "core/fs_paths.hpp"
#include "core/process.hpp"
#include "core/text.hpp"
#include "store/video_code_reads.hpp"

namespace selvane::persons {

namespace {

bool pathExists(const std::string& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0;
}

// Passing the mode to open only affects a newly created file, and the process umask can narrow it,
// so fchmod also sets it for a file that already existed. The result is the write's status; a
// failed write still closes the descriptor.
Status writeFileMode(const std::string& path, std::string_view data, mode_t mode) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) return fail(sysError("open " + path, errno));
    auto s = writeAll(fd, data);
    ::fchmod(fd, mode);
    ::close(fd);
    return s;
}

// A new uniquely named file from a pattern with one "*"; closed at once.
Result<std::string> createTempFile(const std::string& dir, std::string_view pattern) {
    // The pattern must hold a "*". For "face-input-*.json" the template becomes
    // dir/face-input-XXXXXX.json and the suffix length is 5, so mkstemps replaces only the six X's
    // and leaves ".json" in place.
    auto star = pattern.find('*');
    std::string tmpl = joinPath(dir, std::string(pattern.substr(0, star)) + "XXXXXX" + std::string(pattern.substr(star + 1)));
    int suffix = static_cast<int>(pattern.size() - star - 1);
    int fd = ::mkstemps(tmpl.data(), suffix);
    if (fd < 0) return fail(sysError("", errno));
    ::close(fd);
    return tmpl;
}

// Unlinks every recorded path when it goes out of scope, so each return from classifyLibrary,
// including the early failure returns, removes the temporary files created so far.
struct FileRemover {
    std::vector<std::string> files;
    ~FileRemover() {
        for (const auto& f : files) ::unlink(f.c_str());
    }
};

std::optional<int64_t> intField(std::string_view s) {
    return parseInt64(s);
}

}  // namespace

// The second runtime folder is chosen only when it has a venv and the first does not; in every
// other case, including when neither exists, the first folder is used.
PythonFaceClassifier::PythonFaceClassifier(DataPaths paths) : paths_(std::move(paths)) {
    std::string first = joinPath(paths_.root, "face-classification-runtime");
    std::string second = joinPath(paths_.root, "face-classification2-runtime");
    runtimeDir_ = (pathExists(joinPath(second, "venv")) && !pathExists(joinPath(first, "venv"))) ? second : first;
    helperPath_ = joinPath(runtimeDir_, "classify.py");
}

std::shared_ptr<FaceClassifier> newPythonFaceClassifier(const DataPaths& paths) {
    return std::make_shared<PythonFaceClassifier>(paths);
}

// Rewrites both scripts on every call, resolves the managed interpreter, and imports the required
// modules with a 120 second limit. The interpreter path is returned only when all of these
// succeed.
Result<std::string> PythonFaceClassifier::ensureRuntime() {
    if (auto s = mkdirAll(runtimeDir_, 0755); !s) return fail(wrap("create face runtime dir", s.error()));
    if (auto s = writeFileMode(helperPath_, faceClassifyScript(), 0755); !s)
        return fail(wrap("write face helper", s.error()));
    if (auto s = writeFileMode(joinPath(runtimeDir_, "sampling.py"), faceSamplingScript(), 0644); !s)
        return fail(wrap("write face sampling helper", s.error()));
    auto py = ai::resolveManagedRuntimePython(paths_);
    if (!py) return fail(wrap("face classification runtime unavailable", py.error()));
    const char* check =
        "import cv2, insightface, numpy, onnxruntime, scipy, sklearn\n"
        "print(cv2.__version__)\nprint(insightface.__version__)\n";
    if (auto s = runPythonCommand(std::chrono::seconds(120), *py, {"-c", check}); !s)
        return fail(Error::withCause(
            "verify face classification runtime: " + s.error().message() +
                "；请在打包阶段预置 insightface/opencv/scikit-learn/scipy/onnxruntime",
            s.error()));
    return *py;
}

Result<FaceClassificationResponse> PythonFaceClassifier::classifyLibrary(const Context& ctx,
                                                                         const FaceClassificationRequest& request,
                                                                         const FaceProgressFn& onProgress) {
    std::string python;
    {
        // The lock covers only the runtime preparation, so concurrent calls never rewrite the
        // script files at the same moment, while the children themselves can run in parallel.
        std::lock_guard g(mu_);
        auto py = ensureRuntime();
        if (!py) return fail(py.error());
        python = *py;
    }
    if (auto s = mkdirAll(runtimeDir_, 0755); !s) return fail(wrap("create face runtime dir", s.error()));
    // Declared before either file is created, so a file pushed here is removed even when a later
    // step fails.
    FileRemover temps;
    auto input = createTempFile(runtimeDir_, "face-input-*.json");
    if (!input) return fail(wrap("create face input file", input.error()));
    temps.files.push_back(*input);
    auto output = createTempFile(runtimeDir_, "face-output-*.json");
    if (!output) return fail(wrap("create face output file", output.error()));
    temps.files.push_back(*output);
    auto body = encodeJSON(requestJSON(request));
    if (!body) return fail(wrap("marshal face request", Error("json: unsupported value")));
    if (auto s = writeFileMode(*input, *body, 0644); !s) return fail(wrap("write face request", s.error()));

    // The child's context is derived from ctx, so the caller's cancellation also reaches the
    // child, and stopChild can stop it on its own after a read error.
    auto [childCtx, stopChild] = scoped(Context::withCancel(ctx));
    Command cmd = newBackgroundCommandContext(childCtx, python, {helperPath_, "--input", *input, "--output", *output});
    std::vector<std::string> env = appendPythonUTF8Env(envSnapshot());
    for (auto& e : ai::managedModelCacheProcessEnv(paths_)) env.push_back(e);
    // Without this the script's progress lines could arrive in bursts when its output buffer
    // flushes, rather than as they are printed.
    env.push_back("PYTHONUNBUFFERED=1");
    cmd.env = std::move(env);
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return fail(sysError("create face stdout pipe", errno));
    cmd.stdoutMode = Command::Output::Fd;
    cmd.stdoutFd = fds[1];
    // Standard error keeps only its last 64 KiB while it is drained.
    cmd.stderrMode = Command::Output::Lines;
    auto describe = [&] {
        return fmt::format("python={} helper={} input={} output={}", python, helperPath_, *input, *output);
    };
    auto started = cmd.start();
    ::close(fds[1]);
    if (!started) {
        ::close(fds[0]);
        return fail(wrap("start face classification runtime " + describe(), started.error()));
    }

    std::optional<Error> readErr;
    std::string pending;
    char buf[64 * 1024];
    // A trailing CR is removed and the line is trimmed; blank lines and lines that are not
    // progress lines are dropped.
    auto handleLine = [&](std::string_view raw) {
        if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
        std::string_view line = trimView(raw);
        if (line.empty()) return;
        auto p = parseFaceClassifierProgressLine(line);
        if (p && onProgress) onProgress(*p);
    };
    for (;;) {
        ssize_t n = ::read(fds[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            readErr = sysError("read", errno);
            break;
        }
        // At end of file, a last line with no newline is still handled.
        if (n == 0) {
            if (!pending.empty()) handleLine(pending);
            break;
        }
        pending.append(buf, static_cast<size_t>(n));
        size_t start = 0;
        // Handles each complete line in the buffer, then erases the consumed prefix and keeps the
        // unfinished tail for the next read.
        for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1)
            handleLine(std::string_view(pending).substr(start, nl - start));
        pending.erase(0, start);
        // Only the unfinished tail is measured. A partial line of 1,048,577 bytes with no newline
        // stops the read.
        if (pending.size() > kMaxLineBytes) {
            readErr = Error("bufio.Scanner: token too long");
            break;
        }
    }
    ::close(fds[0]);
    // The child is stopped and waited for so it is not left running. The caller's cancellation is
    // reported in place of the read error.
    if (readErr) {
        stopChild();
        (void)cmd.wait();
        if (auto e = ctx.err()) return fail(*e);
        return fail(wrap("read face runtime output " + describe(), *readErr));
    }
    auto waited = cmd.wait();
    if (!waited) {
        // The caller's cancellation takes priority; otherwise the captured stderr tail explains
        // the failure, falling back to the wait error when stderr was empty.
        if (auto e = ctx.err()) return fail(*e);
        std::string text = trim(cmd.stderrText());
        if (text.empty()) text = waited.error().message();
        return fail(Error::withCause("face classification runtime " + describe() + ": " + text, waited.error()));
    }
    // The output file is read only after the child exits cleanly.
    auto data = readFile(*output);
    if (!data) return fail(wrap("read face response", data.error()));
    auto resp = decodeFaceClassificationResponse(*data);
    if (!resp) return fail(wrap("decode face response", resp.error()));
    return resp;
}

// Expects "PROGRESS current total" optionally followed by "VIDEOS a b" or "THUMBS a b" groups and
// then a free message. For "PROGRESS 3 10 VIDEOS 2 9 scanning x" the result is current 3, total
// 10, scannedVideos 2, thumbnailImages 3 (defaulting to current) and message "scanning x".
std::optional<FaceClassificationProgress> parseFaceClassifierProgressLine(std::string_view line) {
    if (line.size() < 9 || !startsWith(line, "PROGRESS ")) return std::nullopt;
    std::vector<std::string_view> f;
    for (size_t i = 0; i < line.size();) {
        while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
        size_t j = i;
        while (j < line.size() && !std::isspace(static_cast<unsigned char>(line[j]))) ++j;
        if (j > i) f.push_back(line.substr(i, j - i));
        i = j;
    }
    // Fewer than three fields, or a current or total that is not an integer, yields no progress.
    if (f.size() < 3) return std::nullopt;
    auto cur = intField(f[1]);
    auto tot = intField(f[2]);
    if (!cur || !tot) return std::nullopt;
    FaceClassificationProgress p;
    p.progressCurrent = *cur;
    p.progressTotal = *tot;
    p.scannedVideos = *cur;
    p.thumbnailImages = *cur;
    size_t i = 3;
    // Stops at the first field that is not a tag, or at a group whose two numbers do not parse; a
    // negative first number becomes 0.
    while (i + 3 <= f.size()) {
        if (f[i] != "VIDEOS" && f[i] != "THUMBS") break;
        auto a = intField(f[i + 1]);
        auto b = intField(f[i + 2]);
        if (!a || !b) break;
        int64_t v = std::max<int64_t>(0, *a);
        if (f[i] == "VIDEOS") p.scannedVideos = v;
        else p.thumbnailImages = v;
        i += 3;
    }
    // Everything left over becomes the message, re-joined with single spaces, so runs of
    // whitespace in the original are collapsed.
    std::vector<std::string> rest;
    for (; i < f.size(); ++i) rest.emplace_back(f[i]);
    p.message = join(rest, " ");
    return p;
}

FaceClassificationRequest newFaceClassificationRequest(std::string_view libraryPath, std::string_view thumbsDir,
                                                       const std::vector<FaceClassificationVideoInput>& videos) {
    FaceClassificationRequest r;
    r.libraryPath = std::string(libraryPath);
    r.thumbnailsRoot = std::string(thumbsDir);
    r.videos = normalizeFaceClassificationVideoInputs(videos);
    return r;
}

Result<std::vector<FaceClassificationVideoInput>> listLibraryFaceClassificationSources(store::Db& db,
                                                                                       std::string_view libraryPath) {
    std::vector<FaceClassificationVideoInput> out;
    // A blank library path returns an empty list without touching the database.
    if (isBlank(libraryPath)) return out;
    auto c = db.conn();
    if (!c) return fail(wrap("query videos for face classification", c.error()));
    auto videos = store::listPresentVideosByName(*c, libraryPath,
                                                 {"query videos for face classification",
                                                  "scan face classification video row",
                                                  "iterate face classification videos"});
    if (!videos) return fail(videos.error());
    out.reserve(videos->size());
    for (auto& v : *videos)
        out.push_back({std::move(v.uniqueCode), std::move(v.fileName), std::move(v.currentPath), v.durationSeconds});
    return out;
}

}  // namespace selvane::persons
